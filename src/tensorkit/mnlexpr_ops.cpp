// mnlexpr_ops.cpp - the dispatch routines of MNLExpr's arithmetic, which classify the other
// operand, turn it into expression trees and apply a tree builder cell by cell; the two calls
// through which every operator hands them the core module's builders; and the operators that
// are nothing but such a call: `+`, `-` (plain, reflected, in place), `*=` and the divisions.
// Plain and reflected forms build new NLExpr objects; in-place forms rewrite `_root` of the
// NLExpr objects the array holds. Products, powers and unary minus: mnlexpr_mul.cpp.
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

// The other operand's trees: a tree array for the array kinds (through self's coercion), one
// tree for the single kinds.
static Ref operand_trees(PyObject *self, PyObject *other, OperandKind kind) {
    if (kind == OperandKind::Array) return Ref::borrow(self).call_method(RT_STR("_coerce_to_exprtree_array"), other);
    return nlexpr_attr(RT_STR("_coerce_to_exprtree"))(other);
}

static void set_root(PyObject *nle, const Ref &tree) { rt::check(PyObject_SetAttr(nle, RT_STR("_root"), tree.get())); }

// ---------------------------------------------------------------- dispatch routines

PyObject *mnlexpr__dispatch_unary_op(const Args &a) {
    Ref func = Ref::borrow(a[1]);
    Ref wrap = RT_GLOBAL(g_globals, "NLExpr");
    Ref resarr =
        vectorize(nlearr_of(a[0]).get(), Otypes::Learned, [&](PyObject *nle) { return wrap(func(root_of(nle, wrap))); });
    return new_mnlexpr(resarr.get()).release();
}

PyObject *mnlexpr__idispatch_unary_op(const Args &a) {
    Ref func = Ref::borrow(a[1]);
    Ref nlearr = nlearr_of(a[0]), nlexpr = RT_GLOBAL(g_globals, "NLExpr");
    expect_nlexprs(nlearr.get(), nlexpr);  // a foreign element changes nothing
    for_each_cell(nlearr.get(), [&](PyObject *nle) { set_root(nle, func(root_of(nle, nlexpr))); });
    return Ref::borrow(a[0]).release();
}

// A new expression from two operands: each cell is NLExpr(func(t, o)), or NLExpr(func(o, t))
// for the reflected form, t the cell's own tree and o the other operand's.
static PyObject *dispatch_binary(const Args &a, bool reflected) {
    PyObject *self = a[0], *other = a[1];
    Ref func = Ref::borrow(a[2]);
    // An MNLExpr on the left of an operator is served by its own plain operator.
    OperandKind kind = classify_operand(other, !reflected);
    if (kind == OperandKind::Other) Py_RETURN_NOTIMPLEMENTED;
    Ref trees = operand_trees(self, other, kind);
    Ref wrap = RT_GLOBAL(g_globals, "NLExpr");
    auto cell = [&](PyObject *nle, PyObject *o) {
        return reflected ? wrap(func(o, root_of(nle, wrap))) : wrap(func(root_of(nle, wrap), o));
    };
    Ref nlearr = nlearr_of(self), resarr;
    if (kind == OperandKind::Single)
        resarr = vectorize(nlearr.get(), Otypes::Learned, [&](PyObject *nle) { return cell(nle, trees.get()); });
    else if (reflected)
        resarr = vectorize2(trees.get(), nlearr.get(), [&](PyObject *o, PyObject *nle) { return cell(nle, o); });
    else
        resarr = vectorize2(nlearr.get(), trees.get(), cell);
    return new_mnlexpr(resarr.get()).release();
}

PyObject *mnlexpr__dispatch_binary_op(const Args &a) { return dispatch_binary(a, false); }
PyObject *mnlexpr__rdispatch_binary_op(const Args &a) { return dispatch_binary(a, true); }

PyObject *mnlexpr__idispatch_binary_op(const Args &a) {
    PyObject *self = a[0], *other = a[1];
    Ref func = Ref::borrow(a[2]);
    OperandKind kind = classify_operand(other, true);
    if (kind == OperandKind::Other) Py_RETURN_NOTIMPLEMENTED;
    // Converted completely before any cell changes: `x += x` combines the old trees.
    Ref othertrees = operand_trees(self, other, kind);
    Ref nlearr = nlearr_of(self), nlexpr = RT_GLOBAL(g_globals, "NLExpr");
    expect_nlexprs(nlearr.get(), nlexpr);  // a foreign element changes nothing
    if (kind == OperandKind::Array) {
        for_each_cell_pair(nlearr.get(), othertrees.get(),
                           [&](PyObject *nle, PyObject *o) { set_root(nle, func(root_of(nle, nlexpr), o)); });
    } else {
        for_each_cell(nlearr.get(), [&](PyObject *nle) { set_root(nle, func(root_of(nle, nlexpr), othertrees)); });
    }
    return Ref::borrow(self).release();
}

// ---------------------------------------------------------------- operators

// self.<routine>(_ExprTree.<builder>) and self.<routine>(other, _ExprTree.<builder>)
PyObject *unary(PyObject *self, PyObject *routine, PyObject *builder) {
    Ref func = exprtree_attr(builder);
    return Ref::borrow(self).call_method(routine, func).release();
}
PyObject *binary(const Args &a, PyObject *routine, PyObject *builder) {
    Ref func = exprtree_attr(builder);
    return Ref::borrow(a[0]).call_method(routine, a[1], func).release();
}

PyObject *mnlexpr___add__(const Args &a) { return binary(a, RT_STR("_dispatch_binary_op"), RT_STR("_from_plus")); }
PyObject *mnlexpr___radd__(const Args &a) { return binary(a, RT_STR("_rdispatch_binary_op"), RT_STR("_from_plus")); }
PyObject *mnlexpr___iadd__(const Args &a) { return binary(a, RT_STR("_idispatch_binary_op"), RT_STR("_from_plus")); }

PyObject *mnlexpr___sub__(const Args &a) { return binary(a, RT_STR("_dispatch_binary_op"), RT_STR("_from_minus")); }
PyObject *mnlexpr___rsub__(const Args &a) { return binary(a, RT_STR("_rdispatch_binary_op"), RT_STR("_from_minus")); }
PyObject *mnlexpr___isub__(const Args &a) { return binary(a, RT_STR("_idispatch_binary_op"), RT_STR("_from_minus")); }

PyObject *mnlexpr___imul__(const Args &a) { return binary(a, RT_STR("_idispatch_binary_op"), RT_STR("_from_multiply")); }
PyObject *mnlexpr___truediv__(const Args &a) { return binary(a, RT_STR("_dispatch_binary_op"), RT_STR("_from_divide")); }
PyObject *mnlexpr___rtruediv__(const Args &a) { return binary(a, RT_STR("_rdispatch_binary_op"), RT_STR("_from_divide")); }
PyObject *mnlexpr___itruediv__(const Args &a) { return binary(a, RT_STR("_idispatch_binary_op"), RT_STR("_from_divide")); }

}  // namespace tk
