// mquadexpr_iadd.cpp - the in-place sum of MQuadExpr (`+=`): constants and linear operands
// through the linear part's own +=, quadratic operands part by part (compact) or element by
// element (full), every element checked before anything changes.
#include "tensorkit/kernels/cellloops.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/scipystandins.h"

using rt::Args;
using rt::Ref;

namespace tk {

// self._ndle += other, the result stored back (the linear part's += refuses an operand that
// would enlarge it, before anything changes).
static void add_to_linear_part(PyObject *self, PyObject *other) {
    Ref sum = Ref::steal(PyNumber_InPlaceAdd(ndle_of(self).get(), other));
    Ref::borrow(self).setattr(RT_STR("_ndle"), sum);
}

// ---------------------------------------------------------------- in-place sums

PyObject *mquadexpr___iadd__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    bool compact = on_compact_path(a[0]);
    if (is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::MLinExpr}) || rt::is_ndarray(other) ||
        issparse(other)) {
        add_to_linear_part(a[0], other);
    } else if (is_operand(other, Operand::QuadExpr)) {
        Ref wrapped = mquadexpr_class().call_method(RT_STR("_from_quad_expr"), other);
        return PyNumber_InPlaceAdd(a[0], wrapped.get());
    } else if (is_operand(other, Operand::MQuadExpr)) {
        return self.call_method(compact ? RT_STR("_iadd_compact_mquadexpr") : RT_STR("_iadd_full_mquadexpr"), other)
            .release();
    } else if (isscalar(other)) {
        add_to_linear_part(a[0], other);
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    return self.release();
}

PyObject *mquadexpr__iadd_compact_mquadexpr(const Args &a) {
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    bool compact_operand = is_compact(a[1]);
    // A full operand's element is checked before the linear part changes: a foreign one
    // leaves the expression as it was.
    if (!compact_operand) expect_elements(other.attr(RT_STR("_qearr")).get(), QuadExprType);
    add_to_linear_part(a[0], ndle_of(a[1]).get());
    // An expression without elements has no quadratic part to receive the operand's.
    if (compact_operand) {
        Ref r = other.call_method(RT_STR("_concat_quadparts"));
        Ref parts = other.attr(RT_STR("_quadparts"));
        if (parts.len() > 0 && has_elements(self)) {
            std::vector<Ref> xQy = unpack(parts.at(0).get(), 3);
            Ref x = xQy[0].call_method(RT_STR("copy"));
            Ref Q = coo_same_copy(xQy[1].get(), false);
            if (!Q) Q = xQy[1].call_method(RT_STR("copy"));
            Ref y = xQy[2].call_method(RT_STR("copy"));
            r = self.call_method(RT_STR("_add_quadpart"), x, Q, y);
        }
    } else {
        Ref r = self.call_method(RT_STR("_convert_to_full"));
        if (has_elements(self)) {
            Ref target = self.attr(RT_STR("_qearr")).call_method(RT_STR("item"));
            Ref source = other.attr(RT_STR("_qearr")).call_method(RT_STR("item"));
            r = target.call_method(RT_STR("add"), source);
        }
    }
    return self.release();
}

PyObject *mquadexpr__iadd_full_mquadexpr(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    Ref qearr = self.attr(RT_STR("_qearr"));
    Ref B = is_compact(a[1]) ? other.call_method(RT_STR("_to_full")).attr(RT_STR("_qearr")) : other.attr(RT_STR("_qearr"));
    // Every element of both arrays is checked before the linear part changes, so a foreign
    // element leaves the expression as it was.
    expect_elements(qearr.get(), QuadExprType);
    expect_elements(B.get(), QuadExprType);
    // An operand that holds some of the target's elements at other positions (a shifted or
    // reversed view, a broadcast element of the target) would be read after earlier steps
    // changed them: it is read from a copy. The same objects at the same places (q += q)
    // double in place.
    if (!same_objects(qearr.get(), B.get()) && share_objects(qearr.get(), B.get()))
        B = copy_elements(B.get(), QuadExprType);
    add_to_linear_part(a[0], ndle_of(a[1]).get());
    // Both arrays are only read (the elements change, not the cells), so neither is refused for
    // not being writeable after the linear part was added; the operand broadcasts to the target.
    rt::NdIter it({{qearr.get(), NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST, NPY_OBJECT},
                   {B.get(), NPY_ITER_READONLY | NPY_ITER_COPY, NPY_OBJECT}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK);
    it.for_each_cells<PyObject *, PyObject *>([](Py_ssize_t n, rt::Cells<PyObject *> to, rt::Cells<PyObject *> from) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref target = Ref::borrow(to[i]), source = Ref::borrow(from[i]);
            as_quadexpr(target.get());
            as_quadexpr(source.get());
            Ref r = target.call_method(RT_STR("add"), source);
        }
    });
    return self.release();
}

}  // namespace tk
