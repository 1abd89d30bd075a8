// mlinexpr.h - what the units of MLinExpr share: the member bodies its member table names
// (mlinexpr.cpp) and the small helpers every unit uses. The bodies live by concern, in the
// units every expression class has: mlinexpr_storage.cpp (storage forms and conversions),
// mlinexpr_from.cpp (constructors, the matrix product constructors among them),
// mlinexpr_index.cpp (representation, shape accessors, item and indexing),
// mlinexpr_setitem.cpp (item assignment), mlinexpr_add.cpp (addition and subtraction),
// mlinexpr_iadd.cpp (in-place addition), mlinexpr_mul.cpp (element-wise products, unary
// operators, powers), mlinexpr_scale.cpp (in-place scaling and division),
// mlinexpr_matmul.cpp (matrix products on either side), mlinexpr_compare.cpp (comparisons),
// mlinexpr_reduce.cpp (clearing, constants, copies, normal form, sums and values).
#pragma once
#include "_tensorkit.h"

#include <functional>
#include <vector>

namespace tk {

// ---- helpers shared by the units
rt::Ref mlinexpr_class();                         // the module-level name MLinExpr, read now
rt::Ref linear_zeros(PyObject *shape);            // MLinExpr.zeros(shape)
bool is_compact(PyObject *self);                  // self._is_compact
bool keeps_compact(PyObject *cls);                // cls._keep_compact == 1
bool allows_compact(PyObject *cls, PyObject *shape);  // cls._allows_compact(shape)
rt::Ref new_full(PyObject *cls, PyObject *learr);       // cls(learr)
// cls(matmulparts=parts, b=b); made as __init__ assigns it, without the call, for the module
// body's class while the fused road is open (fusedops.h) and __init__'s checks hold for these
// arguments, told natively: b an exact ndarray, with elements when there are parts; parts an
// exact list of exact tuples (A, x), A a csr_matrix of SciPy's own class with float64 values and
// int32 or int64 indices, x an MVar of the module body's class over as many variables as A has
// columns.
rt::Ref new_compact(PyObject *cls, PyObject *parts, PyObject *b);
// MLinExpr's compact instance as __init__ assigns it: `_learr` None, `_matmulparts` parts,
// `_const` b, with nothing checked (the caller has made sure __init__'s checks hold).
rt::Ref assigned_compact(PyObject *parts, PyObject *b);
// cls._from_compact_affine_expr(x_left, A, x_right, b); a `fresh` A (a CSR matrix of float64
// values made for the call and held by nothing else) is stored without the copy.
rt::Ref compact_affine(PyObject *cls, PyObject *x_left, PyObject *A, PyObject *x_right, PyObject *b, bool fresh);
// Adds `values` (anything NumPy converts to float64 and broadcasts to learr's shape) to the
// constant of each LinExpr of the object array `learr`, writing the constant field.
void add_to_constants(PyObject *learr, PyObject *values);
// The storage decision of the expression operators: true for the compact path (self compact
// and cls._keep_compact == 1); otherwise self._convert_to_full() has been called.
bool compact_path(PyObject *self, PyObject *cls);
bool take_compact_path(PyObject *self);  // compact_path(self, MLinExpr)
rt::Ref nonlinear(PyObject *self);  // MNLExpr._from_mlinexpr(self)
// The matrix and variables of the only part of a compact expression, after merging its
// parts (`self._concat_matmulparts(); A, x = self._matmulparts[0]`).
std::vector<rt::Ref> merged_matmul_part(const rt::Ref &self);
// The elements self._to_full() has at the flat positions `positions` (an index array) of a
// compact expression, built alone: a new one-dimensional object array of LinExpr. The parts
// are merged first, as _to_full merges them.
rt::Ref compact_elements_at(const rt::Ref &self, PyObject *positions);
// scipy.sparse.hstack(matrices, format="csr") of a list of part matrices, natively where it can.
rt::Ref hstack_part_matrices(const rt::Ref &matrices);
// The sum of MLinExpr.sum and MVar.sum: the elements of the object array `arr` summed along
// `axis` (as the caller received it) into a new full MLinExpr. The axes list comes from
// `_axis_to_axeslist` (its IndexError raised as QuovraError(-1, "Invalid axis
// specifications: <axis>")), the result from `MLinExpr._zeros_full` of the kept lengths;
// then `prepare()` runs, and add(result element, element) is called for every element in
// one pass of NumPy's iterator, in its default order.
rt::Ref sum_elements(PyObject *arr, PyObject *axis, const std::function<void()> &prepare,
                     const std::function<void(PyObject *target, PyObject *source)> &add);

// ---- storage forms and conversions (mlinexpr_storage.cpp)
PyObject *mlinexpr___init__(const rt::Args &a);
PyObject *mlinexpr__is_compact(const rt::Args &a);
PyObject *mlinexpr__allows_compact(const rt::Args &a);
PyObject *mlinexpr_zeros(const rt::Args &a);
PyObject *mlinexpr__zeros_full(const rt::Args &a);
PyObject *mlinexpr__concat_matmulparts(const rt::Args &a);
PyObject *mlinexpr__extract_Axb(const rt::Args &a);
PyObject *mlinexpr__convert_to_full(const rt::Args &a);
PyObject *mlinexpr__to_full(const rt::Args &a);
PyObject *mlinexpr__add_matmul_part(const rt::Args &a);

// ---- constructors (mlinexpr_from.cpp)
PyObject *mlinexpr__from_compact_affine_expr(const rt::Args &a);
PyObject *mlinexpr__from_matmul_right(const rt::Args &a);
PyObject *mlinexpr__from_matmul_left(const rt::Args &a);
PyObject *mlinexpr__from_matmul_right_ndarray(const rt::Args &a);
PyObject *mlinexpr__from_matmul_right_spmatrix(const rt::Args &a);
PyObject *mlinexpr__from_matmul_left_ndarray(const rt::Args &a);
PyObject *mlinexpr__from_matmul_left_spmatrix(const rt::Args &a);
PyObject *mlinexpr__from_mvar(const rt::Args &a);
PyObject *mlinexpr__from_mvar_compact(const rt::Args &a);
PyObject *mlinexpr__from_mvar_full(const rt::Args &a);
PyObject *mlinexpr__from_var(const rt::Args &a);
PyObject *mlinexpr__from_linexpr(const rt::Args &a);
PyObject *mlinexpr__from_linexprs(const rt::Args &a);

// ---- representation, shape accessors, item and indexing (mlinexpr_index.cpp)
PyObject *mlinexpr___repr__(const rt::Args &a);
PyObject *mlinexpr_ndim(const rt::Args &a);
PyObject *mlinexpr_shape(const rt::Args &a);
PyObject *mlinexpr_size(const rt::Args &a);
PyObject *mlinexpr__leading_adim(const rt::Args &a);
PyObject *mlinexpr_item(const rt::Args &a);
PyObject *mlinexpr___getitem__(const rt::Args &a);

// ---- item assignment (mlinexpr_setitem.cpp)
PyObject *mlinexpr___setitem__(const rt::Args &a);
PyObject *mlinexpr__setitem_linexpr(const rt::Args &a);
PyObject *mlinexpr__setitem_mlinexpr(const rt::Args &a);
PyObject *mlinexpr__setitem_iaddable(const rt::Args &a);

// ---- addition and subtraction (mlinexpr_add.cpp)
PyObject *mlinexpr___add__(const rt::Args &a);
PyObject *mlinexpr__add_compact_mlinexpr(const rt::Args &a);
PyObject *mlinexpr__add_compact_mlinexpr_compact(const rt::Args &a);
PyObject *mlinexpr__add_full_mlinexpr(const rt::Args &a);
PyObject *mlinexpr__add_full_ndarray(const rt::Args &a);
PyObject *mlinexpr___radd__(const rt::Args &a);
PyObject *mlinexpr___sub__(const rt::Args &a);
PyObject *mlinexpr___rsub__(const rt::Args &a);
PyObject *mlinexpr___isub__(const rt::Args &a);

// ---- in-place addition (mlinexpr_iadd.cpp)
PyObject *mlinexpr___iadd__(const rt::Args &a);
PyObject *mlinexpr__iadd_compact_mlinexpr_compact(const rt::Args &a);
PyObject *mlinexpr__iadd_compact_var(const rt::Args &a);
PyObject *mlinexpr__iadd_compact_linexpr(const rt::Args &a);
PyObject *mlinexpr__iadd_compact_mlinexpr(const rt::Args &a);
PyObject *mlinexpr__iadd_full_scalar(const rt::Args &a);
PyObject *mlinexpr__iadd_full_ndarray(const rt::Args &a);
PyObject *mlinexpr__iadd_full_mlinexpr(const rt::Args &a);

// ---- in-place scaling and division (mlinexpr_scale.cpp)
PyObject *mlinexpr___itruediv__(const rt::Args &a);
PyObject *mlinexpr___truediv__(const rt::Args &a);
PyObject *mlinexpr___rtruediv__(const rt::Args &a);
PyObject *mlinexpr___imul__(const rt::Args &a);
PyObject *mlinexpr__imul_compact_scalar(const rt::Args &a);
PyObject *mlinexpr__imul_compact_ndarray(const rt::Args &a);
PyObject *mlinexpr__imul_compact_spmatrix(const rt::Args &a);
PyObject *mlinexpr__imul_full_spmatrix(const rt::Args &a);
PyObject *mlinexpr__imul_scalar(const rt::Args &a);
PyObject *mlinexpr__imul_ndarray(const rt::Args &a);

// ---- element-wise products, unary operators, powers (mlinexpr_mul.cpp)
PyObject *mlinexpr___mul__(const rt::Args &a);
PyObject *mlinexpr__mul_compact_ndarray(const rt::Args &a);
PyObject *mlinexpr__mul_ndarray_numpy(const rt::Args &a);
PyObject *mlinexpr__mul_full_mlinexpr_mvar(const rt::Args &a);
PyObject *mlinexpr___rmul__(const rt::Args &a);
PyObject *mlinexpr__split_lin_quad(const rt::Args &a);
PyObject *mlinexpr___pos__(const rt::Args &a);
PyObject *mlinexpr___pow__(const rt::Args &a);
PyObject *mlinexpr___rpow__(const rt::Args &a);
PyObject *mlinexpr___neg__(const rt::Args &a);

// ---- matrix products (mlinexpr_matmul.cpp)
PyObject *mlinexpr___matmul__(const rt::Args &a);
PyObject *mlinexpr__matmul_compact_spmatrix_or_ndarray(const rt::Args &a);
PyObject *mlinexpr__matmul_full_spmatrix_or_ndarray(const rt::Args &a);
PyObject *mlinexpr__matmul_compact_mvar(const rt::Args &a);
PyObject *mlinexpr__matmul_full_mvar(const rt::Args &a);
PyObject *mlinexpr__matmul_compact_mlinexpr(const rt::Args &a);
PyObject *mlinexpr__matmul_compact_mlinexpr_compact(const rt::Args &a);
PyObject *mlinexpr__matmul_full_mlinexpr(const rt::Args &a);
PyObject *mlinexpr___rmatmul__(const rt::Args &a);
PyObject *mlinexpr__rmatmul_compact_spmatrix_or_ndarray(const rt::Args &a);
PyObject *mlinexpr__rmatmul_full_spmatrix_or_ndarray(const rt::Args &a);
PyObject *mlinexpr__rmatmul_full_mvar(const rt::Args &a);
PyObject *mlinexpr__rmatmul_compact_mvar(const rt::Args &a);

// ---- comparisons (mlinexpr_compare.cpp)
PyObject *mlinexpr___le__(const rt::Args &a);
PyObject *mlinexpr___ge__(const rt::Args &a);
PyObject *mlinexpr___eq__(const rt::Args &a);
PyObject *mlinexpr___ne__(const rt::Args &a);

// ---- clearing, constants, copies, normal form, sums, values (mlinexpr_reduce.cpp)
// The compact copy of self (its parts merged first): a copy of the merged matrix with a new
// MVar over its variables, and a copy of the constant. With `factor` (a float) the copy is
// scaled as it is made, its values written scaled in the one pass that copies them.
rt::Ref compact_copy(const rt::Ref &self, PyObject *factor = nullptr);
PyObject *mlinexpr_clear(const rt::Args &a);
PyObject *mlinexpr__clear_compact(const rt::Args &a);
PyObject *mlinexpr__clear_full(const rt::Args &a);
PyObject *mlinexpr_getConstant(const rt::Args &a);
PyObject *mlinexpr_copy(const rt::Args &a);
PyObject *mlinexpr__copy_compact(const rt::Args &a);
PyObject *mlinexpr__copy_full(const rt::Args &a);
PyObject *mlinexpr__flatten(const rt::Args &a);
PyObject *mlinexpr__normalize(const rt::Args &a);
PyObject *mlinexpr_sum(const rt::Args &a);
PyObject *mlinexpr_getValue(const rt::Args &a);

}  // namespace tk
