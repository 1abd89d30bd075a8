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

// ---------------------------------------------------------------- compact form
//
// The same for the compact form of one-dimensional matrix variables (fusedcompact.cpp): the
// result is built at once, without the intermediate expressions of the general road, and
// holds what that road's result holds (the same parts, classes, element types, values and
// variable arrays). Taken for exact MVar operands of n > 0 variables whose `_vararr` is an
// exact, writeable one-dimensional array of objects, while MLinExpr keeps the compact form
// and under the fused road's conditions; anything else gives an empty Ref.

// MLinExpr._from_mvar(x): the CSR identity as the part's matrix, x's variables as a flat MVar
// (a view of `_vararr`), a zero constant. Twin of MVar._toexpr (mvar.cpp), MLinExpr._from_mvar,
// _from_mvar_compact and _from_compact_affine_expr (mlinexpr_from.cpp) and __init__
// (mlinexpr_storage.cpp).
rt::Ref fused_compact_linear(PyObject *x);
// x * factor for a Python float or int or a NumPy float64 factor: the identity's values and
// the constant multiplied by it. Twin of the product by a number of MVar (mvar_ops.cpp) on
// its compact road: MLinExpr.__imul__ and _imul_compact_scalar (mlinexpr_scale.cpp) on the
// linear expression above.
rt::Ref fused_compact_scale(PyObject *x, PyObject *factor);
// x + y for two such MVars of one length: one part, the identities side by side over both
// variable arrays joined, and a zero constant. Twin of MVar.__add__ (mvar_ops.cpp) on its
// compact road: MLinExpr.__add__, _add_compact_mlinexpr and _add_compact_mlinexpr_compact
// (mlinexpr_add.cpp) on the linear expressions above.
rt::Ref fused_compact_add(PyObject *x, PyObject *y);

// What fusedcompact.cpp takes from fusedops.cpp: whether the road is open, the exact classes
// as the module body made them, the instance-namespace test of an MVar's general road, and
// the numbers the kernels take.
bool fused_road_open();
bool is_original_mvar(PyObject *o);
bool is_original_mlinexpr(PyObject *o);
bool holds_own_toexpr(PyObject *mvar);
bool fused_number(PyObject *o, double &v);

}  // namespace tk
