// mquadexpr_reduce.cpp - MQuadExpr as a whole: deep copies (compact and full), the element
// loops that call the core's methods on every QuadExpr (_normalize(), _flatten(), clear()),
// sums along axes (the quadratic term lists concatenated into new elements in one pass),
// values under the current solution (one bulk read of each part's variables for the compact
// form, one evaluation per element for the full form) and constants. Element arrays that are
// only read are opened read-only; the elements themselves are changed in place.
#include "tensorkit/kernels/exprkernels.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/scipystandins.h"
#include "fusedops.h"

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mquadexpr_copy(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    return self.call_method(is_compact(a[0]) ? RT_STR("_copy_compact") : RT_STR("_copy_full")).release();
}

PyObject *mquadexpr__copy_compact(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref MQuadExpr = mquadexpr_class();
    Ref parts = self.call_method(RT_STR("_copy_quadparts"));
    Ref ndle = self.attr(RT_STR("_ndle")).call_method(RT_STR("copy"));
    return new_compact_quad(MQuadExpr.get(), parts.get(), ndle.get()).release();
}

PyObject *mquadexpr__copy_quadparts(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref sparse = sp();
    Ref out = Ref::steal(PyList_New(0));
    if (self.attr(RT_STR("_quadparts")).len() == 0) return out.release();
    std::vector<Ref> xQy = merged_quad_part(self);
    Ref x = xQy[0].call_method(RT_STR("copy"));
    Ref Q = coo_same_copy(xQy[1].get(), true);
    if (!Q) Q = sparse.attr(RT_STR("coo_matrix")).call_kw(RT_KWNAMES("copy"), xQy[1], Py_True);
    Ref y = xQy[2].call_method(RT_STR("copy"));
    rt::check(PyList_Append(out.get(), rt::tuple({x.get(), Q.get(), y.get()}).get()));
    return out.release();
}

PyObject *mquadexpr__copy_full(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    rt::import_numpy();
    Ref ndle = self.attr(RT_STR("_ndle")).call_method(RT_STR("copy"));
    Ref copies = copy_elements(self.attr(RT_STR("_qearr")).get(), QuadExprType);
    return new_full_quad(mquadexpr_class().get(), copies.get(), ndle.get()).release();
}

PyObject *mquadexpr__normalize(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    rt::import_numpy();
    Ref r = self.attr(RT_STR("_ndle")).call_method(RT_STR("_normalize"));
    if (is_compact(a[0])) Py_RETURN_NONE;
    call_each(self.attr(RT_STR("_qearr")).get(), RT_STR("_normalize"), QuadExprType, NPY_ITER_READONLY | NPY_ITER_BUFFERED);
    Py_RETURN_NONE;
}

PyObject *mquadexpr__flatten(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    rt::import_numpy();
    if (is_compact(a[0])) Py_RETURN_NONE;
    call_each(self.attr(RT_STR("_qearr")).get(), RT_STR("_flatten"), nullptr, NPY_ITER_READONLY | NPY_ITER_ZEROSIZE_OK);
    Py_RETURN_NONE;
}

PyObject *mquadexpr__clear_quad_array(const Args &a) {
    rt::import_numpy();
    call_each(a[0], RT_STR("clear"), QuadExprType, NPY_ITER_READONLY);
    Py_RETURN_NONE;
}

void check_quad_elements(PyObject *qearr) { expect_elements(qearr, QuadExprType, 0); }

// ---------------------------------------------------------------- sums along axes

// The stored quadratic lists of a QuadExpr, read without flattening (the caller flattened
// the elements and runs no Python code until it is done with them).
static QuadExprObject *stored_quad_lists(PyObject *o) {
    QuadExprObject *qe = as_quadexpr(o);
    PyObject *c = qe->coeffs, *v1 = qe->vars1, *v2 = qe->vars2;
    if (!c || !v1 || !v2 || !PyList_Check(c) || !PyList_Check(v1) || !PyList_Check(v2) ||
        PyList_GET_SIZE(c) != PyList_GET_SIZE(v1) || PyList_GET_SIZE(c) != PyList_GET_SIZE(v2))
        rt::raisef(PyExc_TypeError, "the term fields of this %.200s are not lists of equal length", Py_TYPE(o)->tp_name);
    return qe;
}

// target's three quadratic lists extended in place by source's, list by list.
// Fused twin: fused_quadratic_terms_into (fusedops.h).
static void append_quadratic_terms(PyObject *target, PyObject *source) {
    QuadExprObject *to = stored_quad_lists(target), *from = stored_quad_lists(source);
    for (auto field : {&QuadExprObject::coeffs, &QuadExprObject::vars1, &QuadExprObject::vars2}) {
        PyObject *list = to->*field;
        Py_ssize_t end = PyList_GET_SIZE(list);
        rt::check(PyList_SetSlice(list, end, end, from->*field));
    }
}

// Fused twin: fused_quadratic_terms_into (fusedops.h).
PyObject *mquadexpr_sum(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    PyObject *axis = a[1];
    Ref r = self.call_method(RT_STR("_convert_to_full"));
    Ref qearr = self.attr(RT_STR("_qearr"));
    Shape shape = shape_of(qearr.attr(RT_STR("shape")).get());
    std::vector<int> axes = axes_list(axis, (Py_ssize_t)shape.size());
    Shape kept = kept_lengths(shape, axes);
    Ref linear = self.attr(RT_STR("_ndle")).call_method(RT_STR("sum"), axis);
    if (rt::assertions_enabled())
        rt::check_assert(rt::equal(linear.attr(RT_STR("shape")), shape_tuple(kept)));
    Ref result = mquadexpr_class().attr(RT_STR("_from_mlinexpr")).call_kw(RT_KWNAMES("force_full"), linear, Py_True);
    r = self.call_method(RT_STR("_flatten"));
    rt::GcPause pause;  // no collection (and so no finaliser) between the flattening and the reads
    Ref into = result.attr(RT_STR("_qearr"));
    if (!fused_quadratic_terms_into(qearr.get(), into.get(), axes))
        reduce_into(qearr.get(), into.get(), std::move(axes), append_quadratic_terms);
    return result.release();
}

// ---------------------------------------------------------------- values

// A solution vector as float64 cells: the array `values` itself when it is one-dimensional
// float64, else NumPy's float64 conversion of it.
static Ref as_float_vector(Ref values) {
    if (rt::is_plain_ndarray(values.get())) {
        rt::BufferView view(values.get(), PyBUF_STRIDES | PyBUF_FORMAT);
        if (view.ndim() == 1 && view.holds<double>()) return values;
    }
    Ref numpy = np();
    Ref converted = numpy.attr(RT_STR("asarray")).call_kw(RT_KWNAMES("dtype"), values, numpy.attr(RT_STR("float64")));
    return converted.call_method(RT_STR("reshape"), rt::from(-1L));
}

// x^T Q y over the stored entries of the COO matrix Q (duplicates summed, as SciPy sums them).
static double bilinear_value(const Ref &Q, PyObject *xvalues, PyObject *yvalues) {
    CoordinateView entries(Q.get());
    rt::BufferView xb(xvalues, PyBUF_STRIDES | PyBUF_FORMAT), yb(yvalues, PyBUF_STRIDES | PyBUF_FORMAT);
    rt::Cells<double> xs = xb.cells<double>(), ys = yb.cells<double>();
    double total = 0.0;
    entries.for_each_entry([&](Py_ssize_t r, Py_ssize_t c, double v) {
        if ((size_t)r >= (size_t)xs.count || (size_t)c >= (size_t)ys.count)
            rt::raisef(PyExc_IndexError, "entry (%zd, %zd) of a compact part is out of bounds for (%zd, %zd)", r, c,
                       xs.count, ys.count);
        total += v * xs[r] * ys[c];
    });
    return total;
}

PyObject *mquadexpr_getValue(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    Ref result = self.attr(RT_STR("_ndle")).call_method(RT_STR("getValue"));
    Ref quadratic;
    if (is_compact(a[0])) {
        std::vector<Ref> xQy = unpack(self.call_method(RT_STR("_extract_xQy")).get(), 3);
        if (xQy[1].is_none()) return result.release();
        // One bulk read of each variable vector (one for x @ Q @ x).
        Ref xvalues = as_float_vector(xQy[0].attr(RT_STR("X")));
        Ref yvalues = xQy[2].is(xQy[0]) ? xvalues : as_float_vector(xQy[2].attr(RT_STR("X")));
        quadratic = rt::from(bilinear_value(xQy[1], xvalues.get(), yvalues.get()));
    } else {
        quadratic = element_values(self.attr(RT_STR("_qearr")).get(), RT_STR("getValue"), nullptr);
    }
    return PyNumber_InPlaceAdd(result.get(), quadratic.get());
}

PyObject *mquadexpr__getConstant(const Args &a) {
    return Ref::borrow(a[0]).attr(RT_STR("_ndle")).call_method(RT_STR("getConstant")).release();
}

// ---------------------------------------------------------------- clearing

PyObject *mquadexpr_clear(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    // A full expression's elements are checked before the linear part is cleared: a foreign
    // one leaves the expression as it was.
    if (!is_compact(a[0])) check_quad_elements(self.attr(RT_STR("_qearr")).get());
    Ref r = self.attr(RT_STR("_ndle")).call_method(RT_STR("clear"));
    if (is_compact(a[0])) self.setattr(RT_STR("_quadparts"), Ref::steal(PyList_New(0)));
    else r = mquadexpr_class().call_method(RT_STR("_clear_quad_array"), self.attr(RT_STR("_qearr")));
    Py_RETURN_NONE;
}

}  // namespace tk
