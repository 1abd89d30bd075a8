"""MQuadExpr products and quotients with numbers, arrays and sparse matrices (new objects and
in place, values held against NumPy in both storage forms), the nonlinear results of products
with variables and expressions, unary plus and minus, powers, and the refusals, which change
nothing."""
import operator
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from quad_operands import Ctx, elements
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, NLExpr
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr


def numeric(name, shape):
    """Powers of two (exact products and reciprocals) of the given shape, as number, array or sparse."""
    n = int(np.prod(shape, dtype=int))
    values = (2.0 ** (np.arange(n) % 4 - 1) * (-1.0) ** np.arange(n)).reshape(shape)
    if name == "number":
        return 2.0 if n else 4.0
    if name == "array":
        return values
    return sp.csr_matrix(values.reshape((1,) * (2 - len(shape)) + shape))


# (q kind, operand shape of the binary and of the in-place operators); a zero-length axis
# broadcasts to an empty result
SHAPES = [("scalar", (3,), ()), ("one", (1,), (1,)), ("matrix", (3,), (3,)), ("scalar", (0,), (0,)),
          ("one", (0,), (0,)), ("empty", (2, 1), (1,)), ("empty", (0,), (0,))]
OPERATORS = {
    "q * o": (operator.mul, np.multiply, False),
    "o * q": (lambda q, o: o * q, np.multiply, False),
    "q / o": (operator.truediv, np.divide, False),
    "q *= o": (operator.imul, np.multiply, True),
    "q /= o": (operator.itruediv, np.divide, True),
}


@pytest.mark.parametrize("op", OPERATORS)
@pytest.mark.parametrize("name", ["number", "array", "sparse"])
@pytest.mark.parametrize("kind,binary,in_place_shape", SHAPES)
def test_products_and_quotients_match_numpy(model, quad_form, kind, binary, in_place_shape, name, op):
    ctx = Ctx(model)
    apply, numpy_op, in_place = OPERATORS[op]
    q = ctx.quad(kind)
    o = numeric(name, in_place_shape if in_place else binary)
    before = ctx.value(q)
    want = numpy_op(before, ctx.value(o))
    if want.shape != before.shape and in_place:  # a sparse matrix has two dimensions
        with pytest.raises(ValueError):
            apply(q, o)
        assert np.array_equal(ctx.value(q), before)
        return
    r = apply(q, o)
    assert type(r) is MQuadExpr and r.shape == want.shape
    assert np.array_equal(ctx.value(r), want)
    if r._ndle._is_compact:
        assert type(r._ndle._const) is np.ndarray
    if in_place:
        assert r is q
    else:
        assert r is not q and np.array_equal(ctx.value(q), before)


def test_compact_scaling_scales_the_stored_values(model):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    (x, Q, y), = q._quadparts
    before, data = ctx.value(q), Q.data.copy()
    for r in (q * 2.0, 2.0 * q, q / 0.5):
        (rx, rQ, ry), = r._quadparts
        assert r._is_compact and np.array_equal(rQ.data, 2 * data) and rQ is not Q
        assert ctx.value(r) == 2 * before
    assert ctx.value(q) == before and np.array_equal(Q.data, data)


@pytest.mark.parametrize("factor", [1.0, 0.0])
def test_no_factor_is_special(model, factor):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    nnz = q._quadparts[0][1].nnz
    r = q * factor
    (x, Q, y), = r._quadparts
    assert Q.nnz == nnz and np.array_equal(Q.data, factor * q._quadparts[0][1].data)


def test_compact_times_a_longer_array_turns_the_expression_full(model):
    ctx = Ctx(model)
    q = ctx.quad("one")
    before = ctx.value(q)
    r = q * np.array([1.0, 2.0, 4.0])
    assert not q._is_compact and np.array_equal(ctx.value(q), before)
    assert not r._is_compact and r.shape == (3,) and np.array_equal(ctx.value(r), before * [1.0, 2.0, 4.0])


@pytest.mark.parametrize("kind", ["scalar", "matrix"])
def test_the_elements_views_share_are_scaled_in_place(model, quad_form, kind):
    ctx = Ctx(model)
    q = ctx.quad(kind)
    linear, objects = q._ndle, (None if q._is_compact else elements(q))
    before = ctx.value(q)
    q *= 4
    assert q._ndle is linear and np.array_equal(ctx.value(q), 4 * before)
    if objects is not None:
        assert elements(q) == objects


@pytest.mark.parametrize("op", [operator.truediv, operator.itruediv], ids=["/", "/="])
@pytest.mark.parametrize("zero", [0, 0.0, -0.0])
def test_zero_divisors_raise_before_anything_changes(model, quad_form, op, zero):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    before = ctx.value(q)
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        op(q, zero)
    assert ctx.value(q) == before


def test_a_zero_array_divisor_gives_infinite_coefficients(model):
    ctx = Ctx(model)
    q = ctx.quad("matrix")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        r = q / np.array([0.0, 1.0, 2.0])
    assert np.isinf(r[1, 0].item()._qcoeffs).all() and r[1, 1].item()._qcoeffs == [1.0]


@pytest.mark.parametrize("op", [operator.truediv, operator.itruediv], ids=["/", "/="])
def test_a_zero_array_divisor_of_a_compact_linear_part_is_refused_by_it(model, op):
    ctx = Ctx(model)
    q = ctx.quad("one")
    before = ctx.value(q)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(QuovraError, match="Multiplier is infinite or NaN"):
            op(q, np.array([0.0]))
    assert q._is_compact and np.array_equal(ctx.value(q), before)


@pytest.mark.parametrize("multiplier", [
    np.array([2.0], dtype=np.longdouble), np.array([2.0], dtype=object), np.array([2.0 + 0.0j]), 1j,
], ids=["longdouble", "object", "complex array", "complex"])
@pytest.mark.parametrize("kind", ["one", "matrix"])
def test_multipliers_not_read_as_float64_change_nothing(model, quad_form, kind, multiplier):
    ctx = Ctx(model)
    q = ctx.quad(kind)
    before, linear = ctx.value(q), ctx.value(q._ndle)
    try:
        q *= multiplier
    except (TypeError, ValueError):
        assert np.array_equal(ctx.value(q._ndle), linear) and np.array_equal(ctx.value(q), before)
    else:  # read as a float64 value after all: the whole product is applied
        assert np.array_equal(ctx.value(q), 2 * before)


def test_full_in_place_product_refuses_a_longdouble_array_before_scaling(model):
    ctx = Ctx(model)
    q = ctx.quad("matrix")
    before, linear = ctx.value(q), ctx.value(q._ndle)
    with pytest.raises(TypeError):
        q *= np.full(3, 2.0, dtype=np.longdouble)
    assert np.array_equal(ctx.value(q._ndle), linear) and np.array_equal(ctx.value(q), before)


EXPRESSIONS = {
    "Var": lambda ctx: ctx.x._vararr[1],
    "LinExpr": lambda ctx: 2.0 * ctx.x._vararr[2] + 1.0,
    "QuadExpr": lambda ctx: ctx.qe(),
    "NLExpr": lambda ctx: NLExpr._from_var(ctx.x._vararr[0]),
    "MVar": lambda ctx: ctx.x,
    "MLinExpr": lambda ctx: ctx.linear(),
    "MQuadExpr": lambda ctx: ctx.quad("matrix")[1],
    "MNLExpr": lambda ctx: MNLExpr._from_mvar(ctx.x),
}
NONLINEAR = {
    "q * o": (operator.mul, np.multiply),
    "o * q": (lambda q, o: o * q, lambda a, b: b * a),
    "q / o": (operator.truediv, np.divide),
    "o / q": (lambda q, o: o / q, lambda a, b: b / a),
    "q *= o": (operator.imul, np.multiply),
    "q /= o": (operator.itruediv, np.divide),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # a variable's value may be 0
@pytest.mark.parametrize("op", NONLINEAR)
@pytest.mark.parametrize("name", EXPRESSIONS)
def test_products_with_expressions_are_nonlinear(model, quad_form, name, op):
    ctx = Ctx(model)
    q, o = ctx.quad("matrix"), EXPRESSIONS[name](ctx)
    apply, numpy_op = NONLINEAR[op]
    if op == "o / q" and name in ("MVar", "MLinExpr", "MQuadExpr"):  # the left operand's own / decides
        assert q.__rtruediv__(o) is NotImplemented
        return
    before = ctx.value(q)
    r = apply(q, o)
    assert type(r) is MNLExpr and r.shape == (2, 3)
    np.testing.assert_allclose(ctx.value(r), numpy_op(before, ctx.value(o)))
    assert np.array_equal(ctx.value(q), before)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("numerator", [1, 0, np.ones(3), sp.csr_matrix(np.ones((1, 3)))],
                         ids=["one", "zero", "array", "sparse"])
def test_anything_divided_by_a_quadratic_expression_is_nonlinear(model, quad_form, numerator):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    r = numerator / q
    assert type(r) is MNLExpr
    np.testing.assert_allclose(ctx.value(r), ctx.value(numerator) / ctx.value(q))


def test_compact_expression_without_parts_scales_its_linear_part(model):
    ctx = Ctx(model)
    q = MQuadExpr._from_mlinexpr(ctx.linear((1,))[0:1])
    before = ctx.value(q)
    q *= 2.0
    q *= np.array([4.0])
    assert q._is_compact and q._quadparts == [] and np.array_equal(ctx.value(q), 8 * before)


def test_zero_dimensional_full_product_holds_an_object_array(model, quad_keep_compact):
    ctx = Ctx(model)
    quad_keep_compact(0)
    q = ctx.quad("scalar")
    r = q * np.array(2.0)
    assert r.shape == () and r._qearr.dtype == object and r._qearr.shape == ()
    assert ctx.value(r) == 2 * ctx.value(q)


@pytest.mark.parametrize("switch,compact_after", [(1, True), (0, False)])
def test_refused_operands_leave_the_form_to_the_switch(model, quad_keep_compact, switch, compact_after):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    quad_keep_compact(switch)
    before = ctx.value(q)
    with pytest.raises(TypeError):
        q * "s"
    assert q._is_compact is compact_after and ctx.value(q) == before
    full = ctx.quad("matrix")
    with pytest.raises(TypeError):
        full * "s"
    assert not full._is_compact


@pytest.mark.parametrize("op", [operator.mul, operator.imul], ids=["*", "*="])
@pytest.mark.parametrize("kind", ["scalar", "one", "empty"])
def test_compact_products_with_arrays_without_elements_are_empty(model, op, kind):
    ctx = Ctx(model)
    q = ctx.quad(kind) if kind != "empty" else MQuadExpr.zeros((0,))
    want = np.broadcast_shapes(q.shape, (0,))
    if op is operator.imul and want != q.shape:  # in place, NumPy refuses to widen the expression
        with pytest.raises(ValueError):
            op(q, np.ones(0))
        return
    r = op(q, np.ones(0))
    assert r.shape == want and r._is_compact and r._quadparts == [] and ctx.value(r).shape == want


# ---------------------------------------------------------------- unary operators, powers

@pytest.mark.parametrize("kind", ["scalar", "one", "empty", "matrix"])
def test_unary_plus_copies_and_minus_negates(model, quad_form, kind):
    ctx = Ctx(model)
    q = ctx.quad(kind)
    before = ctx.value(q)
    p, n = +q, -q
    assert p is not q and p._is_compact == q._is_compact and np.array_equal(ctx.value(p), before)
    p *= 3.0
    assert np.array_equal(ctx.value(q), before)
    assert n._is_compact == q._is_compact and np.array_equal(ctx.value(n), -before)
    assert np.array_equal(ctx.value(-n), before) and np.array_equal(ctx.value(q), before)


@pytest.mark.parametrize("power,numpy_power", [
    (lambda q: q ** 2, lambda v: v ** 2), (lambda q: q ** 2.0, lambda v: v ** 2), (lambda q: q ** 1, lambda v: v),
    (lambda q: q ** np.array([2.0]), lambda v: v ** [2.0]), (lambda q: 2.0 ** q, lambda v: 2.0 ** v),
    (lambda q: np.array([[1.0, 2.0, 0.5]]) ** q, lambda v: np.array([[1.0, 2.0, 0.5]]) ** v),
], ids=["2", "2.0", "1", "array", "number base", "array base"])
def test_every_power_is_nonlinear(model, quad_form, power, numpy_power):
    ctx = Ctx(model)
    q = ctx.quad("matrix")
    before = ctx.value(q)
    r = power(q)
    assert type(r) is MNLExpr
    np.testing.assert_allclose(ctx.value(r), numpy_power(before))
    assert np.array_equal(ctx.value(q), before)


def test_power_refusals(model):
    q = Ctx(model).quad("scalar")
    with pytest.raises(TypeError):
        pow(q, 2, 3)
    with pytest.raises(TypeError, match="'str' and 'MQuadExpr'"):
        "s" ** q
    with pytest.raises(TypeError):
        q ** "s"
    assert MQuadExpr.__rpow__(q, MLinExpr.zeros(2)) is NotImplemented
    assert MQuadExpr.__rpow__(q, LinExpr()) is not NotImplemented
