// mquadexpr_index.cpp - the read-only face of MQuadExpr: representation, item(), indexing
// (views for basic indexing, copies for any advanced component) and the shape accessors.
#include "tensorkit/kernels/cellloops.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

// The elements of qearr + the linear part's elements at the flat `positions`, for a full
// expression of the exact classes whose parts have one shape; null for anything else.
static Ref shown_sums(const Ref &self, PyObject *positions) {
    Ref ndle = self.attr(RT_STR("_ndle")), qearr = self.attr(RT_STR("_qearr"));
    if ((PyObject *)Py_TYPE(ndle.get()) != mlinexpr_class().get()) return Ref();
    Ref shape = qearr.attr(RT_STR("shape"));
    if (!rt::equal(shape, ndle.attr(RT_STR("shape")))) return Ref();
    Ref index = np().attr(RT_STR("unravel_index"))(Ref::borrow(positions), shape);
    Ref linear = is_compact(ndle.get()) ? compact_elements_at(ndle, positions) : ndle.attr(RT_STR("_learr")).item(index);
    return Ref::steal(PyNumber_Add(qearr.item(index).get(), linear.get()));
}

PyObject *mquadexpr___repr__(const Args &a) {
    Ref numpy = np();
    Ref self = Ref::borrow(a[0]);
    const char *marker = "";
    Ref full = self;
    // A summarised text shows a few elements: only those are summed.
    if (!is_compact(a[0]) && (PyObject *)Py_TYPE(a[0]) == mquadexpr_class().get()) {
        Ref shape = self.attr(RT_STR("shape"));
        Ref positions = shown_positions(shape.get());
        Ref sums = positions ? shown_sums(self, positions.get()) : Ref();
        if (sums) {
            Ref kept = shown_array_text(shape.get(), positions.get(), sums.get(), "MQuadExpr.__repr__.<locals>.<lambda>");
            return PyUnicode_FromFormat("<MQuadExpr %S%s>\n%U)", self.attr(RT_STR("shape")).get(), marker, kept.get());
        }
    }
    if (is_compact(a[0])) {
        Py_ssize_t nparts = self.attr(RT_STR("_quadparts")).len();
        marker = nparts == 0 ? " " : nparts == 1 ? "  " : "   ";
        full = self.call_method(RT_STR("_to_full"));
    }
    Ref ndle = self.attr(RT_STR("_ndle"));
    Ref linear = is_compact(ndle.get()) ? ndle.call_method(RT_STR("_to_full")) : ndle;
    Ref sum = Ref::steal(PyNumber_Add(full.attr(RT_STR("_qearr")).get(), linear.attr(RT_STR("_learr")).get()));
    Ref kept = object_array_text(numpy.attr(RT_STR("asarray"))(sum).get(), "MQuadExpr.__repr__.<locals>.<lambda>");
    return PyUnicode_FromFormat("<MQuadExpr %S%s>\n%U)", full.attr(RT_STR("shape")).get(), marker, kept.get());
}

PyObject *mquadexpr_item(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    if (is_compact(a[0])) return self.call_method(RT_STR("_to_full")).call_method(RT_STR("item")).release();
    Ref quadratic = self.attr(RT_STR("_qearr")).call_method(RT_STR("item"));
    Ref linear = self.attr(RT_STR("_ndle")).call_method(RT_STR("item"));
    return rt::check(PyNumber_Add(quadratic.get(), linear.get()));
}

PyObject *mquadexpr___getitem__(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    PyObject *obj = a[1];
    Ref numpy = np();
    Ref r = self.call_method(RT_STR("_convert_to_full"));
    Ref ndle = self.attr(RT_STR("_ndle")).item(obj);
    Ref qearr = self.attr(RT_STR("_qearr"));
    Ref sub = qearr.item(obj);
    Ref MQuadExpr = mquadexpr_class();
    if (!rt::is_ndarray(sub.get())) {
        as_quadexpr(sub.get());  // one selected element, which must be a QuadExpr
        return new_full_quad(MQuadExpr.get(), numpy.attr(RT_STR("array"))(sub).get(), ndle.get()).release();
    }
    // Basic indexing gives a view of _qearr, shared as such; any advanced component makes a
    // new selection, which gets elements of its own.
    Ref res = new_full_quad(MQuadExpr.get(), sub.get(), ndle.get());
    if (is_view_of(sub.get(), qearr.get())) return res.release();
    return res.call_method(RT_STR("copy")).release();
}

PyObject *mquadexpr_shape(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref shape = self.attr(RT_STR("_ndle")).attr(RT_STR("shape"));
    bool compact = is_compact(a[0]);
    if (rt::assertions_enabled()) {
        if (compact) rt::check_assert(allows_compact_shape(shape.get()));
        else rt::check_assert(rt::equal(shape, self.attr(RT_STR("_qearr")).attr(RT_STR("shape"))));
    }
    return shape.release();
}

PyObject *mquadexpr_ndim(const Args &a) { return ndle_of(a[0]).attr(RT_STR("ndim")).release(); }

PyObject *mquadexpr_size(const Args &a) { return ndle_of(a[0]).attr(RT_STR("size")).release(); }

}  // namespace tk
