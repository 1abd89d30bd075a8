"""MQuadExpr matrix products with dense and sparse matrices on either side, held against
NumPy's @ on the values in both storage forms; the compact kernels' scaled parts and their
conversions; products with matrix variables and expressions (nonlinear) and refusals."""
import numpy as np
import pytest
import scipy.sparse as sp

from quad_operands import Ctx, elements
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr
from matrix_builders import BROKEN_KINDS, BROKEN_SPARSE


def quad(ctx, kind):
    if kind == "vector":  # a full (3,) view of the matrix kind's second row
        return ctx.quad("matrix")[1]
    return ctx.quad(kind)


def matrix(shape, sparse):
    a = (np.arange(np.prod(shape, dtype=int)).reshape(shape) % 5 - 2.0) / 2.0
    return sp.csr_matrix(a) if sparse else a


# (q kind, side, the other operand's shape)
PRODUCTS = [
    ("one", "left", (1,)), ("one", "left", (1, 1)), ("one", "left", (1, 2)),
    ("one", "right", (1,)), ("one", "right", (3, 1)),
    ("matrix", "left", (3, 4)), ("matrix", "left", (3,)), ("matrix", "right", (4, 2)), ("matrix", "right", (2,)),
    ("vector", "left", (3,)), ("vector", "left", (3, 2)), ("vector", "right", (4, 3)),
]


CASES = [p + (sparse,) for p in PRODUCTS for sparse in (False, True) if len(p[2]) == 2 or not sparse]


@pytest.mark.parametrize("kind,side,shape,sparse", CASES,
                         ids=["%s %s %s %s" % (k, s, sh, "sparse" if sp_ else "dense") for k, s, sh, sp_ in CASES])
def test_matrix_products_match_numpy(model, quad_form, kind, side, shape, sparse):
    ctx = Ctx(model)
    q, A = quad(ctx, kind), matrix(shape, sparse)
    before = ctx.value(q)
    dense = ctx.value(A)
    r = q @ A if side == "left" else A @ q
    want = before @ dense if side == "left" else dense @ before
    assert type(r) is MQuadExpr and r.shape == want.shape
    assert np.array_equal(ctx.value(r), want)
    assert np.array_equal(ctx.value(q), before) and np.array_equal(ctx.value(A), dense)
    if not r._is_compact and not q._is_compact:
        assert not {id(e) for e in elements(r)} & {id(e) for e in elements(q)}


@pytest.fixture
def q13(model):
    """A compact (1,) expression whose part holds Q = [[1, 2], [0, 3]] as three stored entries."""
    ctx = Ctx(model)
    Q = sp.coo_matrix(np.array([[1.0, 2.0], [0.0, 3.0]]))
    q = MQuadExpr(quadparts=[(ctx.x[:2], Q, ctx.x[1:])], ndle=MLinExpr.zeros((1,)))
    return ctx, q


@pytest.mark.parametrize("other,shape,factor", [
    (np.array([2.0]), (), 2.0), (sp.csr_matrix([[5.0]]), (1,), 5.0), (np.zeros((1, 1)), (1,), 0.0),
], ids=["vector", "sparse", "zero"])
@pytest.mark.parametrize("side", ["left", "right"])
def test_compact_products_scale_the_stored_values(q13, other, shape, factor, side):
    ctx, q = q13
    (x, Q, y), = q._quadparts
    before, data, kept = ctx.value(q), Q.data.copy(), ctx.value(other)
    r = q @ other if side == "left" else other.T @ q
    assert r._is_compact and r.shape == shape and len(r._quadparts) == 1
    (rx, rQ, ry), = r._quadparts
    assert rQ is not Q and np.array_equal(rQ.data, factor * data)
    assert np.array_equal(rQ.row, Q.row) and np.array_equal(rQ.col, Q.col)
    assert np.array_equal(ctx.value(q), before) and len(q._quadparts) == 1 and np.array_equal(ctx.value(other), kept)


def test_compact_product_too_long_for_the_compact_form_turns_the_expression_full(q13):
    ctx, q = q13
    before = ctx.value(q)
    r = q @ np.ones((1, 2))
    assert not q._is_compact and np.array_equal(ctx.value(q), before)
    assert not r._is_compact and r.shape == (2,) and np.array_equal(ctx.value(r), before @ np.ones((1, 2)))


@pytest.mark.parametrize("q,other,shape", [
    (lambda: MQuadExpr.zeros((1, 0)), np.ones((0, 1)), (1, 1)),
    (lambda: MQuadExpr._zeros_full((2, 0)), np.ones((0, 3)), (2, 3)),
    (lambda: MQuadExpr._zeros_full((2, 3)), np.ones((3, 0)), (2, 0)),
], ids=["compact", "full", "no elements"])
def test_empty_inner_dimensions_give_zeros(model, q, other, shape):
    r = q() @ other
    z = MQuadExpr.zeros(shape)
    assert r.shape == shape and r._is_compact == z._is_compact
    assert np.array_equal(Ctx(model).value(r), np.zeros(shape))


def test_switch_off_gives_full_products(q13, quad_keep_compact):
    ctx, q = q13
    before = ctx.value(q)
    quad_keep_compact(0)
    r = q @ np.array([2.0])
    assert not q._is_compact and not r._is_compact
    assert r.shape == () and r._qearr.shape == () and r._qearr.dtype == object and ctx.value(r) == 2 * before
    q2 = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros((1,)))
    with pytest.raises(TypeError):
        q2 @ 2.0
    assert not q2._is_compact


def test_full_vector_product_is_zero_dimensional(model):
    ctx = Ctx(model)
    q = quad(ctx, "vector")
    r = q @ np.array([1.0, 2.0, 4.0])
    assert r.shape == () and r._qearr.shape == () and r._qearr.dtype == object


@pytest.mark.parametrize("other", [np.ones(5), sp.csr_matrix(np.ones((5, 2)))], ids=["dense", "sparse"])
def test_shapes_that_do_not_fit_are_refused(model, quad_form, other):
    ctx = Ctx(model)
    q = quad(ctx, "vector")
    with pytest.raises(ValueError):
        q @ other
    with pytest.raises(ValueError):
        other.T @ ctx.quad("matrix")


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("side", ["left", "right"])
@pytest.mark.parametrize("name", ["MVar", "MLinExpr", "MQuadExpr", "MNLExpr"])
def test_products_with_matrix_expressions_are_nonlinear(model, quad_form, name, side):
    ctx = Ctx(model)
    q = quad(ctx, "vector")
    o = {"MVar": ctx.x, "MLinExpr": ctx.linear(), "MQuadExpr": quad(ctx, "vector"),
         "MNLExpr": MNLExpr._from_mvar(ctx.x)}[name]
    before = ctx.value(q)
    r = q @ o if side == "left" else o @ q
    assert type(r) is MNLExpr and r.shape == ()
    np.testing.assert_allclose(ctx.value(r), before @ ctx.value(o))
    assert np.array_equal(ctx.value(q), before)


@pytest.mark.parametrize("other", [2.0, [1.0, 2.0, 3.0]], ids=["number", "list"])
def test_other_operands_are_declined(model, other):
    q = quad(Ctx(model), "vector")
    with pytest.raises(TypeError):
        q @ other
    with pytest.raises(TypeError):
        other @ q


@pytest.mark.parametrize("op", [lambda q, A: q @ A, lambda q, A: A @ q, lambda q, A: q + A, lambda q, A: q * A],
                         ids=["q @ A", "A @ q", "q + A", "q * A"])
@pytest.mark.parametrize("broken", BROKEN_KINDS)
def test_broken_sparse_operands_are_refused(model, quad_form, broken, op):
    make, exc, text = BROKEN_SPARSE[broken]
    x = model.addMVar(3)
    q = x * x
    with pytest.raises(exc, match=text):
        op(q, make())
