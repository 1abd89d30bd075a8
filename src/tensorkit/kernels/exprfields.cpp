// exprfields.cpp - checked LinExpr/QuadExpr field access and native LinExpr creation.
#include "tensorkit/kernels/exprfields.h"
#include "tensorkit/kernels/pyops.h"

#include <initializer_list>
#include <utility>

using rt::Ref;

namespace tk {

void raise_cannot_convert(PyObject *o, const char *to) {
    rt::raisef(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, to);
}

[[noreturn]] static void raise_cannot_convert(PyObject *o, PyTypeObject *to) { raise_cannot_convert(o, to->tp_name); }

// The type test comes before the cast, so the LinExpr layout is read only when is_operand has
// accepted the object.
LinExprObject *as_linexpr(PyObject *o) {
    if (!is_operand(o, Operand::LinExpr)) raise_cannot_convert(o, LinExprType);
    return reinterpret_cast<LinExprObject *>(o);
}

QuadExprObject *as_quadexpr(PyObject *o) {
    if (!is_operand(o, Operand::QuadExpr)) raise_cannot_convert(o, QuadExprType);
    return reinterpret_cast<QuadExprObject *>(o);
}

// PyObject_TypeCheck also accepts subclasses of `type`, so a subclass instance passes this test.
void expect_type(PyObject *o, PyTypeObject *type) {
    if (!PyObject_TypeCheck(o, type)) raise_cannot_convert(o, type);
}

// One message covers every failing case: a field that is missing, a field that is not a list, or
// lists whose lengths differ.
[[noreturn]] static void raise_bad_fields(PyObject *o) {
    rt::raisef(PyExc_TypeError, "the term fields of this %.200s are not lists of equal length", Py_TYPE(o)->tp_name);
}

// A null field counts the same as None: nothing is queued.
static bool pending(PyObject *field) { return field && field != Py_None; }

// The null tests come first, so a cleared field fails the test before any list macro reads it.
static bool lists_of_equal_length(PyObject *c, PyObject *v) {
    return c && v && PyList_Check(c) && PyList_Check(v) && PyList_GET_SIZE(c) == PyList_GET_SIZE(v);
}

// Only the change `_flatten()` makes to the element is wanted; its returned value is released at
// once.
static void flatten(PyObject *o) { Ref r = Ref::borrow(o).call_method(RT_STR("_flatten")); }

// An expression with nothing queued, such as 2 + 3*x, gives constant 2.0, n 1, and the element's
// own two one-item lists rather than copies.
LinTerms linexpr_terms(PyObject *o) {
    LinExprObject *le = as_linexpr(o);
    if (pending(le->pending)) {
        // Held across `_flatten()`, so that Python code cannot drop the last reference to o while
        // it runs.
        Ref keep = Ref::borrow(o);
        flatten(o);
        le = as_linexpr(o);  // re-read after the Python call
    }
    // These fields are read only after flattening, because `_flatten()` may have put new list
    // objects in them.
    PyObject *c = le->coeffs, *v = le->vars;
    if (!lists_of_equal_length(c, v)) raise_bad_fields(o);
    return LinTerms{le->constant, c, v, PyList_GET_SIZE(v)};
}

static bool quad_lists(QuadExprObject *qe) {
    return lists_of_equal_length(qe->coeffs, qe->vars1) && lists_of_equal_length(qe->coeffs, qe->vars2);
}

// Here `_flatten()` is always called, unlike in linexpr_terms, because the QuadExpr's queued field
// is never read in this file.
QuadTerms quadexpr_terms(PyObject *o) {
    // The type is tested before any Python method is called on the object.
    as_quadexpr(o);
    Ref keep = Ref::borrow(o);
    flatten(o);
    QuadExprObject *qe = as_quadexpr(o);
    PyObject *c = qe->coeffs, *v1 = qe->vars1, *v2 = qe->vars2;
    // A missing linear part is reported as a conversion from None.
    if (!qe->linexpr || !is_operand(qe->linexpr, Operand::LinExpr))
        raise_cannot_convert(qe->linexpr ? qe->linexpr : Py_None, LinExprType);
    if (!quad_lists(qe)) raise_bad_fields(o);
    return QuadTerms{qe->linexpr, c, v1, v2, PyList_GET_SIZE(c)};
}

// The name is looked up on each call, so a rebinding of the module's `Var` is seen.
Ref var_type() {
    Ref v = RT_GLOBAL(g_globals, "Var");
    return PyType_Check(v.get()) ? v : Ref();
}

Ref new_linexpr() {
    // Calling the type object, as `LinExpr()` does in Python, lets the core's own initializer set
    // every field.
    Ref le = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(LinExprType)));
    as_linexpr(le.get());  // a type whose constructor returns something else is refused
    return le;
}

// Py_XSETREF stores the new list before it releases the old one, so the field never points at a
// freed list while that release runs Python code.
void set_linexpr_terms(PyObject *o, Ref coeffs, Ref vars) {
    LinExprObject *le = as_linexpr(o);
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
    as_linexpr(o);
    // Calls the type with o as its only argument, the same as LinExpr(o).
    return Ref::borrow(reinterpret_cast<PyObject *>(LinExprType))(o);
}

// One item appended to each term list, all or none: a failed append takes back the ones made
// before it, so the lists keep their equal lengths.
static void append_terms(std::initializer_list<std::pair<PyObject *, PyObject *>> appends) {
    // On the first append that fails, each earlier list loses its last item. For example, with two
    // lists of length 3, a failed append to vars takes coeffs back from 4 to 3.
    for (auto failed = appends.begin(); failed != appends.end(); ++failed) {
        if (PyList_Append(failed->first, failed->second) == 0) continue;
        // Keeps the append's exception while the slice deletions run, then raises it.
        rt::ErrorGuard keep;
        for (auto done = appends.begin(); done != failed; ++done) {
            Py_ssize_t n = PyList_GET_SIZE(done->first);
            // Deleting the slice [n-1, n) removes only the item this call appended.
            PyList_SetSlice(done->first, n - 1, n, nullptr);
        }
        rt::raise();
    }
}

void append_linexpr_term(PyObject *o, PyObject *coeff, PyObject *var) {
    LinExprObject *le = as_linexpr(o);
    // The lengths are checked before anything is appended, so a rollback leads back to lists of
    // equal length.
    if (!lists_of_equal_length(le->coeffs, le->vars)) raise_bad_fields(o);
    append_terms({{le->coeffs, coeff}, {le->vars, var}});
}

Ref new_quadexpr() {
    Ref qe = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(QuadExprType)));
    as_quadexpr(qe.get());
    return qe;
}

void set_quadexpr_terms(PyObject *o, Ref coeffs, Ref vars1, Ref vars2) {
    QuadExprObject *qe = as_quadexpr(o);
    // The old lists are released only once all three fields hold the new ones.
    Ref old_coeffs = Ref::steal_or_null(qe->coeffs), old_vars1 = Ref::steal_or_null(qe->vars1),
        old_vars2 = Ref::steal_or_null(qe->vars2);
    qe->coeffs = coeffs.release();
    qe->vars1 = vars1.release();
    qe->vars2 = vars2.release();
}

void append_quadexpr_term(PyObject *o, PyObject *coeff, PyObject *var1, PyObject *var2) {
    QuadExprObject *qe = as_quadexpr(o);
    if (!quad_lists(qe)) raise_bad_fields(o);
    append_terms({{qe->coeffs, coeff}, {qe->vars1, var1}, {qe->vars2, var2}});
}

void add_linexpr_into(PyObject *t, PyObject *o) {
    LinExprObject *target = as_linexpr(t), *operand = as_linexpr(o);
    // While o has queued additions, its stored lists are not its whole value, so the core's add()
    // does the work.
    if (pending(operand->pending)) {
        Ref r = Ref::borrow(t).call_method(RT_STR("add"), o);
        return;
    }
    if (!lists_of_equal_length(operand->coeffs, operand->vars)) raise_bad_fields(o);
    if (!lists_of_equal_length(target->coeffs, target->vars)) raise_bad_fields(t);
    // Held: when t is o, extending a list by itself reads the source while it grows.
    Ref coeffs = Ref::borrow(operand->coeffs), vars = Ref::borrow(operand->vars);
    Ref tc = Ref::borrow(target->coeffs), tv = Ref::borrow(target->vars);
    // n is the target's length before it grows. With 2 target terms and 3 operand terms, both
    // lists reach 5; if the vars extension fails, coeffs is cut back from index 2.
    Py_ssize_t n = PyList_GET_SIZE(tc.get());
    rt::check(PyList_SetSlice(tc.get(), n, n, coeffs.get()));
    if (PyList_SetSlice(tv.get(), n, n, vars.get()) < 0) {
        rt::ErrorGuard keep;  // the coefficient list goes back to its terms
        PyList_SetSlice(tc.get(), n, PyList_GET_SIZE(tc.get()), nullptr);
        rt::raise();
    }
    target->constant += operand->constant;  // only once both lists have grown
}

// Nothing is flattened here: the fourth field is returned as it is stored, and as None when it is
// null.
RawLinExpr read_raw_linexpr(PyObject *o) {
    LinExprObject *le = as_linexpr(o);
    if (!lists_of_equal_length(le->coeffs, le->vars)) raise_bad_fields(o);
    return RawLinExpr{le->constant, Ref::borrow(le->coeffs), Ref::borrow(le->vars),
                      Ref::borrow(le->pending ? le->pending : Py_None)};
}

void assign_linexpr(PyObject *target, double constant, PyObject *coeffs, PyObject *vars, PyObject *pending) {
    // Both copies are made before any field of the target changes.
    Ref c = Ref::steal(PyList_GetSlice(coeffs, 0, PY_SSIZE_T_MAX));
    Ref v = Ref::steal(PyList_GetSlice(vars, 0, PY_SSIZE_T_MAX));
    LinExprObject *le = as_linexpr(target);
    // Every field is written before the old values go: releasing them may run Python code.
    Ref old_vars = Ref::steal_or_null(le->vars), old_coeffs = Ref::steal_or_null(le->coeffs);
    Ref old_pending = Ref::steal_or_null(le->pending);
    le->constant = constant;
    le->vars = v.release();
    le->coeffs = c.release();
    le->pending = Py_NewRef(pending);
}

Ref take_linear_part(PyObject *qe, Ref replacement) {
    // Both objects pass their type tests before q's field changes, so a refused argument leaves qe
    // as it was.
    as_linexpr(replacement.get());
    QuadExprObject *q = as_quadexpr(qe);
    if (!q->linexpr || !is_operand(q->linexpr, Operand::LinExpr))
        raise_cannot_convert(q->linexpr ? q->linexpr : Py_None, LinExprType);
    Ref part = Ref::steal(q->linexpr);  // the field's reference moves to the caller
    q->linexpr = replacement.release();
    return part;
}

// Element i is read from data + i*stride, and memcpy allows unaligned bytes. For example, stride
// 16 with n 3 reads offsets 0, 16 and 32.
Ref float_list(const char *data, Py_ssize_t stride, Py_ssize_t n) {
    Ref l = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++, data += stride) {
        double d;
        memcpy(&d, data, sizeof d);
        PyList_SET_ITEM(l.get(), i, rt::check(PyFloat_FromDouble(d)));
    }
    return l;
}

}  // namespace tk
