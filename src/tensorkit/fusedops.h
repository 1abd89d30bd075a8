// fusedops.h - the linear operators and sums of the full storage form in one pass: each
// result element is built once, with its term lists at their final size, into one new
// element array, instead of converting operands to full arrays, copying and scaling them;
// and the compact form's operators on one- and zero-dimensional matrix variables in one step
// (fusedcompact.cpp, at the end), with the constructions of compact results that stand for
// their classes' constructors.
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
// The map between the two roads: the bodies that offer each kernel and the general bodies it
// reproduces (members and helpers of the class units; the kernels layer they share is not
// listed). Each of those bodies points back here in one line; a change to either side must
// reach the other (tests/tensorkit/test_fusedops.py and test_fusedcompact.py compare them).
// fusedops.cpp lists the names each general body calls through its operands.
//
// | kernel | offered by | general bodies reproduced |
// |---|---|---|
// | fused_add | MVar.__add__, __radd__, __sub__ (mvar_ops); MLinExpr.__add__, __sub__ (mlinexpr_add) | those; MLinExpr._add_full_mlinexpr, _add_full_ndarray (mlinexpr_add); for a number, the sum on a copy: _copy_full (mlinexpr_reduce), _iadd_full_scalar (mlinexpr_iadd); a subtracted operand on fused_scale's road |
// | fused_rsub | MVar.__rsub__ (mvar_ops); MLinExpr.__rsub__ (mlinexpr_add) | those; self on fused_scale's road, then fused_add's |
// | fused_scale | MVar's product by a number, MVar.__truediv__ (mvar_ops); MLinExpr.__mul__ (mlinexpr_mul) | those; MLinExpr.__truediv__ (the product by 1.0 / d), _imul_scalar (mlinexpr_scale) on a copy (_copy_full, mlinexpr_reduce) or an MVar's new expression |
// | fused_mul_array | MVar's product by an array (mvar_ops; its general road is `_vararr * other`); MLinExpr.__mul__ (mlinexpr_mul) | those; MLinExpr._mul_ndarray_numpy (mlinexpr_mul) |
// | fused_sum | mvar_sum (mvar_ops); mlinexpr_sum (mlinexpr_reduce) | those; sum_elements, MLinExpr._flatten (mlinexpr_reduce); MLinExpr._zeros_full (mlinexpr_storage) |
// | fused_quadratic_terms_into | mquadexpr_sum | it; append_quadratic_terms under reduce_into (mquadexpr_reduce) |
// | fused_compact_linear | MVar._toexpr (mvar); MLinExpr._from_mvar (mlinexpr_from) | those; _from_mvar_compact, compact_affine (mlinexpr_from); MLinExpr.__init__ (mlinexpr_storage); MVar.__init__, MVar.copy (mvar) |
// | fused_compact_scale | MVar's product by a number, MVar.__neg__ (mvar_ops) | those; MLinExpr.__imul__, _imul_compact_scalar (mlinexpr_scale); on fused_compact_linear's road |
// | fused_compact_add | MVar.__add__ (mvar_ops) | it; MLinExpr.__add__, _add_compact_mlinexpr, _add_compact_mlinexpr_compact (mlinexpr_add); hstack_part_matrices, MLinExpr.__init__ (mlinexpr_storage); MVar.__init__ (mvar); each operand on fused_compact_linear's road |
// | mvar_of | MLinExpr._add_compact_mlinexpr_compact (mlinexpr_add), _concat_matmulparts (mlinexpr_storage), MQuadExpr._concat_quadparts, merged_compact_quad (mquadexpr_storage) | MVar.__init__ (mvar) |
// | new_compact (mlinexpr.h) | the members that make a compact MLinExpr through it | MLinExpr.__init__ (mlinexpr_storage) |
// | merged_compact_quad (mquadexpr.h) | MQuadExpr._add_compact_mquadexpr (mquadexpr_add) | MQuadExpr.__init__, _concat_quadparts, _add_quadpart (mquadexpr_storage); on mvar_of's road |
//
// An MVar `self` of fused_add, fused_rsub and fused_scale (taken only when its linear
// expression would be full) becomes that expression through MLinExpr._from_mvar and
// _from_mvar_full (mlinexpr_from.cpp), general bodies of all three (vars_of repeats the rule).
#pragma once
#include "_tensorkit.h"

#include <vector>

namespace tk {

// Records the names and classes the kernels depend on, as the module body left them.
void keep_fused_originals();

// `self` is an MVar (taken only when its linear expression would be full) or a full MLinExpr
// in each of these.

// self + other, or self - other when `subtract`; `numbers_only` restricts other to a number
// or a float64 array (the reflected sum of an MVar, where the order of terms allows nothing else).
rt::Ref fused_add(PyObject *self, PyObject *other, bool subtract, bool numbers_only = false);
// other - self for a number or a float64 array other.
rt::Ref fused_rsub(PyObject *self, PyObject *other);
// self * factor, or self / factor when `divide`, for a Python float or int factor.
rt::Ref fused_scale(PyObject *self, PyObject *factor, bool divide = false);
// self * array element-wise, for a float64 array.
rt::Ref fused_mul_array(PyObject *self, PyObject *array);
// self.sum(axis): each result's term lists counted first and then filled once.
rt::Ref fused_sum(PyObject *self, PyObject *axis);

// The quadratic terms of MQuadExpr.sum: appends the quadratic lists of every cell of `src`
// to those of the element of `dst` it is summed into (`axes` as axes_list gives them), in
// the general road's order, each result's lists made once at their final size. The caller
// has flattened the elements and paused the collector. False (nothing changed) when a cell or
// the arrays are not what the kernel takes: the caller appends them itself.
bool fused_quadratic_terms_into(PyObject *src, PyObject *dst, const std::vector<int> &axes);

// ---------------------------------------------------------------- compact form
//
// The same for the compact form of one- and zero-dimensional matrix variables
// (fusedcompact.cpp): the result is built at once, without the intermediate expressions of the
// general road, and holds what that road's result holds (the same parts, classes, instance
// attributes, element types, values and variable arrays). Taken for exact MVar operands of
// n > 0 variables whose `_vararr` is an exact, writeable array of objects of one or no
// dimension (n = 1), while MLinExpr keeps the compact form, the module's `_matmul_shape` is its
// own and under the fused road's conditions (one without a dimension not holding `copy` in its
// own namespace: its general road copies it); anything else gives an empty Ref.

// MLinExpr._from_mvar(x): the CSR identity as the part's matrix, x's variables as a flat MVar
// (a view of `_vararr`), a zero constant of x's shape.
rt::Ref fused_compact_linear(PyObject *x);
// x * factor for a Python float or int or a NumPy float64 factor: the identity's values and
// the constant multiplied by it.
rt::Ref fused_compact_scale(PyObject *x, PyObject *factor);
// x + y for two such MVars of one length (or of one element each, either without a
// dimension): one part, the identities side by side over both variable arrays joined, and a
// zero constant of the sum's shape.
rt::Ref fused_compact_add(PyObject *x, PyObject *y);

// MVar(arr) as the module-level name makes it: natively for a writeable exact array of
// objects while the road is open (the name and the class the module body's own), else by
// calling the name. Used where members join the variable arrays of parts:
// MLinExpr._add_compact_mlinexpr_compact (mlinexpr_add.cpp), _concat_matmulparts
// (mlinexpr_storage.cpp) and MQuadExpr._concat_quadparts (mquadexpr_storage.cpp).
rt::Ref mvar_of(const rt::Ref &arr);
// The variables of an MVar of the module body's class as the compact parts hold them: its
// `_vararr` as the instance stores it, an exact one-dimensional array of `length` cells; an
// empty Ref (nothing raised) for anything else.
rt::Ref flat_vararr(PyObject *mvar, Py_ssize_t length);

// What fusedcompact.cpp takes from fusedops.cpp: whether the road is open, the exact classes
// as the module body made them, the instance-namespace tests of an MVar's general road, and
// the numbers the kernels take.
bool fused_road_open();
bool is_original_mvar(PyObject *o);
bool holds_own_toexpr(PyObject *mvar);
bool holds_own_copy(PyObject *mvar);
bool fused_number(PyObject *o, double &v);

}  // namespace tk
