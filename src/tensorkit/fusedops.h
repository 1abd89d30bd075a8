// fusedops.h - the linear operators and sums of the full storage form in one pass: each
// result element is built once, with its term lists at their final size, into one new
// element array, instead of converting operands to full arrays, copying and scaling them.
//
// The kernels give exactly what the general road gives: the same Var objects in the same
// order, equal coefficients and constants (the same floating-point operations, -0.0
// included), the same result class. They take only operands of the exact classes (MVar, a
// full MLinExpr, a Python float or int, a float64 ndarray) whose cells are of the platform's
// exact Var/LinExpr types with plain stored fields, and only while the module-level names
// the operators look up and the classes involved are the ones the module body made (types
// unchanged since, by their version tags). Anything else gives an empty Ref, with nothing
// changed and no error set, and the caller takes its general road.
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

}  // namespace tk
