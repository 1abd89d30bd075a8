// mquadexpr_copy.cpp - MQuadExpr's deep copies (compact and full) and the element loops that
// call the core's methods on every QuadExpr of the element array: copy(), _normalize(),
// _flatten() and clear(). Element arrays that are only read are opened read-only, so a
// read-only array is not refused; the elements themselves are changed in place.
#include "tensorkit/kernels/exprkernels.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"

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
    Ref Q = sparse.attr(RT_STR("coo_matrix")).call_kw(RT_KWNAMES("copy"), xQy[1], Py_True);
    Ref y = xQy[2].call_method(RT_STR("copy"));
    rt::check(PyList_Append(out.get(), rt::tuple({x.get(), Q.get(), y.get()}).get()));
    return out.release();
}

PyObject *mquadexpr__copy_full(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref numpy = np();
    Ref ndle = self.attr(RT_STR("_ndle")).call_method(RT_STR("copy"));
    Ref copies = copy_elements(self.attr(RT_STR("_qearr")).get(), QuadExprType);
    return new_full_quad(mquadexpr_class().get(), copies.get(), ndle.get()).release();
}

PyObject *mquadexpr__normalize(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref numpy = np();
    Ref r = self.attr(RT_STR("_ndle")).call_method(RT_STR("_normalize"));
    if (is_compact(a[0])) Py_RETURN_NONE;
    call_each(self.attr(RT_STR("_qearr")).get(), RT_STR("_normalize"), QuadExprType, NPY_ITER_READONLY | NPY_ITER_BUFFERED);
    Py_RETURN_NONE;
}

PyObject *mquadexpr__flatten(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref numpy = np();
    if (is_compact(a[0])) Py_RETURN_NONE;
    call_each(self.attr(RT_STR("_qearr")).get(), RT_STR("_flatten"), nullptr, NPY_ITER_READONLY | NPY_ITER_ZEROSIZE_OK);
    Py_RETURN_NONE;
}

PyObject *mquadexpr__clear_quad_array(const Args &a) {
    Ref numpy = np();
    call_each(a[0], RT_STR("clear"), QuadExprType, NPY_ITER_READONLY);
    Py_RETURN_NONE;
}

void check_quad_elements(PyObject *qearr) { expect_elements(qearr, QuadExprType, 0); }

}  // namespace tk
