// fusedops.h - the linear operators and sums of the full storage form in one pass: each
// result element is built once, with its term lists at their final size, into one new
// element array, instead of converting operands to full arrays, copying and scaling them.
//
// The kernels give exactly what the general road gives: the same Var objects in the same
// order, equal coefficients and constants (the same floating-point operations, -0.0
// included), the same result class. They take only operands of the exact classes (MVar, a
// full MLinExpr, a Python float or int, a float64 ndarray) whose cells are of the platform's
// exact Var/LinExpr types with plain stored fields, not holding in their own namespace a
// name the general road calls through them, and only while the module-level names the
// operators look up and the classes involved are the ones the module body made (compared
// whenever rt::TypeWatch says a class may have changed). Anything else gives an empty Ref,
// with nothing changed and no error set, and the caller takes its general road.
//
// The declarations below are the one map between the two roads: each names the bodies that
// offer the kernel and the general bodies it reproduces (members and helpers of the class
// units; the kernels layer they share is not listed), and each of those bodies points back
// here in one line. A change to either side must reach the other
// (tests/tensorkit/test_fusedops.py compares them); fusedops.cpp lists the names each general
// body calls through its operands.
#pragma once
#include "_tensorkit.h"

#include <vector>

namespace tk {

// Records the names and classes the kernels depend on, as the module body left them.
void keep_fused_originals();

// `self` is an MVar (taken only when its linear expression would be full) or a full
// MLinExpr in each of these. On the roads of fused_add, fused_rsub and fused_scale an MVar
// becomes its linear expression through MLinExpr._from_mvar and _from_mvar_full
// (mlinexpr_from.cpp), general bodies of all three (vars_of repeats the rule).

// self + other, or self - other when `subtract`; `numbers_only` restricts other to a number
// or a float64 array (the reflected sum of an MVar, where the order of terms allows nothing else).
// Offered by MVar.__add__, __radd__ and __sub__ (mvar_ops.cpp), MLinExpr.__add__ and __sub__
// (mlinexpr_add.cpp). General bodies: those, MLinExpr._add_full_mlinexpr and _add_full_ndarray
// (mlinexpr_add.cpp), and for a number the sum on a copy, _copy_full (mlinexpr_reduce.cpp) and
// _iadd_full_scalar (mlinexpr_iadd.cpp). A subtracted MVar or MLinExpr is negated on
// fused_scale's road.
rt::Ref fused_add(PyObject *self, PyObject *other, bool subtract, bool numbers_only = false);
// other - self for a number or a float64 array other. Offered by MVar.__rsub__ (mvar_ops.cpp)
// and MLinExpr.__rsub__ (mlinexpr_add.cpp). General bodies: those; self is then negated on
// fused_scale's road and summed on fused_add's.
rt::Ref fused_rsub(PyObject *self, PyObject *other);
// self * factor, or self / factor when `divide`, for a Python float or int factor. Offered by
// MVar's product by a number and MVar.__truediv__ (mvar_ops.cpp) and MLinExpr.__mul__
// (mlinexpr_mul.cpp). General bodies: those, MLinExpr.__truediv__ (the product by 1.0 / d) and
// _imul_scalar (mlinexpr_scale.cpp), which scales a copy (_copy_full, mlinexpr_reduce.cpp) or,
// in an MVar's product, its new expression.
rt::Ref fused_scale(PyObject *self, PyObject *factor, bool divide = false);
// self * array element-wise, for a float64 array. Offered by MVar's product by an array
// (mvar_ops.cpp; its general road is `_vararr * other`) and MLinExpr.__mul__ (mlinexpr_mul.cpp).
// General bodies: those and MLinExpr._mul_ndarray_numpy (mlinexpr_mul.cpp).
rt::Ref fused_mul_array(PyObject *self, PyObject *array);
// self.sum(axis): each result's term lists counted first and then filled once. Offered by
// mvar_sum (mvar_ops.cpp) and mlinexpr_sum (mlinexpr_reduce.cpp). General bodies: those,
// sum_elements and MLinExpr._flatten (mlinexpr_reduce.cpp), MLinExpr._zeros_full
// (mlinexpr_storage.cpp).
rt::Ref fused_sum(PyObject *self, PyObject *axis);

// The quadratic terms of MQuadExpr.sum: appends the quadratic lists of every cell of `src`
// to those of the element of `dst` it is summed into (`axes` as axes_list gives them), in
// the general road's order, each result's lists made once at their final size. The caller
// has flattened the elements and paused the collector. False (nothing changed) when a cell or
// the arrays are not what the kernel takes: the caller appends them itself. Offered by
// mquadexpr_sum. General bodies: it and append_quadratic_terms under reduce_into
// (mquadexpr_reduce.cpp).
bool fused_quadratic_terms_into(PyObject *src, PyObject *dst, const std::vector<int> &axes);

}  // namespace tk
