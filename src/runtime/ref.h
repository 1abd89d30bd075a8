// ref.h - owned references, interned names and the error conventions of the runtime.
//
// Owns: rt::Ref (RAII over PyObject*), the PyErr tag that says "a Python exception is
// set", interned constant names and keyword-name tuples, the except-style match and lazily
// imported modules.
// Every C-API failure inside a body leaves Python's error set and throws rt::PyErr; the
// function-object boundary (function.cpp) turns that into a NULL return.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <initializer_list>
#include <utility>
#include <vector>

// Debug builds (no NDEBUG) and the sanitizer build (QUOVRAPY_DEBUG_CHECKS) verify invariants
// that release builds take from their callers.
#if !defined(NDEBUG) || defined(QUOVRAPY_DEBUG_CHECKS)
#define RT_DEBUG_CHECKS 1
#else
#define RT_DEBUG_CHECKS 0
#endif

namespace rt {

struct PyErr {};  // a Python exception is pending
[[noreturn]] inline void raise() { throw PyErr{}; }
inline PyObject *check(PyObject *p) {
    if (!p) raise();
    return p;
}
inline int check(int r) {
    if (r < 0) raise();
    return r;
}
// Raise a new Python exception of type `exc` with a fixed text.
[[noreturn]] inline void raise(PyObject *exc, const char *text) {
    PyErr_SetString(exc, text);
    raise();
}
template <class... A>
[[noreturn]] void raisef(PyObject *exc, const char *fmt, A... a) {
    PyErr_Format(exc, fmt, a...);
    raise();
}

class Ref {
    PyObject *p_ = nullptr;
    explicit Ref(PyObject *p) noexcept : p_(p) {}

public:
    Ref() noexcept = default;
    static Ref steal(PyObject *p) { return Ref(check(p)); }  // new reference; NULL throws
    static Ref borrow(PyObject *p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    static Ref steal_or_null(PyObject *p) noexcept { return Ref(p); }  // NULL allowed
    Ref(const Ref &o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    PyObject *new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(PyObject *o) const noexcept { return p_ == o; }
    bool is(const Ref &o) const noexcept { return p_ == o.p_; }
    bool is_none() const noexcept { return p_ == Py_None; }

    Ref attr(PyObject *name) const { return steal(PyObject_GetAttr(p_, name)); }
    // The name interned: a fresh string per call would be kept by the type attribute cache.
    Ref attr(const char *name) const { return attr(steal(PyUnicode_InternFromString(name)).get()); }
    void setattr(PyObject *name, PyObject *v) const { check(PyObject_SetAttr(p_, name, v)); }
    void setattr(PyObject *name, const Ref &v) const { setattr(name, v.get()); }
    Ref item(PyObject *k) const { return steal(PyObject_GetItem(p_, k)); }
    Ref item(const Ref &k) const { return item(k.get()); }
    Ref at(Py_ssize_t i) const { return steal(PySequence_GetItem(p_, i)); }
    void setitem(PyObject *k, PyObject *v) const { check(PyObject_SetItem(p_, k, v)); }
    void setitem(const Ref &k, const Ref &v) const { setitem(k.get(), v.get()); }
    bool truth() const { return check(PyObject_IsTrue(p_)) != 0; }
    Py_ssize_t len() const {
        Py_ssize_t n = PyObject_Length(p_);
        if (n < 0) raise();
        return n;
    }
    bool isinstance(PyObject *cls) const { return check(PyObject_IsInstance(p_, cls)) != 0; }
    bool isinstance(const Ref &cls) const { return isinstance(cls.get()); }

    // f(a, b, ...) through vectorcall; arguments may be Ref or PyObject*.
    template <class... A>
    Ref operator()(const A &...a) const {
        PyObject *argv[sizeof...(A) + 1] = {nullptr, raw(a)...};
        return steal(PyObject_Vectorcall(p_, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    // f(a, ..., k1=v1, ...): kwnames is a tuple of the keyword names, made once per call site
    // with RT_KWNAMES("k1", ...); the values follow the positional arguments in `a`.
    template <class... A>
    Ref call_kw(PyObject *kwnames, const A &...a) const {
        PyObject *argv[sizeof...(A) + 1] = {nullptr, raw(a)...};
        Py_ssize_t npos = (Py_ssize_t)sizeof...(A) - PyTuple_GET_SIZE(kwnames);
        if (npos < 0) bad_kwcall();
        return steal(PyObject_Vectorcall(p_, argv + 1, (size_t)npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    }
    // o.name(a, b, ...) without a bound-method object.
    template <class... A>
    Ref call_method(PyObject *name, const A &...a) const {
        PyObject *argv[sizeof...(A) + 1] = {p_, raw(a)...};
        return steal(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    static PyObject *raw(const Ref &r) { return r.get(); }
    static PyObject *raw(PyObject *p) { return p; }

private:
    [[noreturn]] static void bad_kwcall() {
        PyErr_SetString(PyExc_SystemError, "call_kw: more keyword names than values");
        raise();
    }
};

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref from(long v) { return Ref::steal(PyLong_FromLong(v)); }
inline Ref from(int v) { return Ref::steal(PyLong_FromLong(v)); }
inline Ref from(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref from_ssize(Py_ssize_t v) { return Ref::steal(PyLong_FromSsize_t(v)); }
inline Ref from(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref from(const char *s) { return Ref::steal(PyUnicode_FromString(s)); }
// A new tuple of the items. For the keyword names of a call use RT_KWNAMES, which makes the
// tuple once.
inline Ref tuple(std::initializer_list<PyObject *> items) {
    Ref t = Ref::steal(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (PyObject *o : items) {
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.get(), i++, o);
    }
    return t;
}

// Python's `a <op> b` for op in Py_LT ... Py_GE; the result object, not its truth.
inline Ref compare(const Ref &a, const Ref &b, int op) { return Ref::steal(PyObject_RichCompare(a.get(), b.get(), op)); }
// `if a == b:`, the truth of the comparison's result.
inline bool equal(const Ref &a, const Ref &b) { return compare(a, b, Py_EQ).truth(); }
inline bool equal(const Ref &a, long b) { return equal(a, from(b)); }

// `a, b, ... = o` for n targets, with Python's TypeError / ValueError texts.
std::vector<Ref> unpack(PyObject *o, size_t n);

// Interned, process-lifetime string constant: RT_STR("shape"). The module guard allows one
// interpreter per process, so a function-local static is safe.
inline PyObject *intern(const char *s) { return check(PyUnicode_InternFromString(s)); }  // immortal by design
#define RT_STR(lit) ([]() -> PyObject * { static PyObject *s_ = ::rt::intern(lit); return s_; }())

// A new tuple of interned names (the keyword names of a vectorcall).
inline PyObject *kwnames_tuple(std::initializer_list<const char *> names) {
    Ref t = Ref::steal(PyTuple_New((Py_ssize_t)names.size()));
    Py_ssize_t i = 0;
    for (const char *n : names) PyTuple_SET_ITEM(t.get(), i++, intern(n));
    return t.release();
}
// The keyword names of a call, made once per call site and kept for the process (the same
// rule as RT_STR): f.call_kw(RT_KWNAMES("dtype", "copy"), a, dtype, copy).
#define RT_KWNAMES(...) \
    ([]() -> PyObject * { static PyObject *t_ = ::rt::kwnames_tuple({__VA_ARGS__}); return t_; }())

// `except exc:` without C++ exceptions: if the pending error matches, clear it and say so.
inline bool catch_if(PyObject *exc) {
    if (!PyErr_ExceptionMatches(exc)) return false;
    PyErr_Clear();
    return true;
}

// Modules imported at first use, never by a module body (NumPy, SciPy, inspect).
PyObject *lazy_import(PyObject **slot, const char *name);  // borrowed
PyObject *numpy();                                           // borrowed
PyObject *scipy_sparse();                                    // borrowed
// The same two as owned references, for calls: rt::np().attr(RT_STR("zeros")).
inline Ref np() { return Ref::borrow(numpy()); }
inline Ref sp() { return Ref::borrow(scipy_sparse()); }
// The imports alone, where a body names neither module: the Python-level code imports them
// in the function (`import numpy, scipy.sparse`), so an import failure surfaces at that call.
inline void import_numpy() { numpy(); }
inline void import_scipy_sparse() { scipy_sparse(); }
inline void import_numpy_and_scipy_sparse() {
    numpy();
    scipy_sparse();
}

}  // namespace rt
