// exprfields.h - checked access to the stored fields of the core module's LinExpr and
// QuadExpr (layouts in interfaces/exprlayout.h), and native creation of LinExpr objects.
// Shared by every expression class; knows nothing of the matrix classes themselves.
//
// The pending-addition rule, written down once: a LinExpr's constant and two term lists
// hold its whole value only while its fourth field is None. The core module may queue
// additions there (its add()), and then only the element's `_flatten()` folds them into
// the stored fields. Readers go through linexpr_terms(), which flattens first; writers
// that build new expressions never queue anything. A QuadExpr's quadratic lists follow
// the same rule through its `_flatten()`; its fifth field is never read or written here, so
// a writer that replaces the quadratic lists of an existing QuadExpr reads it through
// quadexpr_terms() first (its pending additions are then merged, not left to join the new
// lists later).
//
// Every raw access is preceded by a real type test: an object that is not of the core
// type raises TypeError "Cannot convert <type> to <type>", and term fields that are not
// lists (a cycle broken by the collector leaves None) raise TypeError too.
#pragma once
#include "tensorkit/_tensorkit.h"

namespace tk {

// The object as a LinExpr / QuadExpr layout, or TypeError "Cannot convert %.200s to %.200s".
LinExprObject *as_linexpr(PyObject *o);
QuadExprObject *as_quadexpr(PyObject *o);
// The same test against any type (the element type of a kernel shared by both classes).
void expect_type(PyObject *o, PyTypeObject *type);
// The TypeError of these tests, "Cannot convert <o's type> to <to>", for element kinds that
// are tested otherwise (a class bound by name).
[[noreturn]] void raise_cannot_convert(PyObject *o, const char *to);

// The complete value of a LinExpr: pending additions flattened, both term fields lists of
// equal length. The pointers are borrowed from the element, which the caller keeps alive
// (flattening runs Python code), and are valid until Python code runs again.
struct LinTerms {
    double constant;
    PyObject *coeffs;  // list
    PyObject *vars;    // list
    Py_ssize_t n;      // number of terms
};
LinTerms linexpr_terms(PyObject *o);

// The quadratic lists of a QuadExpr after its `_flatten()`, with equal lengths checked;
// `linexpr` is its linear part, checked to be a LinExpr.
struct QuadTerms {
    PyObject *linexpr;
    PyObject *coeffs, *vars1, *vars2;  // lists
    Py_ssize_t n;
};
QuadTerms quadexpr_terms(PyObject *o);

// The variable class of the core module (the module-level name `Var`, read now, owned: the
// element loops that test against it may run Python code); null when that name is no longer
// a class, so callers take their general path.
rt::Ref var_type();
inline bool is_var(const rt::Ref &var, PyObject *o) {
    return var && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(var.get()));
}

// A new LinExpr() of the core type (constant 0.0, no terms, lists of its own).
rt::Ref new_linexpr();
// A new LinExpr whose term lists are `coeffs` and `vars` (new lists the caller made for it).
rt::Ref new_linexpr(double constant, rt::Ref coeffs, rt::Ref vars);
// Replaces both term lists of an existing LinExpr (after the type test); its fourth field
// must be None, as in a new expression.
void set_linexpr_terms(PyObject *le, rt::Ref coeffs, rt::Ref vars);
// Appends the term coeff * var to both stored lists (type and lists checked first; a failed
// second append takes the first back).
void append_linexpr_term(PyObject *le, PyObject *coeff, PyObject *var);
// LinExpr(o) for a LinExpr o (after the type test): the core's copy construction, the same
// constant and terms in lists of its own.
rt::Ref copy_linexpr(PyObject *o);

// A new QuadExpr() of the core type (empty linear part, three lists of its own).
rt::Ref new_quadexpr();
// Replaces the three quadratic term lists of a QuadExpr (after the type test) by new lists
// of equal length that the caller made for it; its linear part and fifth field stay.
void set_quadexpr_terms(PyObject *qe, rt::Ref coeffs, rt::Ref vars1, rt::Ref vars2);
// Appends the term coeff * var1 * var2 to the three stored lists (type and lists checked
// before the first append; a failed append takes the earlier ones back).
void append_quadexpr_term(PyObject *qe, PyObject *coeff, PyObject *var1, PyObject *var2);
// Takes the linear part out of a QuadExpr: returns the LinExpr held in its linear-part
// field (the object itself) and stores `replacement` (a LinExpr) there instead.
rt::Ref take_linear_part(PyObject *qe, rt::Ref replacement);

// t += o in place: when o's fourth field is None, t's constant grows by o's and t's term
// lists are extended by o's (the same list objects stay in t); otherwise the core's
// `t.add(o)`. Only o's fourth field is read, never t's. t and o may be one object: the
// expression then doubles.
void add_linexpr_into(PyObject *t, PyObject *o);

// The raw stored fields of a LinExpr, unflattened: its constant, both term lists (checked
// to be lists of equal length) and its fourth field. Held, so they outlive Python code.
struct RawLinExpr {
    double constant;
    rt::Ref coeffs, vars, pending;
};
RawLinExpr read_raw_linexpr(PyObject *o);

// Rewrites every stored field of `target`: the constant, new lists copied from `coeffs`
// and `vars`, and `pending` as its fourth field (None for a plain expression). The caller
// holds `target`: releasing its old fields may run Python code.
void assign_linexpr(PyObject *target, double constant, PyObject *coeffs, PyObject *vars, PyObject *pending);

// A new list of n floats read from `data` with a byte stride.
rt::Ref float_list(const char *data, Py_ssize_t stride, Py_ssize_t n);

}  // namespace tk
