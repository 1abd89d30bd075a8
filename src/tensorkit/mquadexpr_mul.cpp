// mquadexpr_mul.cpp - MQuadExpr's products with numbers, NumPy arrays and sparse matrices
// into new objects (in both storage forms), the hand-over of products with variables and
// expressions to the nonlinear form, the unary operators and the powers (always nonlinear).
#include "tensorkit/kernels/exprkernels.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

// The operands that make a product or quotient nonlinear, in the order tested.
bool is_expression(PyObject *o) {
    // Variables and linear, quadratic and nonlinear expressions, single or matrix, all count here;
    // numbers, NumPy arrays and sparse matrices do not, so they go on to the numeric kernels.
    return is_any_operand(o, {Operand::Var, Operand::LinExpr, Operand::QuadExpr, Operand::NLExpr, Operand::MVar,
                              Operand::MLinExpr, Operand::MQuadExpr});
}

// float(o), Python's conversion with its errors.
double as_double(PyObject *o) {
    Ref f = Ref::steal(PyNumber_Float(o));
    return PyFloat_AS_DOUBLE(f.get());
}

// ValueError from item() for any other size.
double single_value(PyObject *arr) { return as_double(Ref::borrow(arr).call_method(RT_STR("item")).get()); }

// The parts are copied first, so the expression itself keeps its values; then the values of each
// part's Q, the middle of its (x, Q, y) triple, are multiplied by value.
Ref scaled_quadparts(PyObject *self, double value) {
    Ref parts = Ref::borrow(self).call_method(RT_STR("_copy_quadparts"));
    Ref iter = Ref::steal(PyObject_GetIter(parts.get()));
    while (PyObject *item = PyIter_Next(iter.get())) {
        Ref part = Ref::steal(item);
        scale_part_values(unpack(part.get(), 3)[1].get(), value);
    }
    // PyIter_Next returns null both at the end and on error, so this check tells the two apart.
    if (PyErr_Occurred()) rt::raise();
    return parts;
}

// ---------------------------------------------------------------- products

PyObject *mquadexpr___mul__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    // Expressions are handed to the nonlinear form before the storage is looked at.
    if (is_expression(other)) return PyNumber_Multiply(nonlinear_form(a[0]).get(), other);
    bool compact = on_compact_path(a[0]);
    PyObject *by_array = compact ? RT_STR("_mul_compact_ndarray") : RT_STR("_mul_full_ndarray");
    if (rt::is_ndarray(other)) return self.call_method(by_array, other).release();
    // A sparse operand is made dense first, so both array kernels only ever receive ndarrays.
    if (issparse(other)) return self.call_method(by_array, dense(other)).release();
    if (isscalar(other)) {
        // For example, q * 2 becomes a copy of q multiplied in place by 2.0, and q itself is left
        // unchanged.
        Ref factor = Ref::steal(PyNumber_Float(other));
        Ref result = self.call_method(RT_STR("copy"));
        return PyNumber_InPlaceMultiply(result.get(), factor.get());
    }
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mquadexpr___rmul__(const Args &a) {
    PyObject *self = a[0], *other = a[1];
    if (is_expression(other)) return PyNumber_Multiply(other, nonlinear_form(self).get());
    // For numbers and arrays the product commutes, so other * self is computed as self * other
    // through __mul__.
    if (rt::is_ndarray(other) || issparse(other) || isscalar(other)) return PyNumber_Multiply(self, other);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mquadexpr__mul_compact_ndarray(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    Ref ndle = Ref::steal(PyNumber_Multiply(ndle_of(a[0]).get(), other));
    Ref MQuadExpr = mquadexpr_class();
    // If compact storage does not allow the product's shape, self is converted to full in place
    // and the product is redone by the full kernel.
    if (!allows_compact(MQuadExpr.get(), ndle.attr(RT_STR("shape")).get())) {
        Ref r = self.call_method(RT_STR("_convert_to_full"));
        return self.call_method(RT_STR("_mul_full_ndarray"), other).release();
    }
    // A product without elements (a multiplier with a zero-length axis) has no terms.
    if (!ndle.attr(RT_STR("size")).truth())
        return new_compact_quad(MQuadExpr.get(), Ref::steal(PyList_New(0)).get(), ndle.get()).release();
    // The shape check passed, so other is taken as one number; item() raises ValueError if it
    // holds more than one.
    double value = single_value(other);
    Ref parts = scaled_quadparts(a[0], value);
    return new_compact_quad(MQuadExpr.get(), parts.get(), ndle.get()).release();
}

PyObject *mquadexpr__mul_full_ndarray(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    Ref ndle = Ref::steal(PyNumber_Multiply(ndle_of(a[0]).get(), other));
    Ref qearr = as_array(Ref::steal(PyNumber_Multiply(self.attr(RT_STR("_qearr")).get(), other)));
    return new_full_quad(mquadexpr_class().get(), qearr.get(), ndle.get()).release();
}

// ---------------------------------------------------------------- unary operators, powers

PyObject *mquadexpr___pos__(const Args &a) { return Ref::borrow(a[0]).call_method(RT_STR("copy")).release(); }

PyObject *mquadexpr___neg__(const Args &a) {
    // Negation is multiplication by -1.0, so it takes __mul__'s scalar path and returns a scaled
    // copy.
    Ref factor = rt::from(-1.0);
    return PyNumber_Multiply(a[0], factor.get());
}

PyObject *mquadexpr___pow__(const Args &a) { return PyNumber_Power(nonlinear_form(a[0]).get(), a[1], Py_None); }

PyObject *mquadexpr___rpow__(const Args &a) {
    rt::import_numpy();
    PyObject *self = a[0], *other = a[1];
    // Only an array, a number or a single expression is accepted as the base; matrix variables and
    // expressions get NotImplemented here.
    if (rt::is_ndarray(other) ||
        is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::QuadExpr, Operand::NLExpr}) || isscalar(other))
        return PyNumber_Power(other, nonlinear_form(self).get(), Py_None);
    Py_RETURN_NOTIMPLEMENTED;
}

}  // namespace tk
