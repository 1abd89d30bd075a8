// mlinexpr.h - what the units of MLinExpr share: the member bodies its member table names
// (mlinexpr.cpp) and the small helpers every unit uses. The bodies live by concern:
// mlinexpr_storage.cpp (storage forms and conversions), mlinexpr_matmul.cpp (matrix
// product constructors and the compact affine constructor), mlinexpr_from.cpp
// (constructors from variables and expressions), mlinexpr_index.cpp (representation,
// shape accessors, item and indexing), mlinexpr_setitem.cpp (item assignment),
// mlinexpr_add.cpp (addition and subtraction), mlinexpr_iadd.cpp (in-place addition).
#pragma once
#include "_tensorkit.h"

namespace tk {

// ---- helpers shared by the units
rt::Ref mlinexpr_class();                         // the module-level name MLinExpr, read now
bool is_compact(PyObject *self);                  // self._is_compact
bool keeps_compact(PyObject *cls);                // cls._keep_compact == 1
bool allows_compact(PyObject *cls, PyObject *shape);  // cls._allows_compact(shape)
rt::Ref new_full(PyObject *cls, PyObject *learr);       // cls(learr)
rt::Ref new_compact(PyObject *cls, PyObject *parts, PyObject *b);  // cls(matmulparts=parts, b=b)
// Adds `values` (anything NumPy converts to float64 and broadcasts to learr's shape) to the
// constant of each LinExpr of the object array `learr`, writing the constant field.
void add_to_constants(PyObject *learr, PyObject *values);
// A new object array of learr's shape holding a copy (own lists) of each element.
rt::Ref copy_elements(PyObject *learr);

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

// ---- products and the compact affine constructor (mlinexpr_matmul.cpp)
PyObject *mlinexpr__from_compact_affine_expr(const rt::Args &a);
PyObject *mlinexpr__from_matmul_right(const rt::Args &a);
PyObject *mlinexpr__from_matmul_left(const rt::Args &a);
PyObject *mlinexpr__from_matmul_right_ndarray(const rt::Args &a);
PyObject *mlinexpr__from_matmul_right_spmatrix(const rt::Args &a);
PyObject *mlinexpr__from_matmul_left_ndarray(const rt::Args &a);
PyObject *mlinexpr__from_matmul_left_spmatrix(const rt::Args &a);

// ---- from variables and expressions (mlinexpr_from.cpp)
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

}  // namespace tk
