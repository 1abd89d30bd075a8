/* quovrapy._standin_native - the C side of the platform stand-in.
 *
 * Owns: the module, the pointer wrapper CPointer, the C-level functions that the helper and
 * error modules export as capsules, thin wrappers of the library's zvsim_* control
 * functions for the Python stand-in and tests, and the registration of the core module's
 * classes. The expression bases live in expressions.cpp, the element handles in handles.cpp.
 * Does not own: the general expression rules (Python, in _nucleus), the library
 * itself (standin/lib), or the system's runtime support (src/), which it does not use.
 */
#include "native.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capi.h"
#include "zvsim.h"

namespace standin {
namespace {

/* ------------------------------------------------------------------ CPointer */

struct CPointerObject {
    // A CPointer carries one raw address and nothing else. No code here frees or checks the memory
    // it points to; a library object is released only by an explicit freeenv or freemodel call.
    PyObject_HEAD
    void *ptr;
};

// Tests can build a wrapper from a plain integer. The "K" format converts without an overflow
// check, and CPointer(0) gives a wrapper that holds NULL. This differs from wrap_pointer, which
// turns NULL into None.
PyObject *cpointer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    /* Tests may fabricate wrappers of arbitrary addresses; the library validates handles. */
    unsigned long long address = 0;
    // The single keyword allows CPointer(address=...) as well as the positional form.
    static const char *kwlist[] = {"address", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K:CPointer", const_cast<char **>(kwlist), &address))
        return nullptr;
    // If tp_alloc fails it returns NULL with MemoryError set, and that NULL is passed straight
    // back as the constructor's failure.
    auto *self = reinterpret_cast<CPointerObject *>(type->tp_alloc(type, 0));
    if (self) self->ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    return reinterpret_cast<PyObject *>(self);
}

// The repr shows the address with %p, so two wrappers of the same address print alike.
PyObject *cpointer_repr(PyObject *self) {
    return PyUnicode_FromFormat("<CPointer %p>", reinterpret_cast<CPointerObject *>(self)->ptr);
}

// Equal addresses give equal hashes, which keeps hashing consistent with cpointer_richcompare. The
// low four bits are rotated to the top rather than dropped, so addresses that differ only there
// still hash apart.
Py_hash_t cpointer_hash(PyObject *self) {
    /* Rotate away the alignment bits; -1 is reserved for errors. */
    auto a = reinterpret_cast<uintptr_t>(reinterpret_cast<CPointerObject *>(self)->ptr);
    // On a 64-bit build, an address of 0x1230 gives (0x1230 >> 4) = 0x123, plus a zero nibble
    // rotated into the top four bits, so the hash is 0x123.
    auto h = static_cast<Py_hash_t>((a >> 4) | (a << (8 * sizeof(uintptr_t) - 4)));
    return h == -1 ? -2 : h;
}

// The type starts zeroed apart from its head. PyInit__standin_native fills its slots, and add_type
// then readies it. Both must happen before cpointer_new or wrap_pointer can make an instance.
PyTypeObject CPointer_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Only == and != between two CPointers are defined, and they compare addresses. Every other case
// returns NotImplemented. Python then raises TypeError for an ordering, and == against a
// non-CPointer falls back to identity and is False.
PyObject *cpointer_richcompare(PyObject *a, PyObject *b, int op) {
    if (!PyObject_TypeCheck(b, &CPointer_Type) || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    bool eq = reinterpret_cast<CPointerObject *>(a)->ptr == reinterpret_cast<CPointerObject *>(b)->ptr;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// PyLong_FromVoidPtr gives a non-negative int. Passing it to CPointer(address=...) rebuilds an
// equal wrapper.
PyObject *cpointer_address(PyObject *self, void *) {
    return PyLong_FromVoidPtr(reinterpret_cast<CPointerObject *>(self)->ptr);
}

// With no setter, address is read-only, and assigning to it raises AttributeError.
PyGetSetDef cpointer_getset[] = {
    {"address", cpointer_address, nullptr, "the wrapped address as an int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A NULL result from the library becomes None, the value that unwrap_pointer maps back to NULL, so
// the two functions round-trip. PyObject_New does not zero memory, so ptr is set at once.
PyObject *wrap_pointer(void *p) {
    if (!p) Py_RETURN_NONE;
    auto *self = PyObject_New(CPointerObject, &CPointer_Type);
    if (self) self->ptr = p;
    return reinterpret_cast<PyObject *>(self);
}

/* None -> NULL; a CPointer -> its address; anything else: TypeError. */
int unwrap_pointer(PyObject *o, void **out) {
    // None is accepted and passed on as NULL. Whether NULL is acceptable is left to the library
    // function that receives it.
    if (o == Py_None) { *out = nullptr; return 1; }
    if (PyObject_TypeCheck(o, &CPointer_Type)) {
        *out = reinterpret_cast<CPointerObject *>(o)->ptr;
        return 1;
    }
    // Returning 0 with an exception set is the failure signal that PyArg_ParseTuple expects from
    // an "O&" converter.
    PyErr_Format(PyExc_TypeError, "expected a wrapped pointer or None, not %.200s", Py_TYPE(o)->tp_name);
    return 0;
}

}  // namespace

// This is an "O&" converter that yields a QVRmodel pointer. It sits outside the anonymous
// namespace, so code in other translation units can use it when parsing a model argument.
int conv_model(PyObject *o, void *out) {
    void *p = nullptr;
    if (!unwrap_pointer(o, &p)) return 0;
    *static_cast<QVRmodel **>(out) = static_cast<QVRmodel *>(p);
    return 1;
}

namespace {

// This converter works like conv_model but yields an environment pointer. It is visible only
// inside this file.
int conv_env(PyObject *o, void *out) {
    void *p = nullptr;
    if (!unwrap_pointer(o, &p)) return 0;
    *static_cast<QVRenv **>(out) = static_cast<QVRenv *>(p);
    return 1;
}

/* ------------------------------------------------------------------ capsule functions */

void *capi_ptr(PyObject *o) {
    // For capsule callers, None and a failed conversion both give NULL. Only PyErr_Occurred tells
    // them apart, because the failure leaves a TypeError set.
    void *p = nullptr;
    return unwrap_pointer(o, &p) ? p : nullptr;
}

// This wraps wrap_pointer with a plain C signature so it can be exported through a capsule.
PyObject *capi_wrapptr(void *p) { return wrap_pointer(p); }

/* A text cut inside a UTF-8 character (names are truncated in messages) still reads. */
PyObject *text_of(const char *s) { return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "replace"); }

// Both error-message exports take void*, so they share the QUOVRAPY_SIG_ERRORMSG signature. Each
// casts to its own handle type before calling the library.
PyObject *capi_model_errormsg(void *p) { return text_of(zvsim_model_errormsg(static_cast<QVRmodel *>(p))); }

PyObject *capi_env_errormsg(void *p) { return text_of(zvsim_env_errormsg(static_cast<QVRenv *>(p))); }

/* A fresh table each call, so that a test that breaks one module's table breaks only it. */
PyObject *make_table(std::initializer_list<std::pair<const char *, std::pair<void *, const char *>>> entries) {
    // On any failure the function returns nullptr, with the error left by PyDict_New,
    // PyCapsule_New or PyDict_SetItemString.
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (const auto &e : entries) {
        // The capsule's name is the signature string, so a consumer that calls
        // PyCapsule_GetPointer with a different name is refused. Capsules carry no destructor
        // because they point at functions with static lifetime.
        Ref cap(PyCapsule_New(e.second.first, e.second.second, nullptr));
        if (!cap || PyDict_SetItemString(d.get(), e.first, cap.get()) < 0) return nullptr;
    }
    return d.release();
}

// This builds a table with the keys "_ptr" and "_wrapptr", one capsule each.
PyObject *auxfns_capi(PyObject *, PyObject *) {
    return make_table({{"_ptr", {reinterpret_cast<void *>(&capi_ptr), QUOVRAPY_SIG_PTR}},
                       {"_wrapptr", {reinterpret_cast<void *>(&capi_wrapptr), QUOVRAPY_SIG_WRAPPTR}}});
}

// This builds a table with one capsule for the model error message and one for the environment
// error message, under the same signature name.
PyObject *errkit_capi(PyObject *, PyObject *) {
    return make_table(
        {{"_get_model_errormsg_string", {reinterpret_cast<void *>(&capi_model_errormsg), QUOVRAPY_SIG_ERRORMSG}},
         {"_get_env_errormsg_string", {reinterpret_cast<void *>(&capi_env_errormsg), QUOVRAPY_SIG_ERRORMSG}}});
}

// The capsule's name string was allocated in capsule_with_signature and stored as its context. It
// is freed here, when the capsule dies, because a capsule's name must stay valid for as long as
// the capsule exists.
void renamed_capsule_destructor(PyObject *cap) {
    delete[] static_cast<char *>(PyCapsule_GetContext(cap));
}

/* The same pointer under another name: reproduces a "wrong signature" export. */
PyObject *capsule_with_signature(PyObject *, PyObject *args) {
    // "O!" accepts only a real capsule. Reading its pointer under its own current name succeeds
    // for any valid capsule, and a NULL pointer ends the call with the capsule API's error.
    PyObject *cap;
    const char *sig;
    if (!PyArg_ParseTuple(args, "O!s:_capsule_with_signature", &PyCapsule_Type, &cap, &sig)) return nullptr;
    void *p = PyCapsule_GetPointer(cap, PyCapsule_GetName(cap));
    if (!p) return nullptr;
    // The signature is copied, including its terminating NUL (n + 1 bytes). The argument's UTF-8
    // buffer belongs to the Python string and need not outlive this call.
    size_t n = std::strlen(sig);
    char *name = new char[n + 1];
    std::memcpy(name, sig, n + 1);
    PyObject *out = PyCapsule_New(p, name, renamed_capsule_destructor);
    if (!out || PyCapsule_SetContext(out, name) < 0) {
        if (out) Py_DECREF(out); /* destructor has no context yet: free the name here */
        delete[] name;
        return nullptr;
    }
    return out;
}

/* ------------------------------------------------------------------ control wrappers */

}  // namespace

// The "N" format steals value, so callers hand over a new reference. A NULL value means its
// constructor failed, and that error passes through. Status 0 with the float 1.5 gives the tuple
// (0, 1.5).
PyObject *status_pair(int status, PyObject *value) {
    if (!value) return nullptr;
    return Py_BuildValue("(iN)", status, value);
}

namespace {

// A nonzero status gives (status, None) and leaves the environment unwrapped. The comma expression
// increfs None because "N" will steal a reference. Success gives (0, CPointer).
PyObject *py_newenv(PyObject *, PyObject *) {
    QVRenv *env = nullptr;
    int st = zvsim_newenv(&env);
    return status_pair(st, st ? (Py_INCREF(Py_None), Py_None) : wrap_pointer(env));
}

// Only the library's status comes back. The CPointer passed in keeps its address afterwards, since
// nothing here clears it.
PyObject *py_freeenv(PyObject *, PyObject *args) {
    QVRenv *env;
    if (!PyArg_ParseTuple(args, "O&", conv_env, &env)) return nullptr;
    return PyLong_FromLong(zvsim_freeenv(env));
}

// With "z", a name of None reaches the library as NULL.
PyObject *py_newmodel(PyObject *, PyObject *args) {
    QVRenv *env;
    const char *name;
    if (!PyArg_ParseTuple(args, "O&z", conv_env, &env, &name)) return nullptr;
    QVRmodel *m = nullptr;
    int st = zvsim_newmodel(env, name, &m);
    return status_pair(st, st ? (Py_INCREF(Py_None), Py_None) : wrap_pointer(m));
}

PyObject *py_freemodel(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    return PyLong_FromLong(zvsim_freemodel(m));
}

// This asks the library for the environment that owns the model, and returns it as (status,
// CPointer) on success or (status, None) on failure.
PyObject *py_model_env(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    QVRenv *env = nullptr;
    int st = zvsim_model_env(m, &env);
    return status_pair(st, st ? (Py_INCREF(Py_None), Py_None) : wrap_pointer(env));
}

// Any nonzero result from the library becomes True.
PyObject *py_model_valid(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    return PyBool_FromLong(zvsim_model_valid(m));
}

PyObject *py_env_valid(PyObject *, PyObject *args) {
    QVRenv *e;
    if (!PyArg_ParseTuple(args, "O&", conv_env, &e)) return nullptr;
    return PyBool_FromLong(zvsim_env_valid(e));
}

PyObject *py_model_errormsg(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    return text_of(zvsim_model_errormsg(m));
}

PyObject *py_env_errormsg(PyObject *, PyObject *args) {
    QVRenv *e;
    if (!PyArg_ParseTuple(args, "O&", conv_env, &e)) return nullptr;
    return text_of(zvsim_env_errormsg(e));
}

// The kind is a C int and the id a long long ("L"). Both go to the library unchecked.
PyObject *py_remove(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    long long id;
    if (!PyArg_ParseTuple(args, "O&iL", conv_model, &m, &kind, &id)) return nullptr;
    return PyLong_FromLong(zvsim_remove(m, kind, id));
}

PyObject *py_update(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    return PyLong_FromLong(zvsim_update(m));
}

PyObject *py_index(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    long long id;
    if (!PyArg_ParseTuple(args, "O&iL", conv_model, &m, &kind, &id)) return nullptr;
    return PyLong_FromLong(zvsim_index(m, kind, id));
}

// The library's count, or any negative status it returns, comes back as a plain int.
PyObject *py_count(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    if (!PyArg_ParseTuple(args, "O&i", conv_model, &m, &kind)) return nullptr;
    return PyLong_FromLong(zvsim_count(m, kind));
}

}  // namespace

/* Bytes of a name or string value: str is UTF-8 encoded, bytes pass as they are. */
int conv_text(PyObject *o, void *out) {
    // Text goes to the library as a NUL-terminated C string, so the whole value has to survive
    // that. A str with lone surrogates cannot be encoded, and PyUnicode_AsUTF8AndSize fails with
    // its encoding error.
    auto *s = static_cast<std::string *>(out);
    if (PyUnicode_Check(o)) {
        Py_ssize_t n;
        const char *p = PyUnicode_AsUTF8AndSize(o, &n);
        if (!p) return 0;
        s->assign(p, static_cast<size_t>(n));
    } else if (PyBytes_Check(o)) {
        s->assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    } else {
        PyErr_Format(PyExc_TypeError, "expected str or bytes, not %.200s", Py_TYPE(o)->tp_name);
        return 0;
    }
    // An embedded NUL would silently cut the value short at c_str(). For example, "ab\0c" would
    // reach the library as "ab", so it is rejected instead.
    if (s->find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded NUL character");
        return 0;
    }
    return 1;
}

// A return of -1 means a Python error was raised before the library was called. A return of 0
// means the setter ran, and its status is stored in *status, which may itself be nonzero. The
// function has external linkage so other files can share the per-type conversion.
int raw_set_value(QVRmodel *m, int kind, long long id, const char *name, int code, PyObject *value, int *status) {
    switch (code) {
    case 'd': {
        // PyFloat_AsDouble also accepts ints and objects with __float__ or __index__. Because -1.0
        // is a valid value, only PyErr_Occurred marks a failure.
        double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) return -1;
        *status = zvsim_raw_setdbl(m, kind, id, name, v);
        return 0;
    }
    case 'i': {
        int overflow = 0;
        // The overflow flag catches ints too large even for a C long, such as 2**70. The range
        // test then narrows the value to 32 bits, so on a 64-bit long 2**31 = 2147483648 is
        // rejected with OverflowError.
        long v = PyLong_AsLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        if (overflow || v < INT32_MIN || v > INT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "value does not fit a C int");
            return -1;
        }
        *status = zvsim_raw_setint(m, kind, id, name, static_cast<int>(v));
        return 0;
    }
    case 'c': {
        std::string s;
        // An int is taken as a raw byte. The range -128..255 covers both the signed and unsigned
        // reading, so 200 and -56 store the same byte.
        if (PyLong_Check(value)) {
            long v = PyLong_AsLong(value);
            if (v == -1 && PyErr_Occurred()) return -1;
            if (v < -128 || v > 255) {
                PyErr_SetString(PyExc_OverflowError, "char code out of range");
                return -1;
            }
            s.assign(1, static_cast<char>(v));
        } else if (!conv_text(value, &s)) {
            return -1;
        }
        // After UTF-8 encoding the text must be exactly one byte. b"x" and "x" pass, while "é"
        // encodes to two bytes and fails, as does an empty string.
        if (s.size() != 1) {
            PyErr_SetString(PyExc_ValueError, "expected a single character");
            return -1;
        }
        *status = zvsim_raw_setchar(m, kind, id, name, s[0]);
        return 0;
    }
    case 's': {
        // None is passed to the library as a NULL string, the counterpart of raw_get returning
        // None for an unset string.
        if (value == Py_None) {
            *status = zvsim_raw_setstr(m, kind, id, name, nullptr);
            return 0;
        }
        std::string s;
        if (!conv_text(value, &s)) return -1;
        *status = zvsim_raw_setstr(m, kind, id, name, s.c_str());
        return 0;
    }
    default:
        PyErr_SetString(PyExc_ValueError, "unknown type code");
        return -1;
    }
}

namespace {

/* raw_set(model, kind, id, name, typecode, value) with typecode one of "d", "i", "c", "s". */
PyObject *py_raw_set(PyObject *, PyObject *args) {
    // The "C" format requires a one-character str and gives its code point, so "d" arrives as the
    // int 'd' that the switch in raw_set_value tests.
    QVRmodel *m;
    int kind;
    long long id;
    std::string name;
    int code;
    PyObject *value;
    if (!PyArg_ParseTuple(args, "O&iLO&CO", conv_model, &m, &kind, &id, conv_text, &name, &code, &value))
        return nullptr;
    int st;
    // Argument errors raise. A library failure does not raise; it comes back as the nonzero
    // status.
    if (raw_set_value(m, kind, id, name.c_str(), code, value, &st) < 0) return nullptr;
    return PyLong_FromLong(st);
}

/* raw_get(model, kind, id, name, typecode) -> (status, value); an unset string is None. */
PyObject *py_raw_get(PyObject *, PyObject *args) {
    // Each branch returns (status, value). The value is whatever the output variable holds, so a
    // failed read shows its initial value.
    QVRmodel *m;
    int kind;
    long long id;
    std::string name;
    int code;
    if (!PyArg_ParseTuple(args, "O&iLO&C", conv_model, &m, &kind, &id, conv_text, &name, &code)) return nullptr;
    int st;
    switch (code) {
    case 'd': {
        // Because v starts at 0.0, a failed read gives (status, 0.0) and not an uninitialised
        // number.
        double v = 0.0;
        st = zvsim_raw_getdbl(m, kind, id, name.c_str(), &v);
        return status_pair(st, PyFloat_FromDouble(v));
    }
    case 'i': {
        int v = 0;
        st = zvsim_raw_getint(m, kind, id, name.c_str(), &v);
        return status_pair(st, PyLong_FromLong(v));
    }
    case 'c': {
        char v = 0;
        st = zvsim_raw_getchar(m, kind, id, name.c_str(), &v);
        // On failure the length is 0, which yields ''. On success the single byte is decoded as
        // Latin-1, so every byte value maps to one character; byte 200 comes back as chr(200).
        return status_pair(st, PyUnicode_DecodeLatin1(&v, st ? 0 : 1, nullptr));
    }
    case 's': {
        const char *v = nullptr;
        st = zvsim_raw_getstr(m, kind, id, name.c_str(), &v);
        // A failed read and a successful read of a NULL string both give None.
        if (st || !v) return status_pair(st, (Py_INCREF(Py_None), Py_None));
        // With "surrogateescape", bytes that are not valid UTF-8 become code points U+DC80..U+DCFF
        // instead of failing the decode.
        return status_pair(st, PyUnicode_DecodeUTF8(v, std::strlen(v), "surrogateescape"));
    }
    default:
        // PyErr_Format always returns NULL, so this raises ValueError directly.
        return PyErr_Format(PyExc_ValueError, "unknown type code");
    }
}

// PySequence_Fast accepts any iterable and materialises it as a list or tuple. The library takes
// an int count, so more than INT32_MAX items is refused.
PyObject *py_raw_setdbl_all(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    std::string name;
    PyObject *seq;
    if (!PyArg_ParseTuple(args, "O&iO&O", conv_model, &m, &kind, conv_text, &name, &seq)) return nullptr;
    Ref fast(PySequence_Fast(seq, "values must be a sequence"));
    if (!fast) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    if (n > INT32_MAX) return PyErr_Format(PyExc_OverflowError, "too many values");
    std::vector<double> v(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        v[static_cast<size_t>(i)] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), i));
        // Every item is converted before the library is called. A bad item raises, and in that
        // case this function has not called zvsim_raw_setdbl_all.
        if (v[static_cast<size_t>(i)] == -1.0 && PyErr_Occurred()) return nullptr;
    }
    return PyLong_FromLong(zvsim_raw_setdbl_all(m, kind, name.c_str(), static_cast<int>(n), v.data()));
}

PyObject *py_set_has_solution(PyObject *, PyObject *args) {
    QVRmodel *m;
    int flag;
    // The "p" format takes the truth value of any object, so 0, '' and None clear the flag.
    if (!PyArg_ParseTuple(args, "O&p", conv_model, &m, &flag)) return nullptr;
    return PyLong_FromLong(zvsim_set_has_solution(m, flag));
}

PyObject *py_set_busy(PyObject *, PyObject *args) {
    QVRmodel *m;
    int flag;
    if (!PyArg_ParseTuple(args, "O&p", conv_model, &m, &flag)) return nullptr;
    return PyLong_FromLong(zvsim_set_busy(m, flag));
}

PyObject *py_has_solution(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    return PyLong_FromLong(zvsim_has_solution(m));
}

PyObject *py_is_busy(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    return PyLong_FromLong(zvsim_is_busy(m));
}

// The name is checked by conv_text, so a str or bytes holding NUL raises ValueError before the
// library is called.
PyObject *py_prefetch_count(PyObject *, PyObject *args) {
    QVRmodel *m;
    std::string name;
    if (!PyArg_ParseTuple(args, "O&O&", conv_model, &m, conv_text, &name)) return nullptr;
    return PyLong_FromLong(zvsim_prefetch_count(m, name.c_str()));
}

// The row and column go through unchecked. A failing status comes paired with the initial 0.0.
PyObject *py_get_coeff(PyObject *, PyObject *args) {
    QVRmodel *m;
    int row, col;
    if (!PyArg_ParseTuple(args, "O&ii", conv_model, &m, &row, &col)) return nullptr;
    double v = 0.0;
    int st = zvsim_get_coeff(m, row, col, &v);
    return status_pair(st, PyFloat_FromDouble(v));
}

/* Committed quadratic objective terms: (status, [(row, col, value), ...]). */
PyObject *py_qterms(PyObject *, PyObject *args) {
    // The count is read first. A negative count is reported as QVR_ERROR_INVALID_ARGUMENT with an
    // empty list. Terms are then read one by one by index, and the first failing status discards
    // the partly filled list and returns (status, []).
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    int n = zvsim_get_qterm_count(m);
    if (n < 0) return status_pair(QVR_ERROR_INVALID_ARGUMENT, PyList_New(0));
    Ref out(PyList_New(n));
    if (!out) return nullptr;
    for (int k = 0; k < n; ++k) {
        int r = 0, c = 0;
        double v = 0.0;
        int st = zvsim_get_qterm(m, k, &r, &c, &v);
        if (st) return status_pair(st, PyList_New(0));
        PyObject *t = Py_BuildValue("(iid)", r, c, v);
        if (!t) return nullptr;
        // PyList_SET_ITEM steals t and writes into a slot that PyList_New left empty, so no decref
        // is needed.
        PyList_SET_ITEM(out.get(), k, t);
    }
    return status_pair(0, out.release());
}

PyObject *py_pending_qterm_count(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    return PyLong_FromLong(zvsim_pending_qterm_count(m));
}

// This is shared by fail_next and fail_always, which differ only in the library function passed as
// fn. A missing or None message leaves message empty, and its c_str() is passed as it is.
PyObject *py_fail(PyObject *args, int (*fn)(const char *, int, const char *)) {
    std::string function, message;
    int status;
    PyObject *msg = nullptr;
    if (!PyArg_ParseTuple(args, "O&i|O", conv_text, &function, &status, &msg)) return nullptr;
    if (msg && msg != Py_None && !conv_text(msg, &message)) return nullptr;
    return PyLong_FromLong(fn(function.c_str(), status, message.c_str()));
}

// Both functions parse the same way: (function, status[, message]).
PyObject *py_fail_next(PyObject *, PyObject *args) { return py_fail(args, zvsim_fail_next); }
PyObject *py_fail_always(PyObject *, PyObject *args) { return py_fail(args, zvsim_fail_always); }

// These counter and reset wrappers take no arguments and return the library's int result
// unchanged.
PyObject *py_clear_faults(PyObject *, PyObject *) { return PyLong_FromLong(zvsim_clear_faults()); }

PyObject *py_calls(PyObject *, PyObject *args) {
    std::string function;
    if (!PyArg_ParseTuple(args, "O&", conv_text, &function)) return nullptr;
    return PyLong_FromLong(zvsim_calls(function.c_str()));
}

PyObject *py_reset_counters(PyObject *, PyObject *) { return PyLong_FromLong(zvsim_reset_counters()); }
PyObject *py_outstanding_allocs(PyObject *, PyObject *) { return PyLong_FromLong(zvsim_outstanding_allocs()); }
PyObject *py_live_batches(PyObject *, PyObject *) { return PyLong_FromLong(zvsim_live_batches()); }
PyObject *py_reset(PyObject *, PyObject *) { return PyLong_FromLong(zvsim_reset()); }

/* JSON text argument: None, str (UTF-8) or bytes-like (taken exactly, NULs included). */
struct OptBytes {
    // present separates None from an empty text. data may contain NULs, so its size is passed
    // along with its pointer.
    bool present = false;
    std::string data;
};

// None leaves present false. A str is taken as its UTF-8 bytes. Anything else must export a simple
// buffer, such as bytes, bytearray or memoryview, or PyObject_GetBuffer raises TypeError. The
// bytes are copied before the view is released.
int conv_optbytes(PyObject *o, void *out) {
    auto *b = static_cast<OptBytes *>(out);
    if (o == Py_None) return 1;
    b->present = true;
    if (PyUnicode_Check(o)) {
        Py_ssize_t n;
        const char *p = PyUnicode_AsUTF8AndSize(o, &n);
        if (!p) return 0;
        b->data.assign(p, static_cast<size_t>(n));
        return 1;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return 0;
    b->data.assign(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return 1;
}

PyObject *py_batch_define(PyObject *, PyObject *args) {
    std::string id, msg;
    int status, code;
    OptBytes json;
    if (!PyArg_ParseTuple(args, "O&iiO&O&", conv_text, &id, &status, &code, conv_text, &msg, conv_optbytes, &json))
        return nullptr;
    // When no JSON is given, the library receives NULL with size 0. Given JSON arrives as pointer
    // and exact length, so embedded NULs survive.
    return PyLong_FromLong(zvsim_batch_define(id.c_str(), status, code, msg.c_str(),
                                              json.present ? json.data.data() : nullptr, json.data.size()));
}

PyObject *py_batch_set_status(PyObject *, PyObject *args) {
    std::string id;
    int status;
    if (!PyArg_ParseTuple(args, "O&i", conv_text, &id, &status)) return nullptr;
    return PyLong_FromLong(zvsim_batch_set_status(id.c_str(), status));
}

PyObject *py_batch_set_error(PyObject *, PyObject *args) {
    std::string id, msg;
    int code;
    if (!PyArg_ParseTuple(args, "O&iO&", conv_text, &id, &code, conv_text, &msg)) return nullptr;
    return PyLong_FromLong(zvsim_batch_set_error(id.c_str(), code, msg.c_str()));
}

PyObject *py_batch_set_json(PyObject *, PyObject *args) {
    std::string id;
    OptBytes json;
    if (!PyArg_ParseTuple(args, "O&O&", conv_text, &id, conv_optbytes, &json)) return nullptr;
    // This works like batch_define: absent JSON is NULL with length 0, and present JSON is passed
    // with its byte count.
    return PyLong_FromLong(
        zvsim_batch_set_json(id.c_str(), json.present ? json.data.data() : nullptr, json.data.size()));
}

PyObject *py_batch_status(PyObject *, PyObject *args) {
    std::string id;
    if (!PyArg_ParseTuple(args, "O&", conv_text, &id)) return nullptr;
    return PyLong_FromLong(zvsim_batch_status(id.c_str()));
}

/* The one library read the Python stand-in needs (expression values): (status, value). */
PyObject *py_getdblattrelement(PyObject *, PyObject *args) {
    QVRmodel *m;
    std::string name;
    int element;
    if (!PyArg_ParseTuple(args, "O&O&i", conv_model, &m, conv_text, &name, &element)) return nullptr;
    double v = 0.0;
    // Unlike the zvsim_* controls, this calls the library's own attribute reader. A failed read
    // pairs its status with 0.0.
    int st = QVRgetdblattrelement(m, name.c_str(), element, &v);
    return status_pair(st, PyFloat_FromDouble(v));
}

/* _register(LinExpr, QuadExpr, var_rules): the core module's classes that new results are
 * made of, and the object holding the general rules of Var's operators. */
PyObject *register_classes(PyObject *, PyObject *args) {
    // Both classes must be type objects ("O!") and subclasses of the native bases, so the C code
    // that builds results through the registry can rely on their layout. The rules object is
    // stored without checks.
    PyObject *linexpr, *quadexpr, *rules;
    if (!PyArg_ParseTuple(args, "O!O!O:_register", &PyType_Type, &linexpr, &PyType_Type, &quadexpr, &rules))
        return nullptr;
    auto *lt = reinterpret_cast<PyTypeObject *>(linexpr), *qt = reinterpret_cast<PyTypeObject *>(quadexpr);
    if (!PyType_IsSubtype(lt, &LinExprBase_Type) || !PyType_IsSubtype(qt, &QuadExprBase_Type)) {
        PyErr_SetString(PyExc_TypeError, "expected subclasses of LinExprBase and QuadExprBase");
        return nullptr;
    }
    // The previous registry entries are moved into Refs before being overwritten, so their release
    // happens at return, once the registry already holds the new objects. On the first call these
    // Refs hold NULL.
    Ref old_l(reinterpret_cast<PyObject *>(registry.linexpr)), old_q(reinterpret_cast<PyObject *>(registry.quadexpr)),
        old_r(registry.var_rules);
    registry.linexpr = reinterpret_cast<PyTypeObject *>(Py_NewRef(linexpr));
    registry.quadexpr = reinterpret_cast<PyTypeObject *>(Py_NewRef(quadexpr));
    registry.var_rules = Py_NewRef(rules);
    Py_RETURN_NONE;
}

/* _linexpr_floor(out, a, b=None), a benchmark control: out[i] = a new LinExpr built from
 * the stored fields of a[i] (and b[i]), each a Var or a LinExpr, in a C loop with the
 * collector paused, as the system's element kernels run: the floor of the per-element
 * expression operators (a[i] * 1.0, a[i] + b[i]). All C-contiguous object arrays of one size. */
PyObject *py_linexpr_floor(PyObject *, PyObject *args) {
    // b defaults to None, which selects the one-input form: each out[i] is built from a[i] alone.
    PyObject *out, *a, *b = Py_None;
    if (!PyArg_ParseTuple(args, "OO|O:_linexpr_floor", &out, &a, &b)) return nullptr;
    ObjectCells to, first, second;
    // out is opened with true and the inputs with false. An argument that cannot be opened as an
    // object array ends the call with the error that open left.
    if (!to.open(out, true) || !first.open(a, false) || (b != Py_None && !second.open(b, false))) return nullptr;
    // Every input must match out in length, for example 5, 5 and 5. Any mismatch raises ValueError
    // before any cell is written.
    if (first.size() != to.size() || (b != Py_None && second.size() != to.size()))
        return PyErr_Format(PyExc_ValueError, "the arrays differ in size");
    // The pause lasts until the function returns, on every exit path, because it lives on the
    // stack.
    GcPause pause;
    for (Py_ssize_t i = 0; i < to.size(); ++i) {
        // When b is None, y stays empty and linexpr_from_fields receives NULL as its second
        // operand. An empty input cell ends the call with ValueError.
        Ref x = Ref::borrow(first.at(i)), y = Ref::borrow(b != Py_None ? second.at(i) : nullptr);
        if (!x || (b != Py_None && !y)) return PyErr_Format(PyExc_ValueError, "empty cell");
        PyObject *made = linexpr_from_fields(x.get(), y.get());
        if (!made) return nullptr;
        // The old cell object is taken into a Ref before the slot is overwritten and is released
        // at the end of the iteration. A failure at i = 3 leaves out[0..2] already replaced.
        Ref old(to.at(i));
        to.at(i) = made;
    }
    Py_RETURN_NONE;
}

// The underscored entries are the capsule tables, the test and registration helpers and the
// benchmark. The rest wrap the zvsim_* controls and one library read. The all-null entry ends the
// table.
PyMethodDef module_methods[] = {
    {"_auxfns_capi", auxfns_capi, METH_NOARGS, "A new table of the helper module's C functions."},
    {"_errkit_capi", errkit_capi, METH_NOARGS, "A new table of the error module's C functions."},
    {"_capsule_with_signature", capsule_with_signature, METH_VARARGS,
     "_capsule_with_signature(capsule, sig): the capsule's pointer under another name."},
    {"_register", register_classes, METH_VARARGS,
     "_register(LinExpr, QuadExpr, var_rules): the classes of new results and Var's general rules."},
    {"_linexpr_floor", py_linexpr_floor, METH_VARARGS,
     "_linexpr_floor(out, a, b=None): new LinExprs from the stored fields of a's (and b's) cells, in a C loop."},
    {"newenv", py_newenv, METH_NOARGS, nullptr},
    {"freeenv", py_freeenv, METH_VARARGS, nullptr},
    {"newmodel", py_newmodel, METH_VARARGS, nullptr},
    {"freemodel", py_freemodel, METH_VARARGS, nullptr},
    {"model_env", py_model_env, METH_VARARGS, nullptr},
    {"model_valid", py_model_valid, METH_VARARGS, nullptr},
    {"env_valid", py_env_valid, METH_VARARGS, nullptr},
    {"model_errormsg", py_model_errormsg, METH_VARARGS, nullptr},
    {"env_errormsg", py_env_errormsg, METH_VARARGS, nullptr},
    {"remove", py_remove, METH_VARARGS, nullptr},
    {"update", py_update, METH_VARARGS, nullptr},
    {"index", py_index, METH_VARARGS, nullptr},
    {"count", py_count, METH_VARARGS, nullptr},
    {"raw_set", py_raw_set, METH_VARARGS, nullptr},
    {"raw_get", py_raw_get, METH_VARARGS, nullptr},
    {"raw_setdbl_all", py_raw_setdbl_all, METH_VARARGS, nullptr},
    {"set_has_solution", py_set_has_solution, METH_VARARGS, nullptr},
    {"set_busy", py_set_busy, METH_VARARGS, nullptr},
    {"has_solution", py_has_solution, METH_VARARGS, nullptr},
    {"is_busy", py_is_busy, METH_VARARGS, nullptr},
    {"prefetch_count", py_prefetch_count, METH_VARARGS, nullptr},
    {"get_coeff", py_get_coeff, METH_VARARGS, nullptr},
    {"qterms", py_qterms, METH_VARARGS, nullptr},
    {"pending_qterm_count", py_pending_qterm_count, METH_VARARGS, nullptr},
    {"fail_next", py_fail_next, METH_VARARGS, nullptr},
    {"fail_always", py_fail_always, METH_VARARGS, nullptr},
    {"clear_faults", py_clear_faults, METH_NOARGS, nullptr},
    {"calls", py_calls, METH_VARARGS, nullptr},
    {"reset_counters", py_reset_counters, METH_NOARGS, nullptr},
    {"outstanding_allocs", py_outstanding_allocs, METH_NOARGS, nullptr},
    {"live_batches", py_live_batches, METH_NOARGS, nullptr},
    {"reset", py_reset, METH_NOARGS, nullptr},
    {"batch_define", py_batch_define, METH_VARARGS, nullptr},
    {"batch_set_status", py_batch_set_status, METH_VARARGS, nullptr},
    {"batch_set_error", py_batch_set_error, METH_VARARGS, nullptr},
    {"batch_set_json", py_batch_set_json, METH_VARARGS, nullptr},
    {"batch_status", py_batch_status, METH_VARARGS, nullptr},
    {"getdblattrelement", py_getdblattrelement, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in globals, such as registry and
// CPointer_Type, and not in per-module memory.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quovrapy._standin_native",
                          "Native part of the platform stand-in.", -1, module_methods};

// Plain name and long pairs, stored as Python ints by put_int_constants.
struct IntConstant { const char *name; long value; };

/* Stores the constants in dict `d`. */
template <size_t N>
int put_int_constants(PyObject *d, const IntConstant (&constants)[N]) {
    // The function stops at the first failure, and entries already stored stay in d.
    for (const IntConstant &e : constants) {
        Ref v(PyLong_FromLong(e.value));
        if (!v || PyDict_SetItemString(d, e.name, v.get()) < 0) return -1;
    }
    return 0;
}

/* Adds dict `d` as `mod.name`. */
int add_dict(PyObject *mod, const char *name, Ref d) {
    // PyModule_AddObject steals the reference only on success, so after a failure the dict
    // released from the Ref must be decref'd here.
    PyObject *dict = d.release();
    if (PyModule_AddObject(mod, name, dict) < 0) {
        Py_DECREF(dict);
        return -1;
    }
    return 0;
}

/* The header's values, for the tests that keep quovrapy._qvr in step with them: QVR's in
 * HEADER_CONSTANTS, the object types in HEADER_OBJTYPES. */
int add_header_constants(PyObject *mod) {
    // Each entry pairs a key with the header macro of the same suffix. Tests compare these keys
    // against quovrapy._qvr.
    const IntConstant ints[] = {
        {"ERROR_NULL_ARGUMENT", QVR_ERROR_NULL_ARGUMENT},
        {"ERROR_INVALID_ARGUMENT", QVR_ERROR_INVALID_ARGUMENT},
        {"ERROR_UNKNOWN_ATTRIBUTE", QVR_ERROR_UNKNOWN_ATTRIBUTE},
        {"ERROR_DATA_NOT_AVAILABLE", QVR_ERROR_DATA_NOT_AVAILABLE},
        {"ERROR_INDEX_OUT_OF_RANGE", QVR_ERROR_INDEX_OUT_OF_RANGE},
        {"ERROR_NOT_IN_MODEL", QVR_ERROR_NOT_IN_MODEL},
        {"ERROR_OPTIMIZATION_IN_PROGRESS", QVR_ERROR_OPTIMIZATION_IN_PROGRESS},
        {"ERROR_ATTR_TYPE_MISMATCH", QVR_ERROR_ATTR_TYPE_MISMATCH},
        {"ERROR_ATTR_NOT_SETTABLE", QVR_ERROR_ATTR_NOT_SETTABLE},
        {"ERROR_FILE_WRITE", QVR_ERROR_FILE_WRITE},
        {"ERROR_BATCH_STATE", QVR_ERROR_BATCH_STATE},
        {"ERROR_UNKNOWN_BATCH", QVR_ERROR_UNKNOWN_BATCH},
        {"INTERNAL", QVR_INTERNAL},
        {"MAXINT", QVR_MAXINT},
        {"BATCH_CREATED", QVR_BATCH_CREATED},
        {"BATCH_SUBMITTED", QVR_BATCH_SUBMITTED},
        {"BATCH_ABORTED", QVR_BATCH_ABORTED},
        {"BATCH_FAILED", QVR_BATCH_FAILED},
        {"BATCH_COMPLETED", QVR_BATCH_COMPLETED},
    };
    Ref d(PyDict_New());
    if (!d || put_int_constants(d.get(), ints) < 0) return -1;
    // The two float values cannot be stored in IntConstant, which holds a long, so they get their
    // own loop into the same dict.
    struct { const char *name; double value; } dbls[] = {
        {"INFINITY", QVR_INFINITY},
        {"UNDEFINED", QVR_UNDEFINED},
    };
    for (const auto &e : dbls) {
        Ref v(PyFloat_FromDouble(e.value));
        if (!v || PyDict_SetItemString(d.get(), e.name, v.get()) < 0) return -1;
    }
    // If CAPI_ATTR fails, add_dict is never called and d still owns the dict.
    if (PyModule_AddStringConstant(mod, "CAPI_ATTR", QUOVRAPY_CAPI_ATTR) < 0 ||
        add_dict(mod, "HEADER_CONSTANTS", std::move(d)) < 0)
        return -1;
    const IntConstant objtypes[] = {
        {"OBJTYPE_MODEL", QVR_OBJTYPE_MODEL},     {"OBJTYPE_VAR", QVR_OBJTYPE_VAR},
        {"OBJTYPE_CONSTR", QVR_OBJTYPE_CONSTR},   {"OBJTYPE_SOS", QVR_OBJTYPE_SOS},
        {"OBJTYPE_QCONSTR", QVR_OBJTYPE_QCONSTR}, {"OBJTYPE_GENCONSTR", QVR_OBJTYPE_GENCONSTR},
    };
    Ref objtype_dict(PyDict_New());
    if (!objtype_dict || put_int_constants(objtype_dict.get(), objtypes) < 0) return -1;
    return add_dict(mod, "HEADER_OBJTYPES", std::move(objtype_dict));
}

// PyType_Ready runs first. PyModule_AddObjectRef does not steal, which suits a static type object.
int add_type(PyObject *mod, const char *name, PyTypeObject *type) {
    if (PyType_Ready(type) < 0) return -1;
    return PyModule_AddObjectRef(mod, name, reinterpret_cast<PyObject *>(type));
}

}  // namespace
}  // namespace standin

// The CPointer slots are set before add_type readies the type. Names are interned and the
// expression types readied before the module exists, because LinExprBase and QuadExprBase are
// added without a ready call of their own. Any failure returns NULL, and the half-built module is
// dropped with its Ref.
PyMODINIT_FUNC PyInit__standin_native(void) {
    using namespace standin;
    // The dotted name sets the type's __module__ and its qualified name.
    CPointer_Type.tp_name = "quovrapy._standin_native.CPointer";
    CPointer_Type.tp_basicsize = sizeof(CPointerObject);
    // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, so the type checks in richcompare
    // and unwrap_pointer accept exactly CPointer.
    CPointer_Type.tp_flags = Py_TPFLAGS_DEFAULT;
    CPointer_Type.tp_doc = "An opaque wrapped pointer of the solver library.";
    CPointer_Type.tp_new = cpointer_new;
    CPointer_Type.tp_repr = cpointer_repr;
    CPointer_Type.tp_hash = cpointer_hash;
    CPointer_Type.tp_richcompare = cpointer_richcompare;
    CPointer_Type.tp_getset = cpointer_getset;

    // These set-up steps come from expressions.cpp and handles.cpp and must succeed before any
    // type or function is added to the module.
    if (intern_names() < 0 || ready_expression_types() < 0) return nullptr;

    Ref mod(PyModule_Create(&module_def));
    if (!mod) return nullptr;
    // Each step raises and stops at its first failure. The types come before the functions and the
    // header constants are last.
    if (add_type(mod.get(), "CPointer", &CPointer_Type) < 0 ||
        PyModule_AddObjectRef(mod.get(), "LinExprBase", reinterpret_cast<PyObject *>(&LinExprBase_Type)) < 0 ||
        PyModule_AddObjectRef(mod.get(), "QuadExprBase", reinterpret_cast<PyObject *>(&QuadExprBase_Type)) < 0 ||
        ready_handle_types(mod.get()) < 0 || PyModule_AddFunctions(mod.get(), handle_functions) < 0 ||
        PyModule_AddFunctions(mod.get(), row_functions) < 0 ||
        add_header_constants(mod.get()) < 0)
        return nullptr;
    // The reference passes from the Ref to the import machinery.
    return mod.release();
}
