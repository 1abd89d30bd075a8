# Side-by-side tests of the native expression paths against the Python rules of
# quovrapy._nucleus (the reference): every operator of Var, LinExpr and QuadExpr on a table
# of operands (pending additions included), the merge of pending additions, and
# QuadExpr.add. The reference runs Python's binary-operator protocol over the rule methods.
import operator
from fractions import Fraction

import numpy as np
import pytest

from quovrapy._nucleus import LinExpr, NLExpr, QuadExpr, Var, _VarRules

X, Y, Z = Var(name="x"), Var(name="y"), Var(name="z")


def pending_lin():
    """2x + 1 with 3y - 0.5 still pending."""
    e = 2 * X + 1
    e.add(3 * Y - 0.5)
    return e


def pending_quad():
    """x*y + 2z + 1 with -(z*z - x) and 0.5y pending (in the fifth field and the linear part)."""
    q = X * Y + 2 * Z + 1
    q.add(Z * Z - X, -1.0)
    q.add(Y, 0.5)
    return q


EXPRESSIONS = {
    "var": lambda: X,
    "linexpr": lambda: 2 * X - Y + 1.5,
    "pending linexpr": pending_lin,
    "constant linexpr": lambda: LinExpr(2.5),
    "empty linexpr": LinExpr,
    "negative zero constant": lambda: LinExpr(-0.0),
    "quadexpr": lambda: X * Y + 2 * Z + 1,
    "pending quadexpr": pending_quad,
    "quadratic only": lambda: 3 * (X * Z),
}
NUMBERS = {"float": 2.5, "int": 3, "bool": True, "zero": 0.0, "negative zero": -0.0, "large int": 2 ** 70,
           "fraction": Fraction(1, 3)}
RIGHT_NUMBERS = {"np.float64": np.float64(0.5), "np.int64": np.int64(-2)}   # NumPy scalars on the left are NumPy's
OPERANDS = {**EXPRESSIONS, **NUMBERS}

RULES = [(Var, _VarRules), (LinExpr, LinExpr), (QuadExpr, QuadExpr)]
RULE_NAMES = {"add": ("_add", "_radd"), "sub": ("_sub", "_rsub"), "mul": ("_mulop", "_rmulop"),
              "truediv": ("_truediv", "_rtruediv")}


def rule(obj, name):
    for cls, rules in RULES:
        if isinstance(obj, cls):
            return getattr(rules, name)
    return None


def reference(opname, a, b):
    """a <op> b as Python evaluates it, with the rule methods in place of the native slots."""
    forward, reflected = RULE_NAMES[opname]
    f = rule(a, forward)
    r = f(a, b) if f else getattr(a, "__%s__" % opname)(b)
    if r is NotImplemented:
        g = rule(b, reflected)
        r = g(b, a) if g else getattr(b, "__r%s__" % opname)(a)
    if r is NotImplemented:
        raise TypeError("unsupported operands")
    return r


def tree(t):
    if t.op == "var":
        return ("var", id(t.var))
    if t.op == "const":
        return ("const", t.value)
    return (t.op,) + tuple(tree(c) for c in t.children)


def contents(e):
    """Everything a result holds, merged and comparable with ==; variables by identity."""
    if isinstance(e, QuadExpr):
        e._flatten()
        return (type(e), contents(e._lin), e._qcoeffs, [id(v) for v in e._qvars1], [id(v) for v in e._qvars2])
    if isinstance(e, LinExpr):
        e._flatten()
        return (type(e), e._const, e._coeffs, [id(v) for v in e._vars], e._fourth)
    if isinstance(e, NLExpr):
        return (NLExpr, tree(e._root))
    return e


def outcome(f, *args):
    try:
        return contents(f(*args))
    except (TypeError, ValueError, ZeroDivisionError, OverflowError) as exc:
        return type(exc)


def make(name):
    v = {**OPERANDS, **RIGHT_NUMBERS}[name]
    return v() if callable(v) else v


@pytest.mark.parametrize("opname", list(RULE_NAMES))
@pytest.mark.parametrize("left", list(OPERANDS))
def test_binary_operators_equal_the_rules(opname, left):
    rights = [r for r in {**OPERANDS, **RIGHT_NUMBERS} if left in EXPRESSIONS or r in EXPRESSIONS]
    op = getattr(operator, opname)
    differ = [r for r in rights if outcome(op, make(left), make(r)) != outcome(reference, opname, make(left), make(r))]
    assert differ == []


NEGATION = [(Var, _VarRules._neg), (LinExpr, lambda e: LinExpr._mulop(e, -1.0)), (QuadExpr, QuadExpr._neg)]


@pytest.mark.parametrize("name", list(EXPRESSIONS))
def test_negation_equals_the_rules(name):
    ref = next(f for cls, f in NEGATION if isinstance(EXPRESSIONS[name](), cls))
    assert contents(-EXPRESSIONS[name]()) == contents(ref(EXPRESSIONS[name]()))
    if name == "var":
        assert contents(+X) == contents(_VarRules._pos(X))


def chained_lin():
    """Additions of every kind, some multiplied, one through a chain shared with another expression."""
    e = LinExpr([1.0, 2.0], [X, Y])
    e.add(pending_lin(), -2.0)
    e.add(Z, 0.5)
    e.add(4)
    other = LinExpr()
    other._fourth = e._fourth
    other.add(LinExpr(3.0, Z))
    e.add(other, 0.25)
    e.add(LinExpr(), 1.0)
    return e


def chained_quad():
    q = pending_quad()
    q.add(pending_quad(), 0.5)
    q.add(pending_lin(), -1.0)
    q.add(QuadExpr(), 3.0)
    return q


@pytest.mark.parametrize("make", [chained_lin, chained_quad, pending_lin, pending_quad, LinExpr, QuadExpr],
                         ids=lambda f: f.__name__)
def test_merge_of_pending_additions_equals_the_rules(make):
    native, ref = make(), make()
    native._flatten()
    ref._flatten_general()
    assert contents(native) == contents(ref)
    assert native._fourth is None if isinstance(native, LinExpr) else native._fifth is None


ADDITIONS = [
    ((pending_quad(),), {}), ((pending_quad(), -0.5), {}), ((pending_lin(), 2.0), {}), ((X,), {}), ((Y, 3), {}),
    ((1.5,), {}), ((2, -1.0), {}), ((pending_quad(),), {"mult": 2.0}), ((pending_lin(), Fraction(1, 2)), {}),
    ((np.float64(2.0), np.int64(3)), {}),
]


@pytest.mark.parametrize("args,kwargs", ADDITIONS)
def test_quadexpr_add_equals_the_rules(args, kwargs):
    native, ref = pending_quad(), pending_quad()
    native.add(*args, **kwargs)
    ref._add_general(*args, **kwargs)
    assert contents(native) == contents(ref)


@pytest.mark.parametrize("args", [("a",), (X, "a"), (NLExpr._from_var(X),), (2 ** 2000,)])
def test_quadexpr_add_refusals_equal_the_rules(args):
    native, ref = pending_quad(), pending_quad()
    refused = outcome(native.add, *args)
    assert refused in (TypeError, ValueError, OverflowError) and refused == outcome(QuadExpr._add_general, ref, *args)
    assert contents(native) == contents(ref) == contents(pending_quad())
