/* quovrapy._standin_native - the C side of the platform stand-in.
 *
 * Owns: the layout base types LinExprBase/QuadExprBase (fields exactly as interfaces/
 * exprlayout.h lays them out, with the per-element fast paths: construction, add, copy,
 * _mul and LinExpr arithmetic with Python numbers), the pointer wrapper CPointer, the
 * C-level functions that the helper and error modules export as capsules, and thin
 * wrappers of the library's zvsim_* control functions for the Python stand-in and tests.
 * Does not own: the general expression rules (Python, in _nucleus), the library
 * itself (standin/lib), or the system's runtime support (src/), which it does not use.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "capi.h"
#include "exprlayout.h"
#include "zevodovar130.h"
#include "zvsim.h"

static_assert(sizeof(LinExprObject) == 48, "LinExpr layout must be 48 bytes");
static_assert(sizeof(QuadExprObject) == 56, "QuadExpr layout must be 56 bytes");

namespace {

/* Owned reference that releases itself on every path. */
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *o) : p_(o) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }
    PyObject *get() const { return p_; }
    PyObject *release() { PyObject *o = p_; p_ = nullptr; return o; }
    explicit operator bool() const { return p_ != nullptr; }
private:
    PyObject *p_ = nullptr;
};

/* ------------------------------------------------------------------ CPointer */

struct CPointerObject {
    PyObject_HEAD
    void *ptr;
};

PyObject *cpointer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    /* Tests may fabricate wrappers of arbitrary addresses; the library validates handles. */
    unsigned long long address = 0;
    static const char *kwlist[] = {"address", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "K:CPointer", const_cast<char **>(kwlist), &address))
        return nullptr;
    auto *self = reinterpret_cast<CPointerObject *>(type->tp_alloc(type, 0));
    if (self) self->ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    return reinterpret_cast<PyObject *>(self);
}

PyObject *cpointer_repr(PyObject *self) {
    return PyUnicode_FromFormat("<CPointer %p>", reinterpret_cast<CPointerObject *>(self)->ptr);
}

Py_hash_t cpointer_hash(PyObject *self) {
    /* Rotate away the alignment bits; -1 is reserved for errors. */
    auto a = reinterpret_cast<uintptr_t>(reinterpret_cast<CPointerObject *>(self)->ptr);
    auto h = static_cast<Py_hash_t>((a >> 4) | (a << (8 * sizeof(uintptr_t) - 4)));
    return h == -1 ? -2 : h;
}

PyTypeObject CPointer_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject *cpointer_richcompare(PyObject *a, PyObject *b, int op) {
    if (!PyObject_TypeCheck(b, &CPointer_Type) || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    bool eq = reinterpret_cast<CPointerObject *>(a)->ptr == reinterpret_cast<CPointerObject *>(b)->ptr;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

PyObject *cpointer_address(PyObject *self, void *) {
    return PyLong_FromVoidPtr(reinterpret_cast<CPointerObject *>(self)->ptr);
}

PyGetSetDef cpointer_getset[] = {
    {"address", cpointer_address, nullptr, "the wrapped address as an int", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject *wrap_pointer(void *p) {
    if (!p) Py_RETURN_NONE;
    auto *self = PyObject_New(CPointerObject, &CPointer_Type);
    if (self) self->ptr = p;
    return reinterpret_cast<PyObject *>(self);
}

/* None -> NULL; a CPointer -> its address; anything else: TypeError. */
int unwrap_pointer(PyObject *o, void **out) {
    if (o == Py_None) { *out = nullptr; return 1; }
    if (PyObject_TypeCheck(o, &CPointer_Type)) {
        *out = reinterpret_cast<CPointerObject *>(o)->ptr;
        return 1;
    }
    PyErr_Format(PyExc_TypeError, "expected a wrapped pointer or None, not %.200s", Py_TYPE(o)->tp_name);
    return 0;
}

int conv_model(PyObject *o, void *out) {
    void *p = nullptr;
    if (!unwrap_pointer(o, &p)) return 0;
    *static_cast<QVRmodel **>(out) = static_cast<QVRmodel *>(p);
    return 1;
}

int conv_env(PyObject *o, void *out) {
    void *p = nullptr;
    if (!unwrap_pointer(o, &p)) return 0;
    *static_cast<QVRenv **>(out) = static_cast<QVRenv *>(p);
    return 1;
}

/* ------------------------------------------------------------------ capsule functions */

void *capi_ptr(PyObject *o) {
    void *p = nullptr;
    return unwrap_pointer(o, &p) ? p : nullptr;
}

PyObject *capi_wrapptr(void *p) { return wrap_pointer(p); }

/* A text cut inside a UTF-8 character (names are truncated in messages) still reads. */
PyObject *text_of(const char *s) { return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "replace"); }

PyObject *capi_model_errormsg(void *p) { return text_of(zvsim_model_errormsg(static_cast<QVRmodel *>(p))); }

PyObject *capi_env_errormsg(void *p) { return text_of(zvsim_env_errormsg(static_cast<QVRenv *>(p))); }

/* A fresh table each call, so that a test that breaks one module's table breaks only it. */
PyObject *make_table(std::initializer_list<std::pair<const char *, std::pair<void *, const char *>>> entries) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (const auto &e : entries) {
        Ref cap(PyCapsule_New(e.second.first, e.second.second, nullptr));
        if (!cap || PyDict_SetItemString(d.get(), e.first, cap.get()) < 0) return nullptr;
    }
    return d.release();
}

PyObject *auxfns_capi(PyObject *, PyObject *) {
    return make_table({{"_ptr", {reinterpret_cast<void *>(&capi_ptr), QUOVRAPY_SIG_PTR}},
                       {"_wrapptr", {reinterpret_cast<void *>(&capi_wrapptr), QUOVRAPY_SIG_WRAPPTR}}});
}

PyObject *errkit_capi(PyObject *, PyObject *) {
    return make_table(
        {{"_get_model_errormsg_string", {reinterpret_cast<void *>(&capi_model_errormsg), QUOVRAPY_SIG_ERRORMSG}},
         {"_get_env_errormsg_string", {reinterpret_cast<void *>(&capi_env_errormsg), QUOVRAPY_SIG_ERRORMSG}}});
}

void renamed_capsule_destructor(PyObject *cap) {
    delete[] static_cast<char *>(PyCapsule_GetContext(cap));
}

/* The same pointer under another name: reproduces a "wrong signature" export. */
PyObject *capsule_with_signature(PyObject *, PyObject *args) {
    PyObject *cap;
    const char *sig;
    if (!PyArg_ParseTuple(args, "O!s:_capsule_with_signature", &PyCapsule_Type, &cap, &sig)) return nullptr;
    void *p = PyCapsule_GetPointer(cap, PyCapsule_GetName(cap));
    if (!p) return nullptr;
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

/* ------------------------------------------------------------------ layout base types */

PyTypeObject LinExprBase_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject QuadExprBase_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject *registered_linexpr = nullptr; /* _nucleus.LinExpr, used for QuadExpr's linear part */

PyObject *linexpr_new(PyTypeObject *type, PyObject *, PyObject *) {
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *le = reinterpret_cast<LinExprObject *>(self.get());
    le->constant = 0.0;
    if (!(le->coeffs = PyList_New(0)) || !(le->vars = PyList_New(0))) return nullptr;
    Py_INCREF(Py_None);
    le->pending = Py_None;
    return self.release();
}

int linexpr_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *le = reinterpret_cast<LinExprObject *>(self);
    Py_VISIT(le->coeffs);
    Py_VISIT(le->vars);
    Py_VISIT(le->pending);
    return 0;
}

// Breaking a cycle leaves None, never NULL: a finaliser may still reach the object, and
// the system's direct readers must find a field they can test.
int linexpr_clear(PyObject *self) {
    auto *le = reinterpret_cast<LinExprObject *>(self);
    Py_XSETREF(le->coeffs, Py_NewRef(Py_None));
    Py_XSETREF(le->vars, Py_NewRef(Py_None));
    Py_XSETREF(le->pending, Py_NewRef(Py_None));
    return 0;
}

void linexpr_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *le = reinterpret_cast<LinExprObject *>(self);
    Py_CLEAR(le->coeffs);
    Py_CLEAR(le->vars);
    Py_CLEAR(le->pending);
    Py_TYPE(self)->tp_free(self);
}

PyObject *quadexpr_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyTypeObject *lt = registered_linexpr ? registered_linexpr : &LinExprBase_Type;
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *qe = reinterpret_cast<QuadExprObject *>(self.get());
    Ref noargs(PyTuple_New(0));
    if (!noargs) return nullptr;
    if (!(qe->linexpr = lt->tp_new(lt, noargs.get(), nullptr))) return nullptr;
    if (!(qe->coeffs = PyList_New(0)) || !(qe->vars1 = PyList_New(0)) || !(qe->vars2 = PyList_New(0)))
        return nullptr;
    Py_INCREF(Py_None);
    qe->fifth = Py_None;
    return self.release();
}

int quadexpr_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *qe = reinterpret_cast<QuadExprObject *>(self);
    Py_VISIT(qe->linexpr);
    Py_VISIT(qe->coeffs);
    Py_VISIT(qe->vars1);
    Py_VISIT(qe->vars2);
    Py_VISIT(qe->fifth);
    return 0;
}

int quadexpr_clear(PyObject *self) {
    auto *qe = reinterpret_cast<QuadExprObject *>(self);
    Py_XSETREF(qe->linexpr, Py_NewRef(Py_None));
    Py_XSETREF(qe->coeffs, Py_NewRef(Py_None));
    Py_XSETREF(qe->vars1, Py_NewRef(Py_None));
    Py_XSETREF(qe->vars2, Py_NewRef(Py_None));
    Py_XSETREF(qe->fifth, Py_NewRef(Py_None));
    return 0;
}

void quadexpr_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *qe = reinterpret_cast<QuadExprObject *>(self);
    Py_CLEAR(qe->linexpr);
    Py_CLEAR(qe->coeffs);
    Py_CLEAR(qe->vars1);
    Py_CLEAR(qe->vars2);
    Py_CLEAR(qe->fifth);
    Py_TYPE(self)->tp_free(self);
}

/* Object fields as attributes; deletion is refused so that a field is never left NULL
 * for the system's direct readers. */
PyObject *field_get(PyObject *self, void *closure) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "field not initialised");
        return nullptr;
    }
    Py_INCREF(v);
    return v;
}

int store_field(PyObject *self, PyObject *value, void *closure) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "expression fields cannot be deleted");
        return -1;
    }
    auto **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
    Py_INCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

/* The system's modules use the term fields as lists without checking: only a list goes in. */
int list_field_set(PyObject *self, PyObject *value, void *closure) {
    if (value && !PyList_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "expression term fields hold a list, not %.200s", Py_TYPE(value)->tp_name);
        return -1;
    }
    return store_field(self, value, closure);
}

#define FIELD(name, type, member, setter) \
    {const_cast<char *>(name), field_get, setter, nullptr, reinterpret_cast<void *>(offsetof(type, member))}

PyGetSetDef linexpr_getset[] = {
    FIELD("_coeffs", LinExprObject, coeffs, list_field_set),
    FIELD("_vars", LinExprObject, vars, list_field_set),
    FIELD("_fourth", LinExprObject, pending, store_field),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef linexpr_members[] = {
    {const_cast<char *>("_const"), T_DOUBLE, offsetof(LinExprObject, constant), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

/* The linear part is read as a LinExpr layout: only a LinExpr goes in. */
int linpart_field_set(PyObject *self, PyObject *value, void *closure) {
    if (value && !PyObject_TypeCheck(value, &LinExprBase_Type)) {
        PyErr_Format(PyExc_TypeError, "the linear part must be a LinExpr, not %.200s", Py_TYPE(value)->tp_name);
        return -1;
    }
    return store_field(self, value, closure);
}

PyGetSetDef quadexpr_getset[] = {
    FIELD("_lin", QuadExprObject, linexpr, linpart_field_set),
    FIELD("_qcoeffs", QuadExprObject, coeffs, list_field_set),
    FIELD("_qvars1", QuadExprObject, vars1, list_field_set),
    FIELD("_qvars2", QuadExprObject, vars2, list_field_set),
    FIELD("_fifth", QuadExprObject, fifth, store_field),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject *register_linexpr(PyObject *, PyObject *cls) {
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls), &LinExprBase_Type)) {
        PyErr_SetString(PyExc_TypeError, "expected a subclass of LinExprBase");
        return nullptr;
    }
    Py_INCREF(cls);
    PyTypeObject *old = registered_linexpr;
    registered_linexpr = reinterpret_cast<PyTypeObject *>(cls);
    Py_XDECREF(reinterpret_cast<PyObject *>(old));
    Py_RETURN_NONE;
}

/* ------------------------------------------------------------------ per-element fast paths
 * The system's modules call construction, add, _mul, copy and arithmetic with numbers once
 * per array element, so these run natively for the common operands (floats, ints, Var,
 * LinExpr). Every other case goes to the Python method named below, which holds the
 * complete rules (and the declines of foreign operands). */

PyTypeObject *registered_var = nullptr; /* _nucleus.Var */

struct Names {
    PyObject *flatten, *init_general, *add_general, *add, *radd, *sub, *rsub, *mul, *rmul, *truediv, *rtruediv;
} names;

int intern_names() {
    struct { PyObject **slot; const char *text; } all[] = {
        {&names.flatten, "_flatten"}, {&names.init_general, "_init_general"},
        {&names.add_general, "_add_general"}, {&names.add, "_add"}, {&names.radd, "_radd"},
        {&names.sub, "_sub"}, {&names.rsub, "_rsub"}, {&names.mul, "_mulop"}, {&names.rmul, "_rmulop"},
        {&names.truediv, "_truediv"}, {&names.rtruediv, "_rtruediv"},
    };
    for (auto &n : all)
        if (!*n.slot && !(*n.slot = PyUnicode_InternFromString(n.text))) return -1;
    return 0;
}

PyObject *register_var(PyObject *, PyObject *cls) {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "expected a class");
        return nullptr;
    }
    Py_INCREF(cls);
    PyTypeObject *old = registered_var;
    registered_var = reinterpret_cast<PyTypeObject *>(cls);
    Py_XDECREF(reinterpret_cast<PyObject *>(old));
    Py_RETURN_NONE;
}

bool is_var(PyObject *o) { return registered_var && PyObject_TypeCheck(o, registered_var); }
bool is_linexpr(PyObject *o) { return PyObject_TypeCheck(o, &LinExprBase_Type); }

/* Python floats and ints (bool and float subclasses included); 0 when not such a number,
 * 1 with *v set, -1 on error (an int too large for a double). */
int fast_number(PyObject *o, double *v) {
    if (PyFloat_Check(o)) {
        *v = PyFloat_AS_DOUBLE(o);
        return 1;
    }
    if (PyLong_Check(o)) {
        *v = PyLong_AsDouble(o);
        return (*v == -1.0 && PyErr_Occurred()) ? -1 : 1;
    }
    return 0;
}

LinExprObject *as_le(PyObject *o) { return reinterpret_cast<LinExprObject *>(o); }

/* Folds pending additions into the stored fields (through the Python method), then checks
 * that the term fields are lists, so the loops below may index them directly. */
int flattened(PyObject *self) {
    LinExprObject *le = as_le(self);
    if (le->pending && le->pending != Py_None) {
        Ref r(PyObject_CallMethodNoArgs(self, names.flatten));
        if (!r) return -1;
    }
    if (!le->coeffs || !le->vars || !PyList_Check(le->coeffs) || !PyList_Check(le->vars)) {
        PyErr_SetString(PyExc_TypeError, "expression fields are not lists");
        return -1;
    }
    return 0;
}

PyObject *make_linexpr(double constant, PyObject *coeffs, PyObject *vars) {
    /* steals coeffs and vars */
    Ref c(coeffs), v(vars);
    if (!c || !v) return nullptr;
    PyTypeObject *t = registered_linexpr ? registered_linexpr : &LinExprBase_Type;
    PyObject *o = t->tp_alloc(t, 0);
    if (!o) return nullptr;
    LinExprObject *le = as_le(o);
    le->constant = constant;
    le->coeffs = c.release();
    le->vars = v.release();
    Py_INCREF(Py_None);
    le->pending = Py_None;
    return o;
}

PyObject *list_copy(PyObject *list) { return PyList_GetSlice(list, 0, PY_SSIZE_T_MAX); }

/* A new list with every item of `src` (numbers) times `factor`. Converting an item may run
 * Python code, so the source is held and its size re-checked. */
PyObject *scaled_list(PyObject *src_list, double factor) {
    Ref src(src_list);
    Py_INCREF(src_list);
    Py_ssize_t n = PyList_GET_SIZE(src_list);
    Ref out(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= PyList_GET_SIZE(src_list)) {
            PyErr_SetString(PyExc_RuntimeError, "coefficient list changed size during the operation");
            return nullptr;
        }
        PyObject *x = PyList_GET_ITEM(src_list, i);
        double xv;
        if (PyFloat_CheckExact(x)) {
            xv = PyFloat_AS_DOUBLE(x);
        } else {
            Py_INCREF(x);
            xv = PyFloat_AsDouble(x);
            Py_DECREF(x);
            if (xv == -1.0 && PyErr_Occurred()) return nullptr;
        }
        PyObject *f = PyFloat_FromDouble(xv * factor);
        if (!f) return nullptr;
        PyList_SET_ITEM(out.get(), i, f);
    }
    if (PyList_GET_SIZE(src_list) != n) {
        PyErr_SetString(PyExc_RuntimeError, "coefficient list changed size during the operation");
        return nullptr;
    }
    return out.release();
}

/* constant * mul (+ add), coefficients * mul; mul 1 copies the coefficients as they are. */
PyObject *affine(PyObject *self, bool scale, double mul, bool shift, double add) {
    if (flattened(self) < 0) return nullptr;
    LinExprObject *le = as_le(self);
    double c = scale ? le->constant * mul : le->constant;
    if (shift) c += add;
    PyObject *coeffs = scale ? scaled_list(le->coeffs, mul) : list_copy(le->coeffs);
    if (!coeffs) return nullptr;
    return make_linexpr(c, coeffs, list_copy(le->vars));
}

PyObject *call_general(PyObject *self, PyObject *name, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Ref meth(PyObject_GetAttr(self, name));
    if (!meth) return nullptr;
    return PyObject_Vectorcall(meth.get(), args, static_cast<size_t>(nargs), kwnames);
}

int linexpr_init(PyObject *self, PyObject *args, PyObject *kwds) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    bool nokw = !kwds || PyDict_GET_SIZE(kwds) == 0;
    if (nokw && n == 0) return 0;
    LinExprObject *le = as_le(self);
    if (nokw && n <= 2 && PyList_CheckExact(le->coeffs) && PyList_CheckExact(le->vars)) {
        PyObject *var = PyTuple_GET_ITEM(args, n - 1);
        double c = 1.0;
        int num = n == 2 ? fast_number(PyTuple_GET_ITEM(args, 0), &c) : 1;
        if (num < 0) return -1;
        if (num == 1 && is_var(var)) {
            Ref f(PyFloat_FromDouble(c));
            if (!f || PyList_Append(le->coeffs, f.get()) < 0) return -1;
            if (PyList_Append(le->vars, var) < 0) {
                PyList_SetSlice(le->coeffs, PyList_GET_SIZE(le->coeffs) - 1, PY_SSIZE_T_MAX, nullptr);
                return -1;
            }
            return 0;
        }
        if (n == 1 && is_linexpr(var)) {  /* a copy with lists of its own */
            if (flattened(var) < 0) return -1;
            LinExprObject *src = as_le(var);
            Ref coeffs(list_copy(src->coeffs)), vars(list_copy(src->vars));
            if (!coeffs || !vars) return -1;
            le->constant = src->constant;
            Py_SETREF(le->coeffs, coeffs.release());
            Py_SETREF(le->vars, vars.release());
            return 0;
        }
    }
    Ref meth(PyObject_GetAttr(self, names.init_general));
    if (!meth) return -1;
    Ref r(PyObject_Call(meth.get(), args, kwds));
    return r ? 0 : -1;
}

PyObject *linexpr_copy(PyObject *self, PyObject *) { return affine(self, false, 1.0, false, 0.0); }

PyObject *linexpr_mul_inplace(PyObject *self, PyObject *arg) {
    double c = PyFloat_AsDouble(arg);
    if (c == -1.0 && PyErr_Occurred()) return nullptr;
    if (flattened(self) < 0) return nullptr;
    LinExprObject *le = as_le(self);
    PyObject *coeffs = scaled_list(le->coeffs, c);
    if (!coeffs) return nullptr;
    le->constant *= c;
    Py_SETREF(le->coeffs, coeffs);
    Py_RETURN_NONE;
}

/* add(expr, mult=1.0): numbers and Var merge at once; a LinExpr is queued as a snapshot. */
PyObject *linexpr_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    LinExprObject *le = as_le(self);
    if (kwnames || nargs < 1 || nargs > 2 || !PyList_CheckExact(le->coeffs) || !PyList_CheckExact(le->vars))
        return call_general(self, names.add_general, args, nargs, kwnames);
    double mult = 1.0;
    if (nargs == 2) {
        int k = fast_number(args[1], &mult);
        if (k < 0) return nullptr;
        if (k == 0) return call_general(self, names.add_general, args, nargs, kwnames);
    }
    PyObject *expr = args[0];
    double v;
    int k = fast_number(expr, &v);
    if (k < 0) return nullptr;
    if (k == 1) {
        le->constant += mult * v;
        Py_RETURN_NONE;
    }
    if (is_var(expr)) {
        Ref f(PyFloat_FromDouble(mult));
        if (!f || PyList_Append(le->coeffs, f.get()) < 0) return nullptr;
        if (PyList_Append(le->vars, expr) < 0) {
            PyList_SetSlice(le->coeffs, PyList_GET_SIZE(le->coeffs) - 1, PY_SSIZE_T_MAX, nullptr);
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (is_linexpr(expr)) {
        Ref snap(linexpr_copy(expr, nullptr));
        if (!snap) return nullptr;
        PyObject *prev = le->pending ? le->pending : Py_None;
        PyObject *link = Py_BuildValue("(OdO)", prev, mult, snap.get());
        if (!link) return nullptr;
        Py_XSETREF(le->pending, link);
        Py_RETURN_NONE;
    }
    return call_general(self, names.add_general, args, nargs, kwnames);
}

/* Binary operators: a LinExpr with a Python number runs here; anything else goes to the
 * Python method of the LinExpr operand (which may decline with NotImplemented). */
PyObject *linexpr_nb_add(PyObject *a, PyObject *b) {
    bool left = is_linexpr(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return affine(self, false, 1.0, true, v);
    return PyObject_CallMethodOneArg(self, left ? names.add : names.radd, other);
}

PyObject *linexpr_nb_subtract(PyObject *a, PyObject *b) {
    bool left = is_linexpr(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return left ? affine(self, false, 1.0, true, -v) : affine(self, true, -1.0, true, v);
    return PyObject_CallMethodOneArg(self, left ? names.sub : names.rsub, other);
}

PyObject *linexpr_nb_multiply(PyObject *a, PyObject *b) {
    bool left = is_linexpr(a);
    PyObject *self = left ? a : b, *other = left ? b : a;
    double v;
    int k = fast_number(other, &v);
    if (k < 0) return nullptr;
    if (k == 1) return affine(self, true, v, false, 0.0);
    return PyObject_CallMethodOneArg(self, left ? names.mul : names.rmul, other);
}

PyObject *linexpr_nb_true_divide(PyObject *a, PyObject *b) {
    bool left = is_linexpr(a);
    double v;
    int k = left ? fast_number(b, &v) : 0;
    if (k < 0) return nullptr;
    if (k == 1) {
        if (v == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            return nullptr;
        }
        return affine(a, true, 1.0 / v, false, 0.0);
    }
    return left ? PyObject_CallMethodOneArg(a, names.truediv, b) : PyObject_CallMethodOneArg(b, names.rtruediv, a);
}

PyObject *linexpr_nb_negative(PyObject *self) { return affine(self, true, -1.0, false, 0.0); }

PyNumberMethods linexpr_as_number = {};

PyMethodDef linexpr_methods[] = {
    {"copy", linexpr_copy, METH_NOARGS, "A new LinExpr with lists of its own."},
    {"_mul", linexpr_mul_inplace, METH_O, "Multiplies in place by a float."},
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(linexpr_add)), METH_FASTCALL | METH_KEYWORDS,
     "add(expr, mult=1.0): adds mult * expr in place (a number, Var or LinExpr)."},
    {nullptr, nullptr, 0, nullptr},
};

/* QuadExpr: construction without arguments, copy and _mul run here. */
QuadExprObject *as_qe(PyObject *o) { return reinterpret_cast<QuadExprObject *>(o); }

int quad_flattened(PyObject *self) {
    QuadExprObject *qe = as_qe(self);
    bool pending = (qe->fifth && qe->fifth != Py_None) ||
                   (qe->linexpr && is_linexpr(qe->linexpr) && as_le(qe->linexpr)->pending != Py_None);
    if (pending) {
        Ref r(PyObject_CallMethodNoArgs(self, names.flatten));
        if (!r) return -1;
    }
    if (!qe->linexpr || !is_linexpr(qe->linexpr) || !qe->coeffs || !PyList_Check(qe->coeffs) || !qe->vars1 ||
        !PyList_Check(qe->vars1) || !qe->vars2 || !PyList_Check(qe->vars2)) {
        PyErr_SetString(PyExc_TypeError, "expression fields are not lists");
        return -1;
    }
    return 0;
}

PyObject *quadexpr_copy(PyObject *self, PyObject *);

int quadexpr_init(PyObject *self, PyObject *args, PyObject *kwds) {
    bool nokw = !kwds || PyDict_GET_SIZE(kwds) == 0;
    if (nokw && PyTuple_GET_SIZE(args) == 0) return 0;
    if (nokw && PyTuple_GET_SIZE(args) == 1 && PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), &QuadExprBase_Type)) {
        /* an independent copy: take over the fields of a fresh copy */
        Ref src(quadexpr_copy(PyTuple_GET_ITEM(args, 0), nullptr));
        if (!src) return -1;
        QuadExprObject *from = as_qe(src.get()), *to = as_qe(self);
        std::swap(from->linexpr, to->linexpr);
        std::swap(from->coeffs, to->coeffs);
        std::swap(from->vars1, to->vars1);
        std::swap(from->vars2, to->vars2);
        std::swap(from->fifth, to->fifth);
        return 0;
    }
    Ref meth(PyObject_GetAttr(self, names.init_general));
    if (!meth) return -1;
    Ref r(PyObject_Call(meth.get(), args, kwds));
    return r ? 0 : -1;
}

PyObject *quadexpr_copy(PyObject *self, PyObject *) {
    if (quad_flattened(self) < 0) return nullptr;
    QuadExprObject *qe = as_qe(self);
    Ref lin(linexpr_copy(qe->linexpr, nullptr));
    Ref c(list_copy(qe->coeffs)), v1(list_copy(qe->vars1)), v2(list_copy(qe->vars2));
    if (!lin || !c || !v1 || !v2) return nullptr;
    PyTypeObject *t = Py_TYPE(self);
    PyObject *o = t->tp_alloc(t, 0);
    if (!o) return nullptr;
    QuadExprObject *q = as_qe(o);
    q->linexpr = lin.release();
    q->coeffs = c.release();
    q->vars1 = v1.release();
    q->vars2 = v2.release();
    Py_INCREF(Py_None);
    q->fifth = Py_None;
    return o;
}

PyObject *quadexpr_mul_inplace(PyObject *self, PyObject *arg) {
    double c = PyFloat_AsDouble(arg);
    if (c == -1.0 && PyErr_Occurred()) return nullptr;
    if (quad_flattened(self) < 0) return nullptr;
    QuadExprObject *qe = as_qe(self);
    Ref lin(qe->linexpr);
    Py_INCREF(qe->linexpr);
    Ref qc(scaled_list(qe->coeffs, c));
    if (!qc) return nullptr;
    Ref r(linexpr_mul_inplace(lin.get(), arg));
    if (!r) return nullptr;
    Py_SETREF(qe->coeffs, qc.release());
    Py_RETURN_NONE;
}

PyMethodDef quadexpr_methods[] = {
    {"copy", quadexpr_copy, METH_NOARGS, "An independent copy (lists and linear part of its own)."},
    {"_mul", quadexpr_mul_inplace, METH_O, "Multiplies in place by a float."},
    {nullptr, nullptr, 0, nullptr},
};

/* ------------------------------------------------------------------ control wrappers */

PyObject *status_pair(int status, PyObject *value) {
    if (!value) return nullptr;
    return Py_BuildValue("(iN)", status, value);
}

PyObject *py_newenv(PyObject *, PyObject *) {
    QVRenv *env = nullptr;
    int st = zvsim_newenv(&env);
    return status_pair(st, st ? (Py_INCREF(Py_None), Py_None) : wrap_pointer(env));
}

PyObject *py_freeenv(PyObject *, PyObject *args) {
    QVRenv *env;
    if (!PyArg_ParseTuple(args, "O&", conv_env, &env)) return nullptr;
    return PyLong_FromLong(zvsim_freeenv(env));
}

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

PyObject *py_model_env(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    QVRenv *env = nullptr;
    int st = zvsim_model_env(m, &env);
    return status_pair(st, st ? (Py_INCREF(Py_None), Py_None) : wrap_pointer(env));
}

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

/* Adds n elements of one kind; returns (status, list of the ids made before any failure). */
PyObject *py_add(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "O&in", conv_model, &m, &kind, &n)) return nullptr;
    if (n < 0) return PyErr_Format(PyExc_ValueError, "negative count");
    Ref ids(PyList_New(0));
    if (!ids) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long id = 0;
        int st = zvsim_add(m, kind, &id);
        if (st) return status_pair(st, ids.release());
        Ref v(PyLong_FromLongLong(id));
        if (!v || PyList_Append(ids.get(), v.get()) < 0) return nullptr;
    }
    return status_pair(0, ids.release());
}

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

/* Indices of a sequence of ids, in one call. */
PyObject *py_indices(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    PyObject *seq;
    if (!PyArg_ParseTuple(args, "O&iO", conv_model, &m, &kind, &seq)) return nullptr;
    Ref fast(PySequence_Fast(seq, "ids must be a sequence"));
    if (!fast) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    Ref out(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long id = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(fast.get(), i));
        if (id == -1 && PyErr_Occurred()) return nullptr;
        PyObject *v = PyLong_FromLong(zvsim_index(m, kind, id));
        if (!v) return nullptr;
        PyList_SET_ITEM(out.get(), i, v);
    }
    return out.release();
}

/* Ids of the committed elements 0..count-1 of one kind: (status, list). */
PyObject *py_committed_ids(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    if (!PyArg_ParseTuple(args, "O&i", conv_model, &m, &kind)) return nullptr;
    int n = zvsim_count(m, kind);
    if (n < 0) return status_pair(QVR_ERROR_INVALID_ARGUMENT, PyList_New(0));
    Ref out(PyList_New(n));
    if (!out) return nullptr;
    for (int i = 0; i < n; ++i) {
        long long id = 0;
        int st = zvsim_id_at(m, kind, i, &id);
        if (st) return status_pair(st, PyList_New(0));
        PyObject *v = PyLong_FromLongLong(id);
        if (!v) return nullptr;
        PyList_SET_ITEM(out.get(), i, v);
    }
    return status_pair(0, out.release());
}

PyObject *py_count(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    if (!PyArg_ParseTuple(args, "O&i", conv_model, &m, &kind)) return nullptr;
    return PyLong_FromLong(zvsim_count(m, kind));
}

/* Bytes of a name or string value: str is UTF-8 encoded, bytes pass as they are. */
int conv_text(PyObject *o, void *out) {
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
    if (s->find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded NUL character");
        return 0;
    }
    return 1;
}

/* raw_set(model, kind, id, name, typecode, value) with typecode one of "d", "i", "c", "s". */
PyObject *py_raw_set(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    long long id;
    std::string name;
    int code;
    PyObject *value;
    if (!PyArg_ParseTuple(args, "O&iLO&CO", conv_model, &m, &kind, &id, conv_text, &name, &code, &value))
        return nullptr;
    int st;
    switch (code) {
    case 'd': {
        double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) return nullptr;
        st = zvsim_raw_setdbl(m, kind, id, name.c_str(), v);
        break;
    }
    case 'i': {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (overflow || v < INT32_MIN || v > INT32_MAX)
            return PyErr_Format(PyExc_OverflowError, "value does not fit a C int");
        st = zvsim_raw_setint(m, kind, id, name.c_str(), static_cast<int>(v));
        break;
    }
    case 'c': {
        std::string s;
        if (PyLong_Check(value)) {
            long v = PyLong_AsLong(value);
            if (v == -1 && PyErr_Occurred()) return nullptr;
            if (v < -128 || v > 255) return PyErr_Format(PyExc_OverflowError, "char code out of range");
            s.assign(1, static_cast<char>(v));
        } else if (!conv_text(value, &s)) {
            return nullptr;
        }
        if (s.size() != 1) return PyErr_Format(PyExc_ValueError, "expected a single character");
        st = zvsim_raw_setchar(m, kind, id, name.c_str(), s[0]);
        break;
    }
    case 's': {
        if (value == Py_None) {
            st = zvsim_raw_setstr(m, kind, id, name.c_str(), nullptr);
        } else {
            std::string s;
            if (!conv_text(value, &s)) return nullptr;
            st = zvsim_raw_setstr(m, kind, id, name.c_str(), s.c_str());
        }
        break;
    }
    default:
        return PyErr_Format(PyExc_ValueError, "unknown type code");
    }
    return PyLong_FromLong(st);
}

/* raw_get(model, kind, id, name, typecode) -> (status, value); an unset string is None. */
PyObject *py_raw_get(PyObject *, PyObject *args) {
    QVRmodel *m;
    int kind;
    long long id;
    std::string name;
    int code;
    if (!PyArg_ParseTuple(args, "O&iLO&C", conv_model, &m, &kind, &id, conv_text, &name, &code)) return nullptr;
    int st;
    switch (code) {
    case 'd': {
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
        return status_pair(st, PyUnicode_DecodeLatin1(&v, st ? 0 : 1, nullptr));
    }
    case 's': {
        const char *v = nullptr;
        st = zvsim_raw_getstr(m, kind, id, name.c_str(), &v);
        if (st || !v) return status_pair(st, (Py_INCREF(Py_None), Py_None));
        return status_pair(st, PyUnicode_DecodeUTF8(v, std::strlen(v), "surrogateescape"));
    }
    default:
        return PyErr_Format(PyExc_ValueError, "unknown type code");
    }
}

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
        if (v[static_cast<size_t>(i)] == -1.0 && PyErr_Occurred()) return nullptr;
    }
    return PyLong_FromLong(zvsim_raw_setdbl_all(m, kind, name.c_str(), static_cast<int>(n), v.data()));
}

PyObject *py_set_has_solution(PyObject *, PyObject *args) {
    QVRmodel *m;
    int flag;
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

PyObject *py_prefetch_count(PyObject *, PyObject *args) {
    QVRmodel *m;
    std::string name;
    if (!PyArg_ParseTuple(args, "O&O&", conv_model, &m, conv_text, &name)) return nullptr;
    return PyLong_FromLong(zvsim_prefetch_count(m, name.c_str()));
}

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
        PyList_SET_ITEM(out.get(), k, t);
    }
    return status_pair(0, out.release());
}

PyObject *py_pending_qterm_count(PyObject *, PyObject *args) {
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&", conv_model, &m)) return nullptr;
    return PyLong_FromLong(zvsim_pending_qterm_count(m));
}

PyObject *py_fail(PyObject *args, int (*fn)(const char *, int, const char *)) {
    std::string function, message;
    int status;
    PyObject *msg = nullptr;
    if (!PyArg_ParseTuple(args, "O&i|O", conv_text, &function, &status, &msg)) return nullptr;
    if (msg && msg != Py_None && !conv_text(msg, &message)) return nullptr;
    return PyLong_FromLong(fn(function.c_str(), status, message.c_str()));
}

PyObject *py_fail_next(PyObject *, PyObject *args) { return py_fail(args, zvsim_fail_next); }
PyObject *py_fail_always(PyObject *, PyObject *args) { return py_fail(args, zvsim_fail_always); }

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
    bool present = false;
    std::string data;
};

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
    int st = QVRgetdblattrelement(m, name.c_str(), element, &v);
    return status_pair(st, PyFloat_FromDouble(v));
}

PyMethodDef module_methods[] = {
    {"_auxfns_capi", auxfns_capi, METH_NOARGS, "A new table of the helper module's C functions."},
    {"_errkit_capi", errkit_capi, METH_NOARGS, "A new table of the error module's C functions."},
    {"_capsule_with_signature", capsule_with_signature, METH_VARARGS,
     "_capsule_with_signature(capsule, sig): the capsule's pointer under another name."},
    {"_register_linexpr", register_linexpr, METH_O, "Sets the class of QuadExpr's linear part."},
    {"_register_var", register_var, METH_O, "Sets the variable class the fast paths recognise."},
    {"newenv", py_newenv, METH_NOARGS, nullptr},
    {"freeenv", py_freeenv, METH_VARARGS, nullptr},
    {"newmodel", py_newmodel, METH_VARARGS, nullptr},
    {"freemodel", py_freemodel, METH_VARARGS, nullptr},
    {"model_env", py_model_env, METH_VARARGS, nullptr},
    {"model_valid", py_model_valid, METH_VARARGS, nullptr},
    {"env_valid", py_env_valid, METH_VARARGS, nullptr},
    {"model_errormsg", py_model_errormsg, METH_VARARGS, nullptr},
    {"env_errormsg", py_env_errormsg, METH_VARARGS, nullptr},
    {"add", py_add, METH_VARARGS, nullptr},
    {"remove", py_remove, METH_VARARGS, nullptr},
    {"update", py_update, METH_VARARGS, nullptr},
    {"index", py_index, METH_VARARGS, nullptr},
    {"indices", py_indices, METH_VARARGS, nullptr},
    {"committed_ids", py_committed_ids, METH_VARARGS, nullptr},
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

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quovrapy._standin_native",
                          "Native part of the platform stand-in.", -1, module_methods};

/* The header's values, for the test that keeps quovrapy._qvr in step with them. */
int add_header_constants(PyObject *mod) {
    Ref d(PyDict_New());
    if (!d) return -1;
    struct { const char *name; long value; } ints[] = {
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
    for (const auto &e : ints) {
        Ref v(PyLong_FromLong(e.value));
        if (!v || PyDict_SetItemString(d.get(), e.name, v.get()) < 0) return -1;
    }
    struct { const char *name; double value; } dbls[] = {
        {"INFINITY", QVR_INFINITY},
        {"UNDEFINED", QVR_UNDEFINED},
    };
    for (const auto &e : dbls) {
        Ref v(PyFloat_FromDouble(e.value));
        if (!v || PyDict_SetItemString(d.get(), e.name, v.get()) < 0) return -1;
    }
    if (PyModule_AddStringConstant(mod, "CAPI_ATTR", QUOVRAPY_CAPI_ATTR) < 0) return -1;
    PyObject *dict = d.release();
    if (PyModule_AddObject(mod, "HEADER_CONSTANTS", dict) < 0) {
        Py_DECREF(dict);
        return -1;
    }
    return 0;
}

int add_type(PyObject *mod, const char *name, PyTypeObject *type) {
    if (PyType_Ready(type) < 0) return -1;
    Py_INCREF(type);
    if (PyModule_AddObject(mod, name, reinterpret_cast<PyObject *>(type)) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

} // namespace

PyMODINIT_FUNC PyInit__standin_native(void) {
    CPointer_Type.tp_name = "quovrapy._standin_native.CPointer";
    CPointer_Type.tp_basicsize = sizeof(CPointerObject);
    CPointer_Type.tp_flags = Py_TPFLAGS_DEFAULT;
    CPointer_Type.tp_doc = "An opaque wrapped pointer of the solver library.";
    CPointer_Type.tp_new = cpointer_new;
    CPointer_Type.tp_repr = cpointer_repr;
    CPointer_Type.tp_hash = cpointer_hash;
    CPointer_Type.tp_richcompare = cpointer_richcompare;
    CPointer_Type.tp_getset = cpointer_getset;

    LinExprBase_Type.tp_name = "quovrapy._standin_native.LinExprBase";
    LinExprBase_Type.tp_basicsize = sizeof(LinExprObject);
    LinExprBase_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    LinExprBase_Type.tp_doc = "Stored fields of a linear expression.";
    LinExprBase_Type.tp_new = linexpr_new;
    LinExprBase_Type.tp_dealloc = linexpr_dealloc;
    LinExprBase_Type.tp_traverse = linexpr_traverse;
    LinExprBase_Type.tp_clear = linexpr_clear;
    LinExprBase_Type.tp_getset = linexpr_getset;
    LinExprBase_Type.tp_members = linexpr_members;
    LinExprBase_Type.tp_init = linexpr_init;
    LinExprBase_Type.tp_methods = linexpr_methods;
    linexpr_as_number.nb_add = linexpr_nb_add;
    linexpr_as_number.nb_subtract = linexpr_nb_subtract;
    linexpr_as_number.nb_multiply = linexpr_nb_multiply;
    linexpr_as_number.nb_true_divide = linexpr_nb_true_divide;
    linexpr_as_number.nb_negative = linexpr_nb_negative;
    LinExprBase_Type.tp_as_number = &linexpr_as_number;

    QuadExprBase_Type.tp_name = "quovrapy._standin_native.QuadExprBase";
    QuadExprBase_Type.tp_basicsize = sizeof(QuadExprObject);
    QuadExprBase_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    QuadExprBase_Type.tp_doc = "Stored fields of a quadratic expression.";
    QuadExprBase_Type.tp_new = quadexpr_new;
    QuadExprBase_Type.tp_dealloc = quadexpr_dealloc;
    QuadExprBase_Type.tp_traverse = quadexpr_traverse;
    QuadExprBase_Type.tp_clear = quadexpr_clear;
    QuadExprBase_Type.tp_getset = quadexpr_getset;
    QuadExprBase_Type.tp_init = quadexpr_init;
    QuadExprBase_Type.tp_methods = quadexpr_methods;

    if (intern_names() < 0) return nullptr;

    Ref mod(PyModule_Create(&module_def));
    if (!mod) return nullptr;
    if (add_type(mod.get(), "CPointer", &CPointer_Type) < 0 ||
        add_type(mod.get(), "LinExprBase", &LinExprBase_Type) < 0 ||
        add_type(mod.get(), "QuadExprBase", &QuadExprBase_Type) < 0 || add_header_constants(mod.get()) < 0)
        return nullptr;
    return mod.release();
}
