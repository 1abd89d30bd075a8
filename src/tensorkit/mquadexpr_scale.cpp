// mquadexpr_scale.cpp - MQuadExpr scaled in place (`*=` by numbers, NumPy arrays and sparse
// matrices, in both storage forms) and divided (`/=`, `/` and the reflected `/`, which scale
// by the reciprocal or hand the expression to the nonlinear form).
#include "tensorkit/kernels/exprkernels.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

// self._ndle *= other, the result stored back.
static void scale_linear_part(PyObject *self, PyObject *other) {
    Ref product = Ref::steal(PyNumber_InPlaceMultiply(ndle_of(self).get(), other));
    Ref::borrow(self).setattr(RT_STR("_ndle"), product);
}

// The single part of a compact expression, its parts merged first (`self._extract_xQy()`),
// scaled in place; nothing for an expression without parts.
static void scale_merged_part(PyObject *self, double value) {
    Ref xQy = Ref::borrow(self).call_method(RT_STR("_extract_xQy"));
    std::vector<Ref> part = unpack(xQy.get(), 3);
    if (!part[1].is_none()) scale_part_values(part[1].get(), value);
}

// ---------------------------------------------------------------- division

PyObject *mquadexpr___itruediv__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    Ref by = numeric_reciprocal(a[1]);
    if (!by) Py_RETURN_NOTIMPLEMENTED;
    return PyNumber_InPlaceMultiply(a[0], by.get());
}

PyObject *mquadexpr___truediv__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    PyObject *self = a[0], *other = a[1];
    Ref by = numeric_reciprocal(other);
    if (by) return PyNumber_Multiply(self, by.get());
    if (is_expression(other)) return PyNumber_TrueDivide(nonlinear_form(self).get(), other);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mquadexpr___rtruediv__(const Args &a) {
    rt::import_numpy();
    return reflected_quotient(a[0], a[1], nonlinear_form);
}

// ---------------------------------------------------------------- in-place products

PyObject *mquadexpr___imul__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    bool compact = on_compact_path(a[0]);
    PyObject *by_array = compact ? RT_STR("_imul_compact_ndarray") : RT_STR("_imul_full_ndarray");
    if (rt::is_ndarray(other)) return self.call_method(by_array, other).release();
    if (issparse(other)) return self.call_method(by_array, dense(other)).release();
    if (isscalar(other))
        return self.call_method(compact ? RT_STR("_imul_compact_scalar") : RT_STR("_imul_full_scalar"), other).release();
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mquadexpr__imul_compact_scalar(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    // The part's multiplier is read before the linear part is scaled, so an operand that
    // cannot scale float64 values changes nothing.
    bool read = self.attr(RT_STR("_quadparts")).len() > 0;
    double value = read ? as_double(other) : 0.0;
    scale_linear_part(a[0], other);
    if (!read && self.attr(RT_STR("_quadparts")).len() > 0) value = as_double(other);
    scale_merged_part(a[0], value);
    return self.release();
}

PyObject *mquadexpr__imul_compact_ndarray(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    // A one-element multiplier is read before the linear part is scaled; any other size is
    // refused by the linear part's product unless the expression has no elements (a
    // zero-length axis takes any multiplier that broadcasts into it): its parts then
    // contribute to no element and are left as they are.
    Ref one = rt::from(1L);
    bool read = rt::equal(Ref::borrow(other).attr(RT_STR("size")), one);
    double value = read ? single_value(other) : 0.0;
    scale_linear_part(a[0], other);
    if (!read) {
        if (!ndle_of(a[0]).attr(RT_STR("size")).truth()) return self.release();
        value = single_value(other);
    }
    scale_merged_part(a[0], value);
    return self.release();
}

PyObject *mquadexpr__imul_full_scalar(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    Ref factor = Ref::steal(PyNumber_Float(a[1]));
    Ref qearr = self.attr(RT_STR("_qearr"));
    expect_elements(qearr.get(), QuadExprType);  // before the linear part is scaled
    scale_linear_part(a[0], factor.get());
    call_each(qearr.get(), RT_STR("_mul"), QuadExprType, NPY_ITER_READONLY | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK,
              factor.get());
    return self.release();
}

PyObject *mquadexpr__imul_full_ndarray(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    // Values the element loop cannot read as float64, and foreign elements, are refused before
    // the linear part is scaled: no half-applied product.
    expect_float64_values(other);
    Ref qearr = self.attr(RT_STR("_qearr"));
    expect_elements(qearr.get(), QuadExprType);
    scale_linear_part(a[0], other);
    scale_each(qearr.get(), other, QuadExprType, NPY_ITER_READONLY | NPY_ITER_ZEROSIZE_OK);
    return self.release();
}

}  // namespace tk
