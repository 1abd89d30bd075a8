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
// Each kernel names the general bodies it reproduces, and each of those bodies names its
// twin here: a change to one must reach the other (tests/tensorkit/test_fusedops.py
// compares them).
#pragma once
#include "_tensorkit.h"

#include <vector>

namespace tk {

// Records the names and classes the kernels depend on, as the module body left them.
void keep_fused_originals();

// `self` is an MVar (taken only when its linear expression would be full) or a full
// MLinExpr in each of these.
// self + other, or self - other when `subtract`; `numbers_only` restricts other to a number
// or a float64 array (the reflected sum of an MVar, where the order of terms allows nothing else).
// Twin of MVar.__add__/__radd__/__sub__ (mvar_ops.cpp), MLinExpr.__add__ and __sub__ with
// _add_full_mlinexpr, _add_full_ndarray, the sum on a copy and _iadd_full_scalar
// (mlinexpr_add.cpp, mlinexpr_iadd.cpp), MLinExpr._from_mvar_full (mlinexpr_from.cpp).
rt::Ref fused_add(PyObject *self, PyObject *other, bool subtract, bool numbers_only = false);
// other - self for a number or a float64 array other. Twin of MVar.__rsub__ and
// MLinExpr.__rsub__ (the negation, then the sum as above).
rt::Ref fused_rsub(PyObject *self, PyObject *other);
// self * factor, or self / factor when `divide`, for a Python float or int factor. Twin of
// the product by a number of MVar (mvar_ops.cpp) and MLinExpr.__mul__ (mlinexpr_mul.cpp):
// a copy (MLinExpr._copy_full) scaled by MLinExpr._imul_scalar (mlinexpr_scale.cpp).
rt::Ref fused_scale(PyObject *self, PyObject *factor, bool divide = false);
// self * array element-wise, for a float64 array. Twin of the product by an array of MVar
// (`_vararr * other`, mvar_ops.cpp) and of MLinExpr._mul_ndarray_numpy (mlinexpr_mul.cpp).
rt::Ref fused_mul_array(PyObject *self, PyObject *array);
// self.sum(axis): each result's term lists counted first and then filled once. Twin of
// mvar_sum (mvar_ops.cpp), mlinexpr_sum and sum_elements (mlinexpr_reduce.cpp).
rt::Ref fused_sum(PyObject *self, PyObject *axis);

// The quadratic terms of MQuadExpr.sum: appends the quadratic lists of every cell of `src`
// to those of the element of `dst` it is summed into (`axes` as axes_list gives them), in
// the general road's order, each result's lists made once at their final size. The caller
// has flattened the elements and paused the collector. False (nothing changed) when a cell or
// the arrays are not what the kernel takes: the caller appends them itself. Twin of
// append_quadratic_terms under reduce_into (mquadexpr_reduce.cpp).
bool fused_quadratic_terms_into(PyObject *src, PyObject *dst, const std::vector<int> &axes);

}  // namespace tk
