# Tests of NLExpr and the _ExprTree builders: builders keep the exact child objects and
# their argument order, coercion rules for linear and quadratic expressions, term iterators.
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
