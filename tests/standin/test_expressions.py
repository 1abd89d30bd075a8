# Tests of the scalar expressions of quovrapy._nucleus: values of the arithmetic (Python's
# float arithmetic is the oracle), pending additions and _flatten, _normalize, the
# operator declines the system's reflected operators rely on, and NumPy cell storage.
import math
import operator
from fractions import Fraction

import numpy as np
import pytest

from quovrapy._nucleus import (Constr, GenConstr, GenExpr, LinExpr, NLExpr, QConstr, QuadExpr, SOS,
                               TempConstr, Var, _ExprTree)
from quovrapy._qvr import QVR

X = Var(name="x")
Y = Var(name="y")
Z = Var(name="z")
POINT = {X: 1.5, Y: -2.0, Z: 0.25}


def value(e):
    """Value of any scalar expression at POINT, read from the stored fields."""
    if isinstance(e, (int, float)):
        return e
    if isinstance(e, Var):
        return POINT[e]
    if isinstance(e, NLExpr):
        return e._root._evaluate(POINT.__getitem__)
    if isinstance(e, QuadExpr):
        e._flatten()
        return value(e._lin) + sum(c * POINT[a] * POINT[b] for c, a, b in zip(e._qcoeffs, e._qvars1, e._qvars2))
    e._flatten()
    return e._const + sum(c * POINT[v] for c, v in zip(e._coeffs, e._vars))


ARITHMETIC = [
    (lambda x, y, z: 2 * x + 3 * y - 1, LinExpr),
    (lambda x, y, z: 1 - x / 4 + y * -0.5, LinExpr),
    (lambda x, y, z: -(x - y) + (z + 1) - (2 - z), LinExpr),
    (lambda x, y, z: (x + 2 * y + 1) * (z - 3), QuadExpr),
    (lambda x, y, z: x * y + (x * x - 2 * z) * 3 - y * (x + 1) + 5, QuadExpr),
    (lambda x, y, z: (x * y) / 2 - 1.5 * (z ** 2) + (y - x * z), QuadExpr),
    (lambda x, y, z: -(x * y) - (x + y) + (2 + z * z), QuadExpr),
    (lambda x, y, z: (x + 1) * 2.0 * (y + 0 * z) + np.float64(2.5) * x, QuadExpr),
    (lambda x, y, z: sum([x, y, z * z, 1]), QuadExpr),
    (lambda x, y, z: x / (y + 1) + z ** x - 2 ** (x * y), NLExpr),
    (lambda x, y, z: (x * y + 1) / z - (1 / x) * (y * y), NLExpr),
]


@pytest.mark.parametrize("f,kind", ARITHMETIC)
def test_arithmetic_values(f, kind):
    e = f(X, Y, Z)
    assert type(e) is kind
    assert value(e) == pytest.approx(f(*(POINT[v] for v in (X, Y, Z))))


def test_operands_are_left_unchanged():
    le, q, nl = 2 * X + 1, X * Y + Z, NLExpr._from_var(X)
    before = [(list(le._coeffs), le._const), (list(q._qcoeffs), list(q._lin._coeffs)), nl._root]
    for a in (le, q, nl, X):
        for b in (le, q, nl, X, 2.0):
            for op in (operator.add, operator.sub):
                op(a, b)
    q * 3.0, le * le, -q, -nl
    assert [(le._coeffs, le._const), (q._qcoeffs, q._lin._coeffs), nl._root] == before


def test_product_with_a_termless_factor_stays_linear():
    assert type(LinExpr(3.0) * X) is LinExpr and value(LinExpr(3.0) * (X + 1)) == pytest.approx(7.5)
    q = (X * Y) * LinExpr(2.0)
    assert type(q) is QuadExpr and q.getLinExpr().size() == 0


def test_quadratic_only_operands_give_quadratic_only_results():
    a, b = X * Y, 2 * (Z * Z)
    for r in (a + b, a - b, -a, a * 3.0, 0.5 * a, a + 0.0):
        assert r.getLinExpr().size() == 0 and r.getLinExpr().getConstant() == 0.0
    assert (a + 0.0) is not a


def test_constructors_take_their_own_lists():
    coeffs, vars_ = [1, 2], [X, Y]
    a, b = LinExpr(coeffs, vars_), LinExpr(np.array(coeffs), np.array(vars_, dtype=object))
    assert a._coeffs is not coeffs and a._vars is not vars_ and a._coeffs == b._coeffs == [1.0, 2.0]
    assert type(b._coeffs[0]) is float and b._vars == [X, Y]
    assert LinExpr(1.0, X)._coeffs == LinExpr(X)._coeffs == [1.0]
    c = LinExpr(a)
    assert c._coeffs == a._coeffs and c._coeffs is not a._coeffs
    q = QuadExpr(X * Y + X)
    q2 = QuadExpr(q)
    assert q2._lin is not q._lin and q2._qvars1 is not q._qvars1 and value(q2) == value(q)
    with pytest.raises(ValueError):
        LinExpr([1.0], [X, Y])
    with pytest.raises(TypeError):
        LinExpr("x")


def test_add_defers_until_flatten():
    target, other = LinExpr(X), 2 * Y + 1
    target.add(other, 3.0)
    assert target._fourth is not None and target._coeffs == [1.0]   # not merged yet
    other._coeffs.append(99.0)                                      # later changes don't leak in
    other._vars.append(Z)
    target._flatten()
    assert target._fourth is None
    assert (target._const, target._coeffs, target._vars) == (3.0, [1.0, 6.0], [X, Y])


@pytest.mark.parametrize("read", [LinExpr.getConstant, LinExpr.size, LinExpr.copy, str, lambda e: e * 2.0,
                                  lambda e: e + Z, lambda e: e.getCoeff(0), LinExpr._normalize])
def test_readers_flatten_first(read):
    e = LinExpr()
    e.add(X + 2)
    read(e)
    assert e._fourth is None and (e._const, e._coeffs, e._vars) == (2.0, [1.0], [X])


@pytest.mark.parametrize("read", [QuadExpr.size, QuadExpr.getLinExpr, QuadExpr.copy, str, lambda q: q * 2.0])
def test_quad_readers_flatten_first(read):
    q = QuadExpr()
    q.add(X * Y + Z)
    read(q)
    assert q._fifth is None and (q._qcoeffs, q._lin._coeffs) == ([1.0], [1.0])


def test_shared_pending_chain_keeps_each_value():
    # An expression that took over another's fourth field (as item assignment does) must keep
    # its value when the original receives further additions.
    a = LinExpr()
    a.add(LinExpr(X))
    a.add(2 * Y)
    b = LinExpr()
    b._fourth = a._fourth
    a.add(LinExpr(Z))
    b.add(1.0)
    a._flatten(), b._flatten()
    assert (a._coeffs, a._vars, a._const) == ([1.0, 2.0, 1.0], [X, Y, Z], 0.0)
    assert (b._coeffs, b._vars, b._const) == ([1.0, 2.0], [X, Y], 1.0)


def test_quadexpr_add_defers_and_source_can_be_reused():
    src = X * Y + 2 * Z + 1
    r1, r2 = QuadExpr(), Z * Z
    r1.add(src)
    r2.add(src, -1.0)
    assert r1._fifth is not None and r1._qcoeffs == []
    r1._flatten()
    assert (r1._qcoeffs, r1._qvars1, r1._qvars2) == ([1.0], [X], [Y])
    assert value(r2) == pytest.approx(POINT[Z] ** 2 - value(src))
    assert value(src) == pytest.approx(1.5 * -2.0 + 0.5 + 1)


def test_mul_clear_and_copy():
    e = 2 * X + 1
    e.add(Y)
    e._mul(float("inf"))
    assert e._coeffs == [math.inf, math.inf] and e._const == math.inf
    c = e.copy()
    e.clear()
    assert (e._const, e._coeffs, e._vars, e._fourth) == (0.0, [], [], None) and c.size() == 2
    q = X * Y + X
    q.clear()
    assert q.size() == 0 and q.getLinExpr().size() == 0



@pytest.mark.parametrize("coeffs", [[1.0, 2.0], [1, Fraction(1, 2)]])
def test_mul_scales_and_leaves_a_coefficient_list_held_elsewhere_unchanged(coeffs):
    own = LinExpr()
    own._coeffs, own._vars = list(coeffs), [X, Y]
    own._mul(3.0)
    shared = LinExpr()
    shared._coeffs, shared._vars = list(coeffs), [X, Y]
    held = shared._coeffs
    shared._mul(3.0)
    want = [3.0 * float(c) for c in coeffs]
    assert own._coeffs == want and shared._coeffs == want
    assert held == coeffs

def test_normalize_merges_and_keeps_the_value():
    e = LinExpr([1.0, 2.0, -1.0, 0.5, 3.0], [X, Y, X, Z, Y]) + 4
    e.add(X - 0.5 * Z)
    before = value(e)
    e._normalize()
    assert (e._coeffs, e._vars) == ([1.0, 5.0], [X, Y])   # x: 1-1+1, z: 0.5-0.5 dropped
    assert value(e) == pytest.approx(before)
    q = X * Y + 2 * (Y * X) - 3 * (Z * Z) + 3 * (Z * Z) + X - X + 1
    before = value(q)
    q._normalize()
    assert (q._qcoeffs, q._qvars1, q._qvars2) == ([3.0], [X], [Y]) and q.getLinExpr().size() == 0
    assert value(q) == pytest.approx(before)


def test_str_forms():
    assert str(2 * X + Y + 3) == "2.0 x + 1.0 y + 3.0"
    assert str(LinExpr()) == "0.0"
    assert str(2 * (X * Y) + Z) == "2.0 x*y + 1.0 z"


class Foreign(GenExpr):
    """Stands in for a matrix class: records which of its reflected operators ran."""

    def _hit(name):
        return lambda self, other: (name, other)

    __radd__, __rsub__, __rmul__ = _hit("radd"), _hit("rsub"), _hit("rmul")
    __rtruediv__, __rpow__ = _hit("rtruediv"), _hit("rpow")
    del _hit


FOREIGN_OPS = [(operator.add, "radd"), (operator.sub, "rsub"), (operator.mul, "rmul"),
               (operator.truediv, "rtruediv"), (operator.pow, "rpow")]


@pytest.mark.parametrize("left", [X, 2 * X + 1, X * Y, NLExpr._from_var(X)], ids=lambda o: type(o).__name__)
@pytest.mark.parametrize("op,name", FOREIGN_OPS)
def test_core_operators_decline_foreign_operands(left, op, name):
    f = Foreign()
    assert op(left, f) == (name, left)


@pytest.mark.parametrize("obj", [X, 2 * X, X * Y, NLExpr._from_var(X)], ids=lambda o: type(o).__name__)
def test_numpy_operands_are_declined_to_numpy(obj):
    r = obj * np.array([1.0, 2.0])
    assert isinstance(r, np.ndarray) and r.dtype == object and r.shape == (2,)
    assert value(r[1]) == pytest.approx(2 * value(obj))


def test_var_eq_builds_constraints_also_for_genexpr():
    f = Foreign()
    for rhs in (f, 2.0, Y, X + 1, X * Y, NLExpr._from_var(Y)):
        tc = X == rhs
        assert type(tc) is TempConstr and (tc._lhs, tc._sense) == (X, QVR.EQUAL) and tc._rhs is rhs
    assert (X == "x") is False and (X != Y) is True
    le = X <= 3
    assert (le._lhs, le._sense, le._rhs) == (X, QVR.LESS_EQUAL, 3)
    ge = 3 <= X
    assert (ge._lhs, ge._sense, ge._rhs) == (X, QVR.GREATER_EQUAL, 3)


@pytest.mark.parametrize("obj", [X, 2 * X, X * Y, NLExpr._from_var(X), _ExprTree._from_var(X), X <= 1,
                                 Constr(), QConstr(), GenConstr(), SOS()], ids=lambda o: type(o).__name__)
def test_numpy_stores_objects_as_single_cells(obj):
    a = np.array(obj)
    assert a.shape == () and a.dtype == object and a[()] is obj
    b = np.array([obj, obj])
    assert b.shape == (2,) and b[1] is obj


def pending_expr():
    """2x + 1 with a further 3y - 0.5 still pending in the fourth field."""
    e = 2 * X + 1
    e.add(3 * Y - 0.5)
    return e


NUMBERS = [2, 2.5, True, -0.25, np.float64(2.5), np.int64(3), Fraction(5, 2)]
NUMBER_OPS = [operator.add, operator.sub, operator.mul, operator.truediv,
              lambda e, c: c + e, lambda e, c: c - e, lambda e, c: c * e, lambda e, c: -e]


@pytest.mark.parametrize("c", NUMBERS, ids=repr)
@pytest.mark.parametrize("op", NUMBER_OPS)
def test_linexpr_number_arithmetic(op, c):
    # Native paths (Python floats and ints) and the general one (other reals) agree with
    # float arithmetic, flatten pending additions, and leave the operand's value alone.
    e = pending_expr()
    before = value(pending_expr())
    r = op(e, c)
    assert type(r) is LinExpr and r is not e and r._fourth is None
    assert value(r) == pytest.approx(op(before, float(c)))
    assert value(e) == pytest.approx(before)


@pytest.mark.parametrize("args,const,coeffs,vars_", [
    ((2,), 2.0, [], []), ((X, 1.5), 0.0, [1.5], [X]), ((np.int64(2), 2.0), 4.0, [], []),
    ((Fraction(1, 2),), 0.5, [], []), ((pending_expr(),), 0.5, [2.0, 3.0], [X, Y]),
    ((pending_expr(), -1.0), -0.5, [-2.0, -3.0], [X, Y]),
])
def test_linexpr_add_forms(args, const, coeffs, vars_):
    e = LinExpr()
    e.add(*args)
    e._flatten()
    assert (e._const, e._coeffs, e._vars) == (const, coeffs, vars_)
    kw = LinExpr()
    kw.add(args[0], mult=args[1] if len(args) > 1 else 1.0)
    assert value(kw) == pytest.approx(value(e))


class Poison:
    """A coefficient whose conversion to float empties the list holding it."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder._coeffs.clear()
        return 1.0


@pytest.mark.parametrize("call,exc", [
    (lambda e: e * 10 ** 400, OverflowError), (lambda e: e / 0, ZeroDivisionError),
    (lambda e: e._mul("a"), TypeError), (lambda e: e.add("a"), TypeError),
    (lambda e: e.add(X, "a"), ValueError), (lambda e: e.add(X * Y), TypeError),
    (lambda e: LinExpr(X * Y), TypeError), (lambda e: LinExpr("a", X), ValueError),
])
def test_linexpr_refusals_leave_the_expression_unchanged(call, exc):
    e = 2 * X + 1
    with pytest.raises(exc):
        call(e)
    assert (e._const, e._coeffs, e._vars, e._fourth) == (1.0, [2.0], [X], None)


@pytest.mark.parametrize("call", [lambda e: e._mul(2.0), lambda e: e * 2.0, lambda e: -e])
def test_coefficients_changing_during_a_product_are_refused(call):
    e = LinExpr()
    e._coeffs = [1.0, None, 3.0]
    e._vars = [X, Y, Z]
    e._coeffs[1] = Poison(e)
    with pytest.raises(RuntimeError):
        call(e)
