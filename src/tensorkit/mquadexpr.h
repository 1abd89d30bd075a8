// mquadexpr.h - what the units of MQuadExpr share: the member bodies its member table names
// (mquadexpr.cpp). The bodies live by concern: mquadexpr_storage.cpp (construction, shape
// accessors, the compact parts and the conversions to the full form), mquadexpr_from.cpp
// (constructors), mquadexpr_index.cpp (representation, item, indexing and item assignment),
// mquadexpr_copy.cpp (copies and the element-wise maintenance loops).
#pragma once
#include "mlinexpr.h"

namespace tk {

// ---- helpers shared by the units
rt::Ref mquadexpr_class();  // the module-level name MQuadExpr, read now
// cls(qearr=qearr, ndle=ndle) and cls(quadparts=parts, ndle=ndle)
rt::Ref new_full_quad(PyObject *cls, PyObject *qearr, PyObject *ndle);
rt::Ref new_compact_quad(PyObject *cls, PyObject *parts, PyObject *ndle);

// ---- data model, shape accessors, compact parts and conversions (mquadexpr_storage.cpp)
PyObject *mquadexpr___init__(const rt::Args &a);
PyObject *mquadexpr_shape(const rt::Args &a);
PyObject *mquadexpr_ndim(const rt::Args &a);
PyObject *mquadexpr_size(const rt::Args &a);
PyObject *mquadexpr__is_compact(const rt::Args &a);
PyObject *mquadexpr__allows_compact(const rt::Args &a);
PyObject *mquadexpr__add_quadpart(const rt::Args &a);
PyObject *mquadexpr__concat_quadparts(const rt::Args &a);
PyObject *mquadexpr__extract_xQy(const rt::Args &a);
PyObject *mquadexpr__extract_quadexpr(const rt::Args &a);
PyObject *mquadexpr__to_full(const rt::Args &a);
PyObject *mquadexpr__convert_to_full(const rt::Args &a);

// ---- constructors (mquadexpr_from.cpp)
PyObject *mquadexpr_zeros(const rt::Args &a);
PyObject *mquadexpr__zeros_full(const rt::Args &a);
PyObject *mquadexpr__from_mvar_times_mvar(const rt::Args &a);
PyObject *mquadexpr__from_quad_expr(const rt::Args &a);
PyObject *mquadexpr__from_quadfun(const rt::Args &a);
PyObject *mquadexpr__from_quadfun_compact(const rt::Args &a);
PyObject *mquadexpr__from_quadfun_full(const rt::Args &a);

// ---- representation, item, indexing and item assignment (mquadexpr_index.cpp)
PyObject *mquadexpr___repr__(const rt::Args &a);
PyObject *mquadexpr_item(const rt::Args &a);
PyObject *mquadexpr___getitem__(const rt::Args &a);
PyObject *mquadexpr___setitem__(const rt::Args &a);
PyObject *mquadexpr__setitem_linear(const rt::Args &a);
PyObject *mquadexpr__setitem_mquadexpr(const rt::Args &a);

// ---- copies and element-wise maintenance (mquadexpr_copy.cpp)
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

}  // namespace tk
