// mvar_ops.cpp - the arithmetic operators of MVar and its sum. A matrix variable holds
// variables, not expressions: every operator hands its work to an expression class (the
// linear expression of the variables, MQuadExpr for products of two matrix variables,
// MNLExpr for powers and divisions by variables), each read as a module-level name when the
// operator runs. sum() writes the term lists of new expressions directly.
#include "tensorkit/kernels/exprkernels.h"
#include "fusedops.h"
#include "runtime/gcpause.h"
#include "mlinexpr.h"
#include "mvar.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

static Ref toexpr(PyObject *self) { return Ref::borrow(self).call_method(RT_STR("_toexpr")); }
static Ref nonlinear_of(PyObject *self) { return RT_GLOBAL(g_globals, "MNLExpr").call_method(RT_STR("_from_mvar"), self); }

// The core module's scalar kinds, in the order the ladders test them.
static bool is_core_scalar_expr(PyObject *o) {
    return is_any_operand(o, {Operand::Var, Operand::LinExpr, Operand::QuadExpr, Operand::NLExpr});
}

// ---------------------------------------------------------------- + - /

// Fused twins: fused_add, fused_rsub, fused_scale, fused_compact_add (fusedops.h).
PyObject *mvar___add__(const Args &a) {
    if (Ref r = fused_compact_add(a[0], a[1])) return r.release();
    if (Ref r = fused_add(a[0], a[1], false)) return r.release();
    return PyNumber_Add(toexpr(a[0]).get(), a[1]);
}
PyObject *mvar___radd__(const Args &a) {
    if (Ref r = fused_add(a[0], a[1], false, true)) return r.release();
    return PyNumber_Add(a[1], toexpr(a[0]).get());
}
PyObject *mvar___sub__(const Args &a) {
    if (Ref r = fused_add(a[0], a[1], true)) return r.release();
    return PyNumber_Subtract(toexpr(a[0]).get(), a[1]);
}
PyObject *mvar___rsub__(const Args &a) {
    if (Ref r = fused_rsub(a[0], a[1])) return r.release();
    return PyNumber_Subtract(a[1], toexpr(a[0]).get());
}
PyObject *mvar___truediv__(const Args &a) {
    if (Ref r = fused_scale(a[0], a[1], true)) return r.release();
    return PyNumber_TrueDivide(toexpr(a[0]).get(), a[1]);
}

// ---------------------------------------------------------------- *

// x * other (or other * x when `reflected`); the operands are written in that order.
// Fused twins: fused_mul_array, fused_scale, fused_compact_scale (fusedops.h).
static PyObject *product(PyObject *self, PyObject *other, bool reflected) {
    rt::import_numpy();
    if (is_operand(other, Operand::MVar)) {
        Ref f = RT_GLOBAL(g_globals, "MQuadExpr").attr(RT_STR("_from_mvar_times_mvar"));
        return (reflected ? f(other, self) : f(self, other)).release();
    }
    if (rt::is_ndarray(other)) {
        Ref mine = Ref::borrow(self).attr(RT_STR("shape")), theirs = Ref::borrow(other).attr(RT_STR("shape"));
        Ref shape = RT_GLOBAL(g_globals, "_broadcast_shapes")(reflected ? theirs : mine, reflected ? mine : theirs);
        Ref MLinExpr = RT_GLOBAL(g_globals, "MLinExpr");
        if (MLinExpr.call_method(RT_STR("_allows_compact"), shape).truth()) {
            Ref expr = toexpr(self);
            return reflected ? PyNumber_Multiply(other, expr.get()) : PyNumber_Multiply(expr.get(), other);
        }
        // A result that cannot be compact is built straight from NumPy's element-wise product.
        if (Ref r = fused_mul_array(self, other)) return r.release();
        Ref vararr = Ref::borrow(self).attr(RT_STR("_vararr"));
        Ref arr;
        {
            rt::GcPause pause;  // one new expression per element
            arr = Ref::steal(reflected ? PyNumber_Multiply(other, vararr.get()) : PyNumber_Multiply(vararr.get(), other));
        }
        return MLinExpr(arr).release();
    }
    if (isscalar(other)) {
        if (Ref r = fused_scale(self, other)) return r.release();
        if (Ref r = fused_compact_scale(self, other)) return r.release();
        Ref ret = toexpr(self);
        return PyNumber_InPlaceMultiply(ret.get(), other);
    }
    Ref expr = toexpr(self);
    return reflected ? PyNumber_Multiply(other, expr.get()) : PyNumber_Multiply(expr.get(), other);
}

PyObject *mvar___mul__(const Args &a) { return product(a[0], a[1], false); }
PyObject *mvar___rmul__(const Args &a) { return product(a[0], a[1], true); }

// Fused twin: fused_compact_scale (fusedops.h).
PyObject *mvar___neg__(const Args &a) {
    Ref minus_one = rt::from(-1L);
    // What self * -1 gives through the class's own __mul__.
    if (Ref r = fused_compact_scale(a[0], minus_one.get())) return r.release();
    return PyNumber_Multiply(a[0], minus_one.get());
}

PyObject *mvar___pos__(const Args &a) { return Ref::borrow(a[0]).release(); }

// ---------------------------------------------------------------- ** and reflected /

static bool equals_two(PyObject *o) {
    Ref two = rt::from(2.0);
    return rt::check(PyObject_RichCompareBool(o, two.get(), Py_EQ)) != 0;
}

static PyObject *nonlinear_power(PyObject *self, PyObject *other) {
    return PyNumber_Power(nonlinear_of(self).get(), other, Py_None);
}

PyObject *mvar___pow__(const Args &a) {
    rt::import_numpy();
    PyObject *self = a[0], *other = a[1];
    if (rt::is_ndarray(other)) {
        Ref o = Ref::borrow(other);
        if (equals_one(o.attr(RT_STR("size")).get()) && equals_two(o.call_method(RT_STR("item")).get())) {
            Ref shape = RT_GLOBAL(g_globals, "_broadcast_shapes")(Ref::borrow(self).attr(RT_STR("shape")), o.attr(RT_STR("shape")));
            Ref base = Ref::borrow(self).call_method(RT_STR("reshape"), shape);
            return PyNumber_Multiply(base.get(), base.get());
        }
        return nonlinear_power(self, other);
    }
    if (isscalar(other)) return equals_two(other) ? PyNumber_Multiply(self, self) : nonlinear_power(self, other);
    if (is_core_scalar_expr(other) || is_any_operand(other, {Operand::MVar, Operand::MLinExpr, Operand::MQuadExpr}))
        return nonlinear_power(self, other);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mvar___rpow__(const Args &a) {
    rt::import_numpy();
    PyObject *other = a[1];
    if (is_core_scalar_expr(other) || rt::is_ndarray(other) || isscalar(other)) {
        Ref exponent = nonlinear_of(a[0]);
        return PyNumber_Power(other, exponent.get(), Py_None);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mvar___rtruediv__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    PyObject *other = a[1];
    if (isscalar(other) || rt::is_ndarray(other) || is_core_scalar_expr(other)) {
        Ref denominator = nonlinear_of(a[0]);
        return PyNumber_TrueDivide(other, denominator.get());
    }
    if (issparse(other)) {
        Ref denominator = nonlinear_of(a[0]);
        return PyNumber_TrueDivide(dense(other).get(), denominator.get());
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// ---------------------------------------------------------------- @

[[noreturn]] static void raise_no_dimensions() {
    rt::raise_new(PyExc_ValueError, rt::from("Input operand does not have enough dimensions"));
}

PyObject *mvar___matmul__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    PyObject *self = a[0], *other = a[1];
    if (rt::is_ndarray(other) || issparse(other)) {
        Ref f = RT_GLOBAL(g_globals, "MLinExpr").attr(RT_STR("_from_matmul_left"));
        return f.call_kw(RT_KWNAMES("x", "A"), self, other).release();
    }
    if (is_operand(other, Operand::MVar)) return PyNumber_MatrixMultiply(toexpr(self).get(), other);
    if (isscalar(other)) raise_no_dimensions();
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mvar___rmatmul__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    PyObject *self = a[0], *other = a[1];
    if (rt::is_ndarray(other) || issparse(other)) {
        Ref f = RT_GLOBAL(g_globals, "MLinExpr").attr(RT_STR("_from_matmul_right"));
        return f.call_kw(RT_KWNAMES("A", "x"), other, self).release();
    }
    if (isscalar(other)) raise_no_dimensions();
    Py_RETURN_NOTIMPLEMENTED;
}

// ---------------------------------------------------------------- sum

// Fused twin: fused_sum (fusedops.h).
PyObject *mvar_sum(const Args &a) {
    rt::import_numpy();
    if (Ref r = fused_sum(a[0], a[1])) return r.release();
    Ref vararr = Ref::borrow(a[0]).attr(RT_STR("_vararr"));
    // Each variable of a summed line becomes the term 1.0 * variable of its result element.
    Ref one = rt::from(1.0);
    auto append_variable = [&](PyObject *target, PyObject *var) { append_linexpr_term(target, one.get(), var); };
    return sum_elements(vararr.get(), a[1], [] {}, append_variable).release();
}

}  // namespace tk
