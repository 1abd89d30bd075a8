// mnlexpr_matmul.cpp - matrix products of MNLExpr. The index arithmetic of a product is the
// helper module's kernels'; this unit gives them the tree arrays of both operands and what
// they apply per element: one product node per pair of factors (none for a sparse
// coefficient of one) and one n-ary sum per output element.
#include "tensorkit/kernels/csrparts.h"
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

// ---------------------------------------------------------------- per-element functions

PyObject *mnlexpr__sum_terms(const Args &a) {
    Ref terms = Ref::borrow(a[0]);
    Ref wrap = RT_GLOBAL(g_globals, "NLExpr");
    if (terms.len() == 1) return wrap(terms.item(rt::from(0L))).release();
    Ref args = Ref::steal(PySequence_Tuple(terms.get()));
    Ref plus = Ref::steal(PyObject_Call(exprtree_attr(RT_STR("_from_plus")).get(), args.get(), nullptr));
    return wrap(plus).release();
}

// A coefficient equal to one keeps the other factor's tree itself; any other comes first in
// a product node, whichever side of the matrix product it is on.
static PyObject *sparse_term(PyObject *coefficient, PyObject *tree) {
    if (rt::equal(Ref::borrow(coefficient), rt::from(1.0))) return Ref::borrow(tree).release();
    Ref constant = exprtree_attr(RT_STR("_from_constant"))(coefficient);
    return exprtree_attr(RT_STR("_from_multiply"))(constant, tree).release();
}

PyObject *mnlexpr__multiply_term_sparse_right(const Args &a) { return sparse_term(a[1], a[0]); }
PyObject *mnlexpr__multiply_term_sparse_left(const Args &a) { return sparse_term(a[0], a[1]); }

// ---------------------------------------------------------------- products

// MNLExpr(<kernel>(left, right, f_multiply=..., f_sum=MNLExpr._sum_terms))
static Ref product(const Ref &cls, PyObject *kernel, PyObject *left, PyObject *right, const Ref &f_multiply) {
    Ref res = g_globals.ref(kernel).call_kw(RT_KWNAMES("f_multiply", "f_sum"), left, right, f_multiply,
                                          cls.attr(RT_STR("_sum_terms")));
    return cls(res);
}

// self @ other, or other @ self for the reflected form (then an MNLExpr operand is left to its
// own __matmul__). Dense kinds meet in the dense kernel as tree arrays; a sparse matrix is
// handed to its kernel as it is, with the sparse term function of its side.
static PyObject *matmul(PyObject *self, PyObject *other, bool reflected) {
    rt::import_scipy_sparse();  // by every product, dense ones included
    Ref cls = RT_GLOBAL(g_globals, "MNLExpr");
    auto trees = [&](PyObject *o) { return cls.call_method(RT_STR("_coerce_to_exprtree_array"), o); };
    if (is_array_kind(other, !reflected)) {
        Ref first = trees(reflected ? other : self);
        Ref second = trees(reflected ? self : other);
        return product(cls, RT_STR("_dense_matmul_kernel"), first.get(), second.get(),
                       exprtree_attr(RT_STR("_from_multiply")))
            .release();
    }
    if (!issparse(other)) Py_RETURN_NOTIMPLEMENTED;
    // The kernel's conversion of the matrix reads its indices: a broken structure is refused first.
    check_sparse_structure(other);
    Ref selftrees = trees(self);
    if (reflected)
        return product(cls, RT_STR("_sparse_left_matmul_kernel"), other, selftrees.get(),
                       cls.attr(RT_STR("_multiply_term_sparse_left")))
            .release();
    return product(cls, RT_STR("_sparse_right_matmul_kernel"), selftrees.get(), other,
                   cls.attr(RT_STR("_multiply_term_sparse_right")))
        .release();
}

PyObject *mnlexpr___matmul__(const Args &a) { return matmul(a[0], a[1], false); }
PyObject *mnlexpr___rmatmul__(const Args &a) { return matmul(a[0], a[1], true); }

}  // namespace tk
