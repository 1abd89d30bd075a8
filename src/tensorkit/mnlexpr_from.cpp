// mnlexpr_from.cpp - the conversion of every matrix kind into arrays of expression trees
// (_coerce_to_exprtree_array) and the class methods that build MNLExpr from them.
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

// The tree of one quadratic cell: the linear part's terms, then the quadratic terms; one term
// stands alone, any other number gets one n-ary sum.
static Ref quadratic_cell_tree(PyObject *qe, PyObject *le) {
    Ref lin_terms = exprtree_attr(RT_STR("_linexpr_terms"))(le);
    Ref quad_terms = exprtree_attr(RT_STR("_quadexpr_terms"))(qe);
    Ref children = Ref::steal(PySequence_List(lin_terms.get()));
    Ref extended = children.call_method(RT_STR("extend"), quad_terms);
    if (PyList_GET_SIZE(children.get()) == 1) return Ref::borrow(PyList_GET_ITEM(children.get(), 0));
    Ref args = Ref::steal(PyList_AsTuple(children.get()));
    return Ref::steal(PyObject_Call(exprtree_attr(RT_STR("_from_plus")).get(), args.get(), nullptr));
}

static Ref mquadexpr_trees(PyObject *value) {
    Ref v = Ref::borrow(value);
    Ref qearr;
    if (v.attr(RT_STR("_is_compact")).truth()) {
        // A compact quadratic expression has at most one cell: all of them take the one QuadExpr.
        qearr = np().attr(RT_STR("empty")).call_kw(RT_KWNAMES("dtype"),
                                                                       v.attr(RT_STR("shape")), RT_STR("O"));
        Ref qe = v.call_method(RT_STR("_extract_quadexpr"));
        qearr.setitem(Py_Ellipsis, qe.get());
    } else {
        qearr = v.attr(RT_STR("_qearr"));
    }
    Ref ndle = v.attr(RT_STR("_ndle"));
    if (ndle.attr(RT_STR("_is_compact")).truth()) ndle = ndle.call_method(RT_STR("_to_full"));
    Ref learr = ndle.attr(RT_STR("_learr"));
    if (rt::assertions_enabled())
        rt::check_assert(rt::equal(qearr.attr(RT_STR("shape")), learr.attr(RT_STR("shape"))));
    return vectorize2(qearr.get(), learr.get(), quadratic_cell_tree);
}

PyObject *mnlexpr__coerce_to_exprtree_array(const Args &a) {
    PyObject *value = a[0];
    if (is_operand(value, Operand::MNLExpr)) {
        // The elements' own trees, nothing copied.
        Ref nlexpr = RT_GLOBAL(g_globals, "NLExpr");
        return vectorize(nlearr_of(value).get(), Otypes::Declared, [&](PyObject *nle) { return root_of(nle, nlexpr); })
            .release();
    }
    if (is_operand(value, Operand::MVar)) {
        Ref from_var = exprtree_attr(RT_STR("_from_var"));
        Ref vararr = Ref::borrow(value).attr(RT_STR("_vararr"));
        return vectorize(vararr.get(), Otypes::Declared, [&](PyObject *x) { return from_var(x); }).release();
    }
    if (is_operand(value, Operand::MLinExpr)) {
        // A compact operand is converted from a full copy and keeps its own form.
        Ref v = Ref::borrow(value);
        if (v.attr(RT_STR("_is_compact")).truth()) v = v.call_method(RT_STR("_to_full"));
        Ref from_linexpr = exprtree_attr(RT_STR("_from_linexpr"));
        Ref learr = v.attr(RT_STR("_learr"));
        return vectorize(learr.get(), Otypes::Declared, [&](PyObject *le) { return from_linexpr(le); }).release();
    }
    if (is_operand(value, Operand::MQuadExpr)) return mquadexpr_trees(value).release();
    if (rt::is_ndarray(value)) {
        Ref from_constant = exprtree_attr(RT_STR("_from_constant"));
        return vectorize(value, Otypes::Declared, [&](PyObject *v) { return from_constant(v); }).release();
    }
    PyErr_SetObject(PyExc_TypeError, format_text("Unsupported operand '", value, "'").get());
    return nullptr;
}

// cls(nlearr) with nlearr the trees of `fromobj` (through cls) each wrapped in a new NLExpr.
static PyObject *from_tree_array(PyObject *cls, PyObject *fromobj) {
    Ref trees = Ref::borrow(cls).call_method(RT_STR("_coerce_to_exprtree_array"), fromobj);
    Ref wrap = RT_GLOBAL(g_globals, "NLExpr");
    Ref nlearr = vectorize(trees.get(), Otypes::Declared, [&](PyObject *tree) { return wrap(tree); });
    return Ref::borrow(cls)(nlearr).release();
}

PyObject *mnlexpr__from_ndarray(const Args &a) {
    Ref from_constant = nlexpr_attr(RT_STR("_from_constant"));
    Ref nlearr = vectorize(a[1], Otypes::Declared, [&](PyObject *v) { return from_constant(v); });
    return Ref::borrow(a[0])(nlearr).release();
}

PyObject *mnlexpr__from_mvar(const Args &a) {
    Ref from_var = nlexpr_attr(RT_STR("_from_var"));
    Ref vararr = Ref::borrow(a[1]).attr(RT_STR("_vararr"));
    Ref nlearr = vectorize(vararr.get(), Otypes::Declared, [&](PyObject *x) { return from_var(x); });
    return Ref::borrow(a[0])(nlearr).release();
}

PyObject *mnlexpr__from_mlinexpr(const Args &a) { return from_tree_array(a[0], a[1]); }
PyObject *mnlexpr__from_mquadexpr(const Args &a) { return from_tree_array(a[0], a[1]); }

}  // namespace tk
