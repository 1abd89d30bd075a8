// mquadexpr.h - what the units of MQuadExpr share: the member bodies its member table names
// (mquadexpr.cpp) and the small helpers every unit uses. The bodies live by concern, in the
// units every expression class has: mquadexpr_storage.cpp (data model, compact parts,
// conversions to the full form, all-zero constructors), mquadexpr_from.cpp (constructors),
// mquadexpr_index.cpp (representation, shape accessors, item and indexing),
// mquadexpr_setitem.cpp (item assignment), mquadexpr_add.cpp (sums and differences),
// mquadexpr_iadd.cpp (in-place sums), mquadexpr_mul.cpp (products, unary operators, powers),
// mquadexpr_scale.cpp (in-place products and division), mquadexpr_matmul.cpp (matrix products
// on either side), mquadexpr_compare.cpp (comparisons), mquadexpr_reduce.cpp (copies, the
// element-wise maintenance loops, sums along axes, values, constants and clearing).
#pragma once
#include "mlinexpr.h"

namespace tk {

// ---- helpers shared by the units
rt::Ref mquadexpr_class();  // the module-level name MQuadExpr, read now
rt::Ref ndle_of(PyObject *self);  // self._ndle, the linear part
rt::Ref quadratic_zeros(PyObject *shape);  // MQuadExpr.zeros(shape)
// cls(qearr=qearr, ndle=ndle) and cls(quadparts=parts, ndle=ndle)
rt::Ref new_full_quad(PyObject *cls, PyObject *qearr, PyObject *ndle);
rt::Ref new_compact_quad(PyObject *cls, PyObject *parts, PyObject *ndle);
bool on_compact_path(PyObject *self);  // compact_path(self, MQuadExpr)
bool allows_compact_shape(PyObject *shape);  // allows_compact(MQuadExpr, shape)
bool has_elements(const rt::Ref &expr);  // expr.size > 0 (mquadexpr_add.cpp)
rt::Ref nonlinear_form(PyObject *self);  // MNLExpr._from_mquadexpr(self)
// The parts merged into one and that part unpacked: `x, Q, y = self._quadparts[0]` after
// `self._concat_quadparts()`.
std::vector<rt::Ref> merged_quad_part(const rt::Ref &self);
// MQuadExpr(quadparts=parts, ndle=ndle) with its parts merged (_concat_quadparts), for a
// linear part with elements, made at once while the fused road is open (fusedops.h) for a list
// of two or more parts the native merge takes: each exactly a tuple (x, Q, y) of MVars of the module body's class over
// one-dimensional arrays as long as Q's rows and columns, every Q one coo_block_diag takes
// (csrparts.h), so that the checks of the constructor and of _add_quadpart hold. An empty Ref,
// nothing made, for anything else (mquadexpr_storage.cpp).
rt::Ref merged_compact_quad(PyObject *parts, PyObject *ndle);
// `Q.data *= value` for the COO matrix of a compact part (its stored values scaled in place).
void scale_part_values(PyObject *Q, double value);
// self._copy_quadparts() with every copied matrix scaled by `value` (mquadexpr_mul.cpp).
rt::Ref scaled_quadparts(PyObject *self, double value);
// The single value of a one-element array, `float(arr.item())` (mquadexpr_mul.cpp).
double single_value(PyObject *arr);
double as_double(PyObject *o);  // float(o), Python's conversion (mquadexpr_mul.cpp)
// The operands that make a product or quotient nonlinear (mquadexpr_mul.cpp).
bool is_expression(PyObject *o);

// ---- data model, compact parts, conversions, all-zero constructors (mquadexpr_storage.cpp)
PyObject *mquadexpr___init__(const rt::Args &a);
PyObject *mquadexpr__is_compact(const rt::Args &a);
PyObject *mquadexpr__allows_compact(const rt::Args &a);
PyObject *mquadexpr__add_quadpart(const rt::Args &a);
PyObject *mquadexpr__concat_quadparts(const rt::Args &a);
PyObject *mquadexpr__extract_xQy(const rt::Args &a);
PyObject *mquadexpr__extract_quadexpr(const rt::Args &a);
PyObject *mquadexpr__to_full(const rt::Args &a);
PyObject *mquadexpr__convert_to_full(const rt::Args &a);
PyObject *mquadexpr_zeros(const rt::Args &a);
PyObject *mquadexpr__zeros_full(const rt::Args &a);

// ---- constructors (mquadexpr_from.cpp)
PyObject *mquadexpr__from_mvar_times_mvar(const rt::Args &a);
PyObject *mquadexpr__from_quad_expr(const rt::Args &a);
PyObject *mquadexpr__from_quadfun(const rt::Args &a);
PyObject *mquadexpr__from_quadfun_compact(const rt::Args &a);
PyObject *mquadexpr__from_quadfun_full(const rt::Args &a);
PyObject *mquadexpr__from_mlinexpr(const rt::Args &a);

// ---- representation, shape accessors, item and indexing (mquadexpr_index.cpp)
PyObject *mquadexpr___repr__(const rt::Args &a);
PyObject *mquadexpr_item(const rt::Args &a);
PyObject *mquadexpr___getitem__(const rt::Args &a);
PyObject *mquadexpr_shape(const rt::Args &a);
PyObject *mquadexpr_ndim(const rt::Args &a);
PyObject *mquadexpr_size(const rt::Args &a);

// ---- item assignment (mquadexpr_setitem.cpp)
PyObject *mquadexpr___setitem__(const rt::Args &a);
PyObject *mquadexpr__setitem_linear(const rt::Args &a);
PyObject *mquadexpr__setitem_mquadexpr(const rt::Args &a);

// ---- sums and differences (mquadexpr_add.cpp)
PyObject *mquadexpr___add__(const rt::Args &a);
PyObject *mquadexpr__add_full_mlinexpr(const rt::Args &a);
PyObject *mquadexpr__add_compact_mquadexpr(const rt::Args &a);
PyObject *mquadexpr__add_full_mquadexpr(const rt::Args &a);
PyObject *mquadexpr__add_compact_mlinexpr(const rt::Args &a);
PyObject *mquadexpr___radd__(const rt::Args &a);
PyObject *mquadexpr___sub__(const rt::Args &a);
PyObject *mquadexpr___rsub__(const rt::Args &a);
PyObject *mquadexpr___isub__(const rt::Args &a);

// ---- in-place sums (mquadexpr_iadd.cpp)
PyObject *mquadexpr___iadd__(const rt::Args &a);
PyObject *mquadexpr__iadd_compact_mquadexpr(const rt::Args &a);
PyObject *mquadexpr__iadd_full_mquadexpr(const rt::Args &a);

// ---- products, unary operators, powers (mquadexpr_mul.cpp)
PyObject *mquadexpr___mul__(const rt::Args &a);
PyObject *mquadexpr___rmul__(const rt::Args &a);
PyObject *mquadexpr__mul_compact_ndarray(const rt::Args &a);
PyObject *mquadexpr__mul_full_ndarray(const rt::Args &a);
PyObject *mquadexpr___pos__(const rt::Args &a);
PyObject *mquadexpr___neg__(const rt::Args &a);
PyObject *mquadexpr___pow__(const rt::Args &a);
PyObject *mquadexpr___rpow__(const rt::Args &a);

// ---- in-place products and division (mquadexpr_scale.cpp)
PyObject *mquadexpr___itruediv__(const rt::Args &a);
PyObject *mquadexpr___truediv__(const rt::Args &a);
PyObject *mquadexpr___rtruediv__(const rt::Args &a);
PyObject *mquadexpr___imul__(const rt::Args &a);
PyObject *mquadexpr__imul_compact_scalar(const rt::Args &a);
PyObject *mquadexpr__imul_compact_ndarray(const rt::Args &a);
PyObject *mquadexpr__imul_full_scalar(const rt::Args &a);
PyObject *mquadexpr__imul_full_ndarray(const rt::Args &a);

// ---- matrix products (mquadexpr_matmul.cpp)
PyObject *mquadexpr___matmul__(const rt::Args &a);
PyObject *mquadexpr__matmul_compact_ndarray_or_spmatrix(const rt::Args &a);
PyObject *mquadexpr__matmul_full_ndarray_or_spmatrix(const rt::Args &a);
PyObject *mquadexpr___rmatmul__(const rt::Args &a);
PyObject *mquadexpr__rmatmul_compact_ndarray_or_spmatrix(const rt::Args &a);
PyObject *mquadexpr__rmatmul_full_ndarray_or_spmatrix(const rt::Args &a);

// ---- comparisons (mquadexpr_compare.cpp)
PyObject *mquadexpr___le__(const rt::Args &a);
PyObject *mquadexpr___ge__(const rt::Args &a);
PyObject *mquadexpr___eq__(const rt::Args &a);
PyObject *mquadexpr___ne__(const rt::Args &a);

// ---- copies, element-wise maintenance, sums, values, constants, clearing (mquadexpr_reduce.cpp)
PyObject *mquadexpr_copy(const rt::Args &a);
PyObject *mquadexpr__copy_compact(const rt::Args &a);
PyObject *mquadexpr__copy_quadparts(const rt::Args &a);
PyObject *mquadexpr__copy_full(const rt::Args &a);
PyObject *mquadexpr__normalize(const rt::Args &a);
PyObject *mquadexpr__flatten(const rt::Args &a);
PyObject *mquadexpr__clear_quad_array(const rt::Args &a);
// The checks of an element array that item assignment makes before it changes anything:
// every element a QuadExpr (TypeError "Cannot convert ..."); an array without elements is
// refused by NumPy's iterator (ValueError), as the clearing loop would refuse it.
void check_quad_elements(PyObject *qearr);
PyObject *mquadexpr_sum(const rt::Args &a);
PyObject *mquadexpr_getValue(const rt::Args &a);
PyObject *mquadexpr__getConstant(const rt::Args &a);
PyObject *mquadexpr_clear(const rt::Args &a);

}  // namespace tk
