// mnlexpr.cpp - the class MNLExpr of quovrapy._tensorkit (an n-dimensional array of the core
// module's NLExpr objects, derived from its GenExpr): construction, representation, the
// conversion of every matrix kind into arrays of expression trees, the conversion class
// methods, indexing, item assignment, the comparisons and the nonlinear-constraint hook,
// and the member table of the whole class. Operators: mnlexpr_ops.cpp; products and sum:
// mnlexpr_matmul.cpp.
#include "tensorkit/kernels/exprfields.h"
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

// ---------------------------------------------------------------- shared steps

Ref nlearr_of(PyObject *self) { return Ref::borrow(self).attr(RT_STR("_nlearr")); }

Ref new_mnlexpr(PyObject *arr) { return RT_GLOBAL(globals, "MNLExpr")(arr); }

Ref exprtree_attr(PyObject *name) { return RT_GLOBAL(globals, "_ExprTree").attr(name); }

Ref nlexpr_attr(PyObject *name) { return RT_GLOBAL(globals, "NLExpr").attr(name); }

static void expect_nlexpr(PyObject *o, const Ref &nlexpr) {
    if (!Ref::borrow(o).isinstance(nlexpr)) raise_cannot_convert(o, "NLExpr");
}

Ref root_of(PyObject *nle, const Ref &nlexpr) {
    expect_nlexpr(nle, nlexpr);
    return Ref::borrow(nle).attr(RT_STR("_root"));
}

void expect_nlexprs(PyObject *nlearr, const Ref &nlexpr) {
    for_each_cell(nlearr, [&](PyObject *nle) { expect_nlexpr(nle, nlexpr); });
}

bool is_array_kind(PyObject *o, bool mnlexpr_is_array) {
    return rt::is_ndarray(o) || is_instance_of_global(o, RT_STR("MVar")) || is_instance_of_global(o, RT_STR("MLinExpr")) ||
           is_instance_of_global(o, RT_STR("MQuadExpr")) ||
           (mnlexpr_is_array && is_instance_of_global(o, RT_STR("MNLExpr")));
}

OperandKind classify_operand(PyObject *other, bool mnlexpr_is_array) {
    if (is_array_kind(other, mnlexpr_is_array)) return OperandKind::Array;
    if (is_instance_of_global(other, RT_STR("Var")) || is_linexpr(other) || is_quadexpr(other) ||
        is_instance_of_global(other, RT_STR("NLExpr")) || RT_GLOBAL(globals, "_isscalar")(other).truth())
        return OperandKind::Single;
    return OperandKind::Other;
}

// ---------------------------------------------------------------- construction, representation

PyObject *mnlexpr___init__(const Args &a) {
    // An ordinary assignment, so a subclass's __setattr__ sees it; GenExpr.__init__ is not called.
    Ref::borrow(a[0]).setattr(RT_STR("_nlearr"), a[1]);
    Py_RETURN_NONE;
}

PyObject *mnlexpr___repr__(const Args &a) {
    Ref nleinfo = object_array_text(nlearr_of(a[0]).get(), "MNLExpr.__repr__.<locals>.f");
    Ref shape = Ref::steal(PyObject_Str(nlearr_of(a[0]).attr(RT_STR("shape")).get()));
    return PyUnicode_FromFormat("<MNLExpr %U>\n%U)", shape.get(), nleinfo.get());
}

// ---------------------------------------------------------------- conversion to expression trees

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
    if (is_instance_of_global(value, RT_STR("MNLExpr"))) {
        // The elements' own trees, nothing copied.
        Ref nlexpr = RT_GLOBAL(globals, "NLExpr");
        return vectorize(nlearr_of(value).get(), Otypes::Declared, [&](PyObject *nle) { return root_of(nle, nlexpr); })
            .release();
    }
    if (is_instance_of_global(value, RT_STR("MVar"))) {
        Ref from_var = exprtree_attr(RT_STR("_from_var"));
        Ref vararr = Ref::borrow(value).attr(RT_STR("_vararr"));
        return vectorize(vararr.get(), Otypes::Declared, [&](PyObject *x) { return from_var(x); }).release();
    }
    if (is_instance_of_global(value, RT_STR("MLinExpr"))) {
        // A compact operand is converted from a full copy and keeps its own form.
        Ref v = Ref::borrow(value);
        if (v.attr(RT_STR("_is_compact")).truth()) v = v.call_method(RT_STR("_to_full"));
        Ref from_linexpr = exprtree_attr(RT_STR("_from_linexpr"));
        Ref learr = v.attr(RT_STR("_learr"));
        return vectorize(learr.get(), Otypes::Declared, [&](PyObject *le) { return from_linexpr(le); }).release();
    }
    if (is_instance_of_global(value, RT_STR("MQuadExpr"))) return mquadexpr_trees(value).release();
    if (rt::is_ndarray(value)) {
        Ref from_constant = exprtree_attr(RT_STR("_from_constant"));
        return vectorize(value, Otypes::Declared, [&](PyObject *v) { return from_constant(v); }).release();
    }
    PyErr_SetObject(PyExc_TypeError, format_text("Unsupported operand '", value, "'").get());
    return nullptr;
}

// ---------------------------------------------------------------- conversion class methods

// cls(nlearr) with nlearr the trees of `fromobj` (through cls) each wrapped in a new NLExpr.
static PyObject *from_tree_array(PyObject *cls, PyObject *fromobj) {
    Ref trees = Ref::borrow(cls).call_method(RT_STR("_coerce_to_exprtree_array"), fromobj);
    Ref wrap = RT_GLOBAL(globals, "NLExpr");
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

PyObject *mnlexpr__addAsConstr(const Args &a) {
    return Ref::borrow(a[1]).call_method(RT_STR("addGenConstrNL"), a[2], a[0], a[3]).release();
}

PyObject *mnlexpr_shape(const Args &a) { return nlearr_of(a[0]).attr(RT_STR("shape")).release(); }
PyObject *mnlexpr_size(const Args &a) { return nlearr_of(a[0]).attr(RT_STR("size")).release(); }
PyObject *mnlexpr_ndim(const Args &a) { return nlearr_of(a[0]).attr(RT_STR("ndim")).release(); }

// ---------------------------------------------------------------- indexing, item assignment

PyObject *mnlexpr___getitem__(const Args &a) {
    Ref nlearr = nlearr_of(a[0]);
    Ref sub = nlearr.item(a[1]);
    if (is_instance_of_global(sub.get(), RT_STR("NLExpr"))) return new_mnlexpr(object_array_0d(sub.get()).get()).release();
    // A selection that is not a view of the element array comes from advanced indexing (in any
    // position, mixed with slices too): it gets copies, so that no element is shared.
    if (rt::is_ndarray(sub.get()) &&
        !np().attr(RT_STR("may_share_memory"))(sub, nlearr).truth()) {
        Ref copy = nlexpr_attr(RT_STR("copy"));
        Ref copies = vectorize(sub.get(), Otypes::Declared, [&](PyObject *e) { return copy(e); });
        return new_mnlexpr(copies.get()).release();
    }
    return new_mnlexpr(sub.get()).release();
}

PyObject *mnlexpr___setitem__(const Args &a) {
    PyObject *self = a[0], *value = a[2];
    // The target first: an invalid index fails whatever the value is.
    Ref sub_nlearr = nlearr_of(self).item(a[1]);
    switch (classify_operand(value, true)) {
        case OperandKind::Array: {
            Ref other = Ref::borrow(self).call_method(RT_STR("_coerce_to_exprtree_array"), value);
            expect_nlexprs(sub_nlearr.get(), RT_GLOBAL(globals, "NLExpr"));
            for_each_cell_pair(sub_nlearr.get(), other.get(), [](PyObject *nle, PyObject *tree) {
                rt::check(PyObject_SetAttr(nle, RT_STR("_root"), tree));
            });
            break;
        }
        case OperandKind::Single: {
            Ref tree = nlexpr_attr(RT_STR("_coerce_to_exprtree"))(value);
            expect_nlexprs(sub_nlearr.get(), RT_GLOBAL(globals, "NLExpr"));
            for_each_cell(sub_nlearr.get(), [&](PyObject *nle) { rt::check(PyObject_SetAttr(nle, RT_STR("_root"), tree.get())); });
            break;
        }
        case OperandKind::Other: {
            Ref type_text = Ref::steal(PyObject_Str((PyObject *)Py_TYPE(value)));
            rt::raisef(PyExc_ValueError, "Cannot assign %U to MNLExpr", type_text.get());
        }
    }
    Py_RETURN_NONE;
}

PyObject *mnlexpr_item(const Args &a) {
    return nlearr_of(a[0]).call_method(RT_STR("item")).call_method(RT_STR("copy")).release();
}

// ---------------------------------------------------------------- comparisons

[[noreturn]] static void refuse_comparison(const char *text) {
    Ref code = RT_GLOBAL(globals, "QVR").attr(RT_STR("ERROR_INVALID_ARGUMENT"));
    rt::raise_quovra(globals, code, rt::from(text));
}

PyObject *mnlexpr___eq__(const Args &a) {
    // y == f(x) is the variable's own comparison, whichever side the variable was written on.
    if (is_instance_of_global(a[1], RT_STR("MVar")) || is_instance_of_global(a[1], RT_STR("Var")))
        return PyObject_RichCompare(a[1], a[0], Py_EQ);
    refuse_comparison("Nonlinear constraints must take the form y=f(x)");
}

PyObject *mnlexpr___ne__(const Args &) { refuse_comparison("Inequality constraints not supported"); }
PyObject *mnlexpr___le__(const Args &) { refuse_comparison("Nonlinear constraints must take the form y=f(x)"); }
PyObject *mnlexpr___ge__(const Args &) { refuse_comparison("Nonlinear constraints must take the form y=f(x)"); }

// ---------------------------------------------------------------- docstrings

static const char mnlexpr_doc[] =
    "\n    Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n"
    "    Objects of this class result from operations with MVar objects (add,\n"
    "    multiply, matrix multiply, divide, power) and from applying the functions\n"
    "    of the package's nlfunc module of nonlinear functions.\n\n"
    "    The shape, the number of dimensions and the broadcasting rules of an\n"
    "    MNLExpr follow those of a NumPy ndarray.\n    ";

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

rt::Ref make_mnlexpr_class() {
    // The base is read from the module namespace now, as the class statement would.
    rt::Ref bases = rt::tuple({RT_GLOBAL(globals, "GenExpr").get()});
    return rt::build_class(module_name, "MNLExpr", bases.get(), mnlexpr_doc, {{"__array_priority__", rt::from(100L)}},
                           mnlexpr_members);
}

}  // namespace tk
