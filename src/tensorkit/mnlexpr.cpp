// mnlexpr.cpp - the class MNLExpr of quovrapy._tensorkit (an n-dimensional array of the core
// module's NLExpr objects, derived from its GenExpr): its docstrings and its member table in
// creation order. The member bodies live in the mnlexpr_*.cpp units (see mnlexpr.h).
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

// ---------------------------------------------------------------- docstrings

static const char mnlexpr_doc[] =
    "\n    Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n"
    "    Objects of this class result from operations with MVar objects (add,\n"
    "    multiply, matrix multiply, divide, power) and from applying the functions\n"
    "    of the package's nlfunc module of nonlinear functions.\n\n"
    "    The shape, the number of dimensions and the broadcasting rules of an\n"
    "    MNLExpr follow those of a NumPy ndarray.\n    ";

// This is the only docstring in the member table; it rides as the fourth field of the `sum` entry,
// while every other member is built without one. Its example shapes follow the NumPy reduction
// rule the class follows: summing a (2, 2) array along axis 0 or 1 drops that axis and leaves
// (2,), and summing with `axis=None` leaves a scalar-shaped () result.
static const char doc_sum[] =
    "\n  ROUTINE:\n    sum(axis=None)\n\n"
    "  PURPOSE:\n    Sum the elements of the MNLExpr.\n\n"
    "  ARGUMENTS:\n    axis (int, optional): Axis along which to sum. With None (the default),\n"
    "      summation takes place along all axes.\n\n"
    "  RETURN VALUE:\n    An MNLExpr representing the sum.\n\n"
    "  EXAMPLE:\n    x = model.addMVar((2, 2))\n    y = model.addMVar((2, 2))\n    expr = x / y\n"
    "    expr.sum(axis=0)  # MNLExpr of shape (2,)\n"
    "    expr.sum(axis=1)  # MNLExpr of shape (2,)\n"
    "    expr.sum()        # MNLExpr of shape ()\n  ";

// ---------------------------------------------------------------- the class

static rt::MemberDef mnlexpr_members[] = {
    {rt::Kind::Method, {"__init__", "self, nlearr", mnlexpr___init__}},
    {rt::Kind::Method, {"__repr__", "self", mnlexpr___repr__}},
    {rt::Kind::Static, {"_coerce_to_exprtree_array", "value", mnlexpr__coerce_to_exprtree_array}},
    {rt::Kind::Class, {"_from_ndarray", "cls, fromobj", mnlexpr__from_ndarray}},
    {rt::Kind::Class, {"_from_mvar", "cls, fromobj", mnlexpr__from_mvar}},
    {rt::Kind::Class, {"_from_mlinexpr", "cls, fromobj", mnlexpr__from_mlinexpr}},
    {rt::Kind::Class, {"_from_mquadexpr", "cls, fromobj", mnlexpr__from_mquadexpr}},
    {rt::Kind::Method, {"_addAsConstr", "self, model, resvar, name", mnlexpr__addAsConstr}},
    {rt::Kind::Property, {"shape", "self", mnlexpr_shape}},
    {rt::Kind::Property, {"size", "self", mnlexpr_size}},
    {rt::Kind::Property, {"ndim", "self", mnlexpr_ndim}},
    {rt::Kind::Method, {"__getitem__", "self, obj", mnlexpr___getitem__}},
    {rt::Kind::Method, {"__setitem__", "self, obj, value", mnlexpr___setitem__}},
    {rt::Kind::Method, {"item", "self", mnlexpr_item}},
    {rt::Kind::Method, {"_dispatch_unary_op", "self, func", mnlexpr__dispatch_unary_op}},
    {rt::Kind::Method, {"_idispatch_unary_op", "self, func", mnlexpr__idispatch_unary_op}},
    {rt::Kind::Method, {"_dispatch_binary_op", "self, other, func", mnlexpr__dispatch_binary_op}},
    {rt::Kind::Method, {"_rdispatch_binary_op", "self, other, func", mnlexpr__rdispatch_binary_op}},
    {rt::Kind::Method, {"_idispatch_binary_op", "self, other, func", mnlexpr__idispatch_binary_op}},
    {rt::Kind::Method, {"__eq__", "self, other", mnlexpr___eq__}},
    {rt::Kind::Method, {"__ne__", "self, other", mnlexpr___ne__}},
    {rt::Kind::Method, {"__le__", "self, other", mnlexpr___le__}},
    {rt::Kind::Method, {"__ge__", "self, other", mnlexpr___ge__}},
    {rt::Kind::Method, {"__neg__", "self", mnlexpr___neg__}},
    {rt::Kind::Method, {"__add__", "self, other", mnlexpr___add__}},
    {rt::Kind::Method, {"__radd__", "self, other", mnlexpr___radd__}},
    {rt::Kind::Method, {"__iadd__", "self, other", mnlexpr___iadd__}},
    {rt::Kind::Method, {"__sub__", "self, other", mnlexpr___sub__}},
    {rt::Kind::Method, {"__rsub__", "self, other", mnlexpr___rsub__}},
    {rt::Kind::Method, {"__isub__", "self, other", mnlexpr___isub__}},
    {rt::Kind::Method, {"__mul__", "self, other", mnlexpr___mul__}},
    {rt::Kind::Method, {"__rmul__", "self, other", mnlexpr___rmul__}},
    {rt::Kind::Method, {"__imul__", "self, other", mnlexpr___imul__}},
    {rt::Kind::Method, {"__pow__", "self, other", mnlexpr___pow__}},
    {rt::Kind::Method, {"__rpow__", "self, other", mnlexpr___rpow__}},
    {rt::Kind::Method, {"__ipow__", "self, other", mnlexpr___ipow__}},
    {rt::Kind::Method, {"__truediv__", "self, other", mnlexpr___truediv__}},
    {rt::Kind::Method, {"__rtruediv__", "self, other", mnlexpr___rtruediv__}},
    {rt::Kind::Method, {"__itruediv__", "self, other", mnlexpr___itruediv__}},
    {rt::Kind::Static, {"_sum_terms", "terms", mnlexpr__sum_terms}},
    {rt::Kind::Static, {"_multiply_term_sparse_right", "left_tree, right", mnlexpr__multiply_term_sparse_right}},
    {rt::Kind::Static, {"_multiply_term_sparse_left", "left, right_tree", mnlexpr__multiply_term_sparse_left}},
    {rt::Kind::Method, {"__matmul__", "self, other", mnlexpr___matmul__}},
    {rt::Kind::Method, {"__rmatmul__", "self, other", mnlexpr___rmatmul__}},
    {rt::Kind::Method, {"sum", "self, axis=None", mnlexpr_sum, doc_sum}},
};

// The class is built once from the member table above, in table order, with GenExpr as its only
// base. GenExpr is looked up in the module namespace at the moment this runs, so the module must
// already hold GenExpr by then. A later rebinding of that name does not change the base of a class
// already built.
rt::Ref make_mnlexpr_class() {
    // The base is read from the module namespace now, as the class statement would.
    rt::Ref bases = rt::tuple({RT_GLOBAL(g_globals, "GenExpr").get()});
    // `__array_priority__` is set to 100 as a class attribute. A NumPy ndarray compares this value
    // with its own when it meets an MNLExpr operand in a binary operation, and with the higher
    // priority NumPy defers to this class's reflected operators, such as `__radd__` and
    // `__rmatmul__`. Without it, NumPy could treat an MNLExpr as an ordinary object and operate
    // element by element itself.
    return rt::build_class(module_name, "MNLExpr", bases.get(), mnlexpr_doc, {{"__array_priority__", rt::from(100L)}},
                           mnlexpr_members);
}

}  // namespace tk
