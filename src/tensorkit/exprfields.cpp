// exprfields.cpp - checked LinExpr/QuadExpr field access and native LinExpr creation.
#include "exprfields.h"

using rt::Ref;

namespace tk {

// Type names are truncated to 200 characters in the message.
[[noreturn]] static void raise_cannot_convert(PyObject *o, PyTypeObject *to) {
    rt::raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, to->tp_name);
}

LinExprObject *as_linexpr(PyObject *o) {
    if (!is_linexpr(o)) raise_cannot_convert(o, LinExprType);
    // The pointer is borrowed: no new reference is taken.
    return reinterpret_cast<LinExprObject *>(o);
}

QuadExprObject *as_quadexpr(PyObject *o) {
    if (!is_quadexpr(o)) raise_cannot_convert(o, QuadExprType);
    return reinterpret_cast<QuadExprObject *>(o);
}

[[noreturn]] static void raise_bad_fields(PyObject *o) {
    rt::raisef(PyExc_TypeError, "the term fields of this %.200s are not lists of equal length", Py_TYPE(o)->tp_name);
}

// A null or None field means no additions are pending.
static bool pending(PyObject *field) { return field && field != Py_None; }

static void flatten(PyObject *o) { Ref r = Ref::borrow(o).call_method(RT_STR("_flatten")); }

LinTerms linexpr_terms(PyObject *o) {
    LinExprObject *le = as_linexpr(o);
    if (pending(le->pending)) {
        // `keep` holds o alive across the Python call to `_flatten`, which may run arbitrary code.
        Ref keep = Ref::borrow(o);
        flatten(o);
        // `_flatten` may have replaced the coeffs and vars lists, so the fields are read only
        // after it returns.
        le = as_linexpr(o);  // re-read after the Python call
    }
    PyObject *c = le->coeffs, *v = le->vars;
    if (!c || !v || !PyList_Check(c) || !PyList_Check(v) || PyList_GET_SIZE(c) != PyList_GET_SIZE(v)) raise_bad_fields(o);
    // LinTerms holds borrowed list pointers. They stay valid only while o keeps those lists.
    return LinTerms{le->constant, c, v, PyList_GET_SIZE(v)};
}

QuadTerms quadexpr_terms(PyObject *o) {
    // The type is checked before `_flatten` runs. Unlike a LinExpr, a QuadExpr is always
    // flattened.
    as_quadexpr(o);
    Ref keep = Ref::borrow(o);
    flatten(o);
    QuadExprObject *qe = as_quadexpr(o);
    PyObject *c = qe->coeffs, *v1 = qe->vars1, *v2 = qe->vars2;
    // A null linexpr field is reported as None.
    if (!qe->linexpr || !is_linexpr(qe->linexpr)) raise_cannot_convert(qe->linexpr ? qe->linexpr : Py_None, LinExprType);
    if (!c || !v1 || !v2 || !PyList_Check(c) || !PyList_Check(v1) || !PyList_Check(v2) ||
        PyList_GET_SIZE(c) != PyList_GET_SIZE(v1) || PyList_GET_SIZE(c) != PyList_GET_SIZE(v2))
        raise_bad_fields(o);
    return QuadTerms{qe->linexpr, c, v1, v2, PyList_GET_SIZE(c)};
}

PyTypeObject *var_type() {
    PyObject *v = globals.get(RT_STR("Var"));  // borrowed: a caller that runs Python code holds it
    // Returns nullptr when the module-level "Var" is not a type.
    return PyType_Check(v) ? reinterpret_cast<PyTypeObject *>(v) : nullptr;
}

Ref new_linexpr() {
    Ref le = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(LinExprType)));
    as_linexpr(le.get());  // a type whose constructor returns something else is refused
    return le;
}

void set_linexpr_terms(PyObject *o, Ref coeffs, Ref vars) {
    LinExprObject *le = as_linexpr(o);
    // Py_XSETREF stores the new list before releasing the old one. The Refs give up their
    // ownership to the fields.
    Py_XSETREF(le->coeffs, coeffs.release());
    Py_XSETREF(le->vars, vars.release());
}

Ref new_linexpr(double constant, Ref coeffs, Ref vars) {
    Ref le = new_linexpr();
    LinExprObject *f = as_linexpr(le.get());
    f->constant = constant;
    set_linexpr_terms(le.get(), std::move(coeffs), std::move(vars));
    return le;
}

Ref copy_linexpr(PyObject *o) {
    LinTerms t = linexpr_terms(o);
    // The slices are new lists sharing the original items. The terms were flattened first by
    // linexpr_terms.
    Ref coeffs = Ref::steal(PyList_GetSlice(t.coeffs, 0, t.n));
    Ref vars = Ref::steal(PyList_GetSlice(t.vars, 0, t.n));
    return new_linexpr(t.constant, std::move(coeffs), std::move(vars));
}

Ref float_list(const char *data, Py_ssize_t stride, Py_ssize_t n) {
    Ref l = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++, data += stride) {
        double d;
        // memcpy reads a double at any alignment. With stride 16, every other double of a packed
        // float64 buffer is read.
        memcpy(&d, data, sizeof d);
        // If a float cannot be made, the Ref releases the partly filled list; its unset items are
        // NULL.
        PyList_SET_ITEM(l.get(), i, rt::check(PyFloat_FromDouble(d)));
    }
    return l;
}

}  // namespace tk
