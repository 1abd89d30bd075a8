// mquadexpr_add.cpp - MQuadExpr's sums and differences: the binary sum in both storage
// forms, the reflected forms and the differences (a sum with one side scaled by -1.0).
#include "tensorkit/kernels/exprkernels.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/scipystandins.h"

using rt::Args;
using rt::Ref;

namespace tk {

// Every difference goes through this float. a - b is computed as a + (-1.0 * b), so subtraction
// needs no storage-specific code and reuses all of __add__'s dispatch.
static Ref minus_one() { return rt::from(-1.0); }

// Uses Python's > on the size attribute, so it works for any expression or array that has a size.
// For example, shape (0, 3) gives size 0 and so false. The other units reach it through
// mquadexpr.h.
bool has_elements(const Ref &expr) {
    Ref zero = rt::from(0L);
    return rt::compare(expr.attr(RT_STR("size")), zero, Py_GT).truth();
}

// ---------------------------------------------------------------- binary sums

PyObject *mquadexpr___add__(const Args &a) {
    // The order of the tests decides the route. Nonlinear operands come first, then operands that
    // change only the linear part, then scalar-like ones, and finally another MQuadExpr. Anything
    // else returns NotImplemented, so Python can try the other operand's __radd__.
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    // An NLExpr cannot be held in either storage form, so self is lifted to its nonlinear form and
    // that class's addition builds the result.
    if (is_operand(other, Operand::NLExpr)) return PyNumber_Add(nonlinear_form(a[0]).get(), other);
    bool compact = on_compact_path(a[0]);
    // Matrix variables, linear expressions, arrays and sparse matrices add only to the linear
    // part. They go to the _mlinexpr helper for self's storage form, which was tested once above.
    if (is_any_operand(other, {Operand::MLinExpr, Operand::MVar}) || rt::is_ndarray(other) || issparse(other))
        return self.call_method(compact ? RT_STR("_add_compact_mlinexpr") : RT_STR("_add_full_mlinexpr"), other).release();
    // Scalars and single expressions are added in place to a fresh copy, so self and its parts
    // stay unchanged.
    if (isscalar(other) || is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::QuadExpr})) {
        Ref result = self.call_method(RT_STR("copy"));
        return PyNumber_InPlaceAdd(result.get(), other);
    }
    if (is_operand(other, Operand::MQuadExpr))
        return self.call_method(compact ? RT_STR("_add_compact_mquadexpr") : RT_STR("_add_full_mquadexpr"), other)
            .release();
    Py_RETURN_NOTIMPLEMENTED;
}

// The sum of an object array of QuadExpr and a broadcast operand, NumPy's element-wise
// arithmetic: every element a new QuadExpr; a lone element (no dimensions) in a 0-d array.
static Ref elementwise_sum(PyObject *qearr, PyObject *other) {
    return as_array(Ref::steal(PyNumber_Add(qearr, other)));
}

// Broadcasting example: a self of shape (3,) plus an operand of shape (2, 3) gives an ndle of
// shape (2, 3). Adding np.zeros((2, 3)) to _qearr then broadcasts the elements to that shape, with
// each cell a new QuadExpr. The result therefore shares no element with self.
PyObject *mquadexpr__add_full_mlinexpr(const Args &a) {
    Ref numpy = np();
    Ref self = Ref::borrow(a[0]);
    Ref ndle = Ref::steal(PyNumber_Add(ndle_of(a[0]).get(), a[1]));
    Ref zeros = numpy.attr(RT_STR("zeros"))(ndle.attr(RT_STR("shape")));
    Ref qearr = elementwise_sum(self.attr(RT_STR("_qearr")).get(), zeros.get());
    return new_full_quad(mquadexpr_class().get(), qearr.get(), ndle.get()).release();
}

// Fused twin: merged_compact_quad (fusedops.h).
PyObject *mquadexpr__add_compact_mquadexpr(const Args &a) {
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    // A full operand cannot join compact parts, so self is expanded with _to_full and the
    // full-form sum takes over.
    if (!is_compact(a[1])) return self.call_method(RT_STR("_to_full")).call_method(RT_STR("_add_full_mquadexpr"), other).release();
    Ref ndle = Ref::steal(PyNumber_Add(ndle_of(a[0]).get(), ndle_of(a[1]).get()));
    Ref MQuadExpr = mquadexpr_class();
    // A new list is made from self's parts and then extended in place with other's parts. Neither
    // operand's _quadparts list is changed; joined is that same list.
    Ref parts = Ref::steal(PySequence_List(self.attr(RT_STR("_quadparts")).get()));
    Ref more = other.attr(RT_STR("_quadparts"));
    Ref joined = Ref::steal(PySequence_InPlaceConcat(parts.get(), more.get()));
    // A sum without elements holds no part (a compact expression without elements has none).
    if (PyList_GET_SIZE(parts.get()) == 0 || !has_elements(ndle))
        return new_compact_quad(MQuadExpr.get(), Ref::steal(PyList_New(0)).get(), ndle.get()).release();
    // With exactly one part, one side had none. Its x, Q and y are copied so the result holds no
    // object of either operand. coo_same_copy may decline with an empty Ref, in which case
    // Q.copy() is used.
    if (PyList_GET_SIZE(parts.get()) == 1) {
        std::vector<Ref> xQy = unpack(PyList_GET_ITEM(parts.get(), 0), 3);
        Ref x = xQy[0].call_method(RT_STR("copy"));
        Ref Q = coo_same_copy(xQy[1].get(), false);
        if (!Q) Q = xQy[1].call_method(RT_STR("copy"));
        Ref y = xQy[2].call_method(RT_STR("copy"));
        Ref copied = Ref::steal(PyList_New(0));
        rt::check(PyList_Append(copied.get(), rt::tuple({x.get(), Q.get(), y.get()}).get()));
        return new_compact_quad(MQuadExpr.get(), copied.get(), ndle.get()).release();
    }
    // With two or more parts, the fused merge is tried first. If it declines, the parts are stored
    // as given and _concat_quadparts merges them into one.
    if (Ref merged = merged_compact_quad(parts.get(), ndle.get())) return merged.release();
    Ref result = new_compact_quad(MQuadExpr.get(), parts.get(), ndle.get());
    Ref r = result.call_method(RT_STR("_concat_quadparts"));
    return result.release();
}

PyObject *mquadexpr__add_full_mquadexpr(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    // A compact other is expanded first, because elementwise_sum needs element arrays on both
    // sides.
    if (is_compact(a[1])) other = other.call_method(RT_STR("_to_full"));
    Ref ndle = Ref::steal(PyNumber_Add(ndle_of(a[0]).get(), ndle_of(other.get()).get()));
    // Element arrays of shapes (2, 1) and (1, 3) broadcast to (2, 3). That matches the shape of
    // the summed linear part built just above.
    Ref qearr = elementwise_sum(self.attr(RT_STR("_qearr")).get(), other.attr(RT_STR("_qearr")).get());
    return new_full_quad(mquadexpr_class().get(), qearr.get(), ndle.get()).release();
}

PyObject *mquadexpr__add_compact_mlinexpr(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    Ref ndle = Ref::steal(PyNumber_Add(ndle_of(a[0]).get(), a[1]));
    Ref MQuadExpr = mquadexpr_class();
    Ref shape = ndle.attr(RT_STR("shape"));
    // If the broadcast shape still allows compact storage, the quadratic parts are copied as they
    // are. Only the linear part took the new shape.
    if (allows_compact(MQuadExpr.get(), shape.get())) {
        // A sum without elements holds no part (a compact expression without elements has none).
        Ref parts = has_elements(ndle) ? self.call_method(RT_STR("_copy_quadparts")) : Ref::steal(PyList_New(0));
        return new_compact_quad(MQuadExpr.get(), parts.get(), ndle.get()).release();
    }
    // Otherwise self's quadratic terms are extracted once, and each cell gets its own QuadExpr
    // built from them. For shape (2, 3) that makes six separate objects, so changing one cell
    // leaves the others alone.
    Ref qe = self.call_method(RT_STR("_extract_quadexpr"));
    Ref qearr = new_object_array(shape.get());
    fill_cells(qearr.get(), [&] { return Ref::steal(PyObject_CallOneArg((PyObject *)QuadExprType, qe.get())); });
    return new_full_quad(MQuadExpr.get(), qearr.get(), ndle.get()).release();
}

// Addition commutes, so the reflected sum is just self + other. Only the nonlinear case keeps
// other on the left.
PyObject *mquadexpr___radd__(const Args &a) {
    PyObject *self = a[0], *other = a[1];
    if (is_operand(other, Operand::NLExpr)) return PyNumber_Add(other, nonlinear_form(self).get());
    return PyNumber_Add(self, other);
}

// ---------------------------------------------------------------- differences

PyObject *mquadexpr___sub__(const Args &a) {
    // Accepts the operand kinds that __add__ handles. other is negated rather than self, so self
    // is never scaled.
    rt::import_numpy_and_scipy_sparse();
    PyObject *self = a[0], *other = a[1];
    if (is_operand(other, Operand::NLExpr)) return PyNumber_Subtract(nonlinear_form(self).get(), other);
    if (is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::QuadExpr}) || rt::is_ndarray(other) ||
        is_any_operand(other, {Operand::MVar, Operand::MLinExpr, Operand::MQuadExpr}) || isscalar(other) ||
        issparse(other)) {
        Ref negated = Ref::steal(PyNumber_Multiply(minus_one().get(), other));
        return PyNumber_Add(self, negated.get());
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// Computes other - self as (-1.0 * self) + other. The negated expression's __add__ then dispatches
// on other.
PyObject *mquadexpr___rsub__(const Args &a) {
    PyObject *self = a[0], *other = a[1];
    if (is_operand(other, Operand::NLExpr)) return PyNumber_Subtract(other, nonlinear_form(self).get());
    Ref negated = Ref::steal(PyNumber_Multiply(minus_one().get(), self));
    return PyNumber_Add(negated.get(), other);
}

// Adds the negated operand in place, so __iadd__ may change self's storage and return it.
PyObject *mquadexpr___isub__(const Args &a) {
    Ref negated = Ref::steal(PyNumber_Multiply(minus_one().get(), a[1]));
    return PyNumber_InPlaceAdd(a[0], negated.get());
}

}  // namespace tk
