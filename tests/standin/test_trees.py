# Tests of NLExpr and the _ExprTree builders: builders keep the exact child objects and
# their argument order, coercion rules for linear and quadratic expressions, term iterators,
# collector tracking of trees and expressions, construction hooks of NLExpr classes.
import gc
import weakref

import pytest

from quovrapy._nucleus import GenExpr, LinExpr, NLExpr, QuadExpr, Var, _ExprTree as T

X, Y = Var(name="x"), Var(name="y")


@pytest.mark.parametrize("builder,op", [(T._from_minus, "minus"), (T._from_multiply, "multiply"),
                                        (T._from_divide, "divide"), (T._from_pow, "pow")])
def test_binary_builders_keep_children_and_order(builder, op):
    a, b = T._from_var(X), T._from_constant(2)
    t = builder(a, b)
    assert t.op == op and len(t.children) == 2 and t.children[0] is a and t.children[1] is b
    assert a._structure() == ("var", X) and b._structure() == ("const", 2.0)


def test_nary_and_unary_builders():
    ts = [T._from_var(X), T._from_var(Y), T._from_constant(1)]
    assert T._from_plus()._structure() == ("plus",)
    p = T._from_plus(*ts)
    assert all(c is t for c, t in zip(p.children, ts)) and len(p.children) == 3
    assert T._from_square(ts[0]).children[0] is ts[0] and T._from_uminus(ts[1]).children[0] is ts[1]
    with pytest.raises(ValueError):
        T._from_constant("abc")


def test_nlexpr_constructors_share_trees():
    a, b = NLExpr._from_var(X), NLExpr._from_constant(3)
    s = NLExpr._from_plus(a, b)
    assert s._root.children[0] is a._root and s._root.children[1] is b._root
    assert NLExpr._from_plus()._root._structure() == ("plus",)
    c = a.copy()
    assert c is not a and c._root is a._root
    assert NLExpr._coerce_to_exprtree(a) is a._root
    with pytest.raises(TypeError):
        NLExpr._coerce_to_exprtree("x")


def test_linexpr_terms_and_coercion():
    assert list(T._linexpr_terms(LinExpr())) == []
    (only,) = T._linexpr_terms(LinExpr(X))
    assert only._structure() == ("var", X)
    e = LinExpr([1.0, 2.0], [X, Y]) + 3
    assert [t._structure() for t in T._linexpr_terms(e)] == [
        ("var", X), ("multiply", ("const", 2.0), ("var", Y)), ("const", 3.0)]
    assert T._from_linexpr(LinExpr())._structure() == ("const", 0.0)
    assert T._from_linexpr(LinExpr(X))._structure() == ("var", X)
    assert T._from_linexpr(e)._structure()[0] == "plus"


def test_quadexpr_terms_and_coercion():
    q = X * Y + 2 * (Y * Y)
    assert [t._structure() for t in T._quadexpr_terms(q)] == [
        ("multiply", ("var", X), ("var", Y)),
        ("multiply", ("multiply", ("const", 2.0), ("var", Y)), ("var", Y))]
    assert NLExpr._coerce_to_exprtree(X * Y)._structure() == ("multiply", ("var", X), ("var", Y))
    mixed = NLExpr._coerce_to_exprtree(X * Y + X)
    assert mixed._structure() == ("plus", ("var", X), ("multiply", ("var", X), ("var", Y)))
    assert list(T._quadexpr_terms(QuadExpr(X))) == []


def test_nlexpr_operator_argument_order():
    a = NLExpr._from_var(X)
    assert (2 - a)._root._structure() == ("minus", ("const", 2.0), ("var", X))
    assert (a / Y)._root._structure() == ("divide", ("var", X), ("var", Y))
    assert (Y ** a)._root._structure() == ("pow", ("var", Y), ("var", X))
    assert (-a)._root._structure() == ("uminus", ("var", X))
    assert (-1.0 * a)._root._structure() == ("multiply", ("const", -1.0), ("var", X))


def test_native_linexpr_tree_joins_the_terms_of_the_term_iterator():
    pending = LinExpr(X)
    pending.add(LinExpr([2.0], [Y]) + 4)  # a pending addition: read through copy()
    for le in (pending, LinExpr(), LinExpr(X), LinExpr(5), LinExpr([1.0, -2.0], [X, Y]) + 3):
        got = T._from_linexpr(le)._structure()
        terms = [t._structure() for t in T._linexpr_terms(le)]
        assert got == (("const", 0.0) if not terms else terms[0] if len(terms) == 1 else ("plus",) + tuple(terms))
    assert len(T._from_linexpr(pending).children) == 3
    with pytest.raises(TypeError):
        T._from_linexpr(X)


def test_trees_are_fixed_and_expressions_always_hold_one():
    t = T._from_var(X)
    for field in ("op", "children", "value", "var"):
        with pytest.raises(AttributeError):
            setattr(t, field, None)
    e = NLExpr(t)
    e._root = T._from_constant(1)
    with pytest.raises(AttributeError):
        del e._root
    assert NLExpr()._root._structure() == ("const", 0.0) and isinstance(e, GenExpr)
    with pytest.raises(TypeError):
        T._from_minus(t)


def test_deep_trees_are_released_without_exhausting_the_stack():
    t = T._from_var(X)
    for _ in range(200000):
        t = T._from_uminus(t)
    e = NLExpr(t)
    del t
    del e  # released iteratively, not by one C call per level


class Marker:
    pass


ATOMIC_TREES = [
    lambda: T._from_var(X),
    lambda: T._from_constant(2),
    lambda: T._from_divide(T._from_var(X), T._from_pow(T._from_var(Y), T._from_constant(3))),
    lambda: T._from_linexpr(LinExpr([1.0, 2.0], [X, Y]) + 3),
    lambda: T._from_plus(),
    lambda: T("plus", [T._from_var(X), 2.0]),
]


@pytest.mark.parametrize("make", ATOMIC_TREES)
def test_trees_of_atomic_parts_and_their_expressions_are_untracked(make):
    # Numbers, strings, untracked variables and untracked trees cannot form a cycle.
    t = make()
    e = NLExpr(t)
    assert not gc.is_tracked(t) and not gc.is_tracked(e) and not gc.is_tracked(NLExpr._from_var(X))
    e._root = T._from_uminus(t)
    assert not gc.is_tracked(e)
    e._root = []
    assert gc.is_tracked(e)


class Tree(T):
    pass


class Named(Var):
    pass


@pytest.mark.parametrize("make", [
    lambda: T._from_plus([]),                         # a container child
    lambda: T._from_uminus(T._from_plus([])),         # a tracked child
    lambda: T._from_var(Named(name="n")),             # a variable that may carry a __dict__
    lambda: T("const", (), []),                       # a container value
    lambda: Tree("var", (), None, X),                 # a node that may carry a __dict__
])
def test_trees_that_could_close_a_cycle_are_tracked(make):
    t = make()
    assert gc.is_tracked(t) and gc.is_tracked(NLExpr(t))


def tagged(obj, tag):
    obj.tag = tag
    return obj


@pytest.mark.parametrize("close", [
    lambda box: box.append(T._from_plus(box)),           # node -> list -> node
    lambda box: box.append(NLExpr(T._from_plus(box))),   # expression -> node -> list -> expression
    lambda box: box.append(NLExpr(box)),                 # expression built over the list
    lambda box: box.append(tagged(Tree("plus", box[1:]), box)),  # through a subclass node's __dict__
])
def test_cycles_through_trees_and_expressions_are_collected(close):
    m = Marker()
    ref = weakref.ref(m)
    box = [m, NLExpr._from_var(X)]
    close(box)
    del m, box
    gc.collect()
    assert ref() is None


def test_cycle_through_an_expression_whose_root_is_replaced_is_collected():
    m = Marker()
    ref = weakref.ref(m)
    e = NLExpr._from_var(X)
    e._root = [e, m]
    del e, m
    gc.collect()
    assert ref() is None


def test_children_are_a_new_tuple_of_the_exact_children():
    a, b = T._from_var(X), T._from_constant(1)
    t = T._from_minus(a, b)
    assert type(t.children) is tuple and t.children == (a, b) and t.children[0] is a
    assert T._from_var(X).children == () and T("plus", iter([a, b])).children == (a, b)


def test_nlexpr_class_call_runs_a_replaced_init(monkeypatch):
    # __init__ only: a replaced __new__ would leave the class on the generic slot for the
    # rest of the session.
    t, calls = T._from_var(X), []
    monkeypatch.setattr(NLExpr, "__init__", lambda self, tree: calls.append(tree), raising=False)
    e = NLExpr(t)
    assert type(e) is NLExpr and e._root is t and calls == [t]


def test_nlexpr_class_calls_of_every_form():
    t = T._from_var(X)

    class Sub(NLExpr):
        def __init__(self, tree):
            self.seen = tree

    s = Sub(t)
    assert type(s) is Sub and s.seen is t and s._root is t
    assert NLExpr(tree=t)._root is t and NLExpr(None)._root._structure() == ("const", 0.0)
    with pytest.raises(TypeError):
        NLExpr(t, t)
    with pytest.raises(TypeError):
        NLExpr(t, other=1)
