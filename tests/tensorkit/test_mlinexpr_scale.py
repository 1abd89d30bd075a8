"""In-place scaling and division of MLinExpr: values held against NumPy's broadcasting
arithmetic in both storage forms, the compact kernels' part handling, the refusals (nothing
changed when a multiplier is refused), and the hand-over of divisions by expressions."""
import numpy as np
import pytest
import scipy.sparse as sp

from builders import assert_unchanged, compact, random_expr, snapshot
from nl_oracle import same_trees
from oracle import Valuation
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, NLExpr, QuadExpr
from quovrapy._qvr import QVR
from quovrapy._tensorkit import MLinExpr, MNLExpr, MVar


@pytest.fixture
def x(x4):
    return x4


def dense(m):
    return m.toarray() if sp.issparse(m) else m


# (expression shape, multiplier): numbers, arrays broadcast into the shape, sparse matrices.
SCALINGS = [
    ((3,), 2.5),
    ((3,), -3),
    ((), 0.5),
    ((3,), np.array([1.0, -2.0, 0.5])),
    ((3,), np.array([2, -1, 3])),
    ((3,), np.array(4.0)),
    ((1, 3), np.array([1.0, -2.0, 0.5])),
    ((1, 3), np.array([[2.0]])),
    ((3, 1), np.array([[2.0], [0.0], [-1.0]])),
    ((1, 3), sp.csr_matrix(np.array([[1.0, 0.0, 3.0]]))),
    ((3, 1), sp.csc_matrix(np.array([[2.0], [1.0], [-4.0]]))),
    ((), np.array(-2.0)),
    ((1,), 2.5),
    ((1,), np.array([3.0])),
    ((1, 1), sp.csr_matrix(np.array([[-1.0]]))),
    # zero-length axes take any multiplier that broadcasts into them
    ((0, 3), np.array([1.0, -2.0, 0.5])),
    ((2, 0), np.array([[2.0], [-1.0]])),
    ((0,), np.array([4.0])),
    ((0,), 2.0),
]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("shape,m", SCALINGS)
def test_in_place_scaling_matches_numpy(model, x, form, shape, m):
    e = random_expr(shape, x, nparts=2, form=form)
    oracle = Valuation(model)
    before = oracle.of(e)
    r = e
    r *= m
    assert r is e and e.shape == shape and e._is_compact == (form == "compact")
    np.testing.assert_array_equal(oracle.of(e), before * dense(m))
    if form == "compact":
        assert len(e._matmulparts) == (1 if e.size else 0)  # merged before the values change


@pytest.mark.parametrize("m,parts_after", [(1, 2), (1.0, 2), (np.float64(1.0), 2), (np.array(1.0), 1), (3.0, 1)])
def test_one_leaves_the_parts_alone_only_as_a_number(model, x, m, parts_after):
    e = random_expr((3,), x, nparts=2)
    oracle = Valuation(model)
    before = oracle.of(e)
    e *= m
    assert len(e._matmulparts) == parts_after
    np.testing.assert_array_equal(oracle.of(e), before * m)


def test_zero_keeps_the_stored_entries(model, x):
    e = random_expr((3,), x)
    (A, _), = e._matmulparts
    nnz, const = A.nnz, e._const
    e *= 0.0
    (A, _), = e._matmulparts
    assert e._const is const and not const.any() and A.nnz == nnz and not A.data.any()


def test_a_nan_number_is_applied_to_the_compact_form(x):
    e = random_expr((3,), x)
    e *= float("nan")
    assert np.isnan(e._const).all() and np.isnan(e._matmulparts[0][0].data).all()


@pytest.mark.parametrize("width", [np.int32, np.int64])
def test_compact_rows_are_scaled_through_either_pointer_width(model, x, width):
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0, 0.0], [0.0, 0.0, 0.0, 0.0], [3.0, 4.0, 0.0, 5.0]]))
    A.indptr, A.indices = A.indptr.astype(width), A.indices.astype(width)
    e = compact([1.0, 2.0, 3.0], (A, x))
    assert e._matmulparts[0][0].indptr.dtype == width
    oracle = Valuation(model)
    before = oracle.of(e)
    w = np.array([2.0, -1.0, 0.5])
    e *= w
    np.testing.assert_array_equal(oracle.of(e), before * w)


# Multipliers refused by the compact form (label, multiplier, error); the full form applies
# non-finite values and refuses the others with NumPy's errors.
REFUSED = [
    ("nan entry", np.array([1.0, np.nan, 1.0]), QuovraError),
    ("inf entry", np.array([np.inf, 1.0, 1.0]), QuovraError),
    ("column for a vector", np.ones((3, 1)), ValueError),
    ("too long", np.ones(4), ValueError),
    ("complex", np.ones(3, dtype=complex), TypeError),
    ("objects", np.array([1.0, 2.0, 3.0], dtype=object), TypeError),
]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("label,m,error", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_multipliers_change_nothing(x, form, label, m, error):
    e = random_expr((3,), x, nparts=1, form=form)
    if form == "full" and error is QuovraError:
        e *= m  # applied element by element
        assert not np.isfinite([le._const for le in e._learr.flat]).all()
        return
    before = snapshot(e)
    with pytest.raises(error) as info:
        e *= m
    assert_unchanged(e, before)
    if error is QuovraError:
        assert info.value.args == (QVR.ERROR_INVALID_ARGUMENT, "Multiplier is infinite or NaN")


@pytest.mark.parametrize("m,fault", [
    (2.0, "read-only values"),
    (np.array([1.0, 2.0, 3.0]), "read-only values"),
    (np.array([1.0, 2.0, 3.0]), "decreasing pointers"),
])
def test_a_part_that_cannot_be_scaled_leaves_the_constant_alone(x, m, fault):
    e = random_expr((3,), x)
    A = e._matmulparts[0][0]
    if fault == "read-only values":
        A.data.flags.writeable = False
    else:
        A.indptr[1:3] = A.indptr[2], A.indptr[1] - 1
    before = snapshot(e)
    with pytest.raises((ValueError, TypeError)):
        e *= m
    assert_unchanged(e, before)


def test_constant_only_expression_scales_its_constant(x):
    e = compact([1.0, 2.0, 3.0])
    e *= np.array([2.0, 0.0, -1.0])
    assert e._matmulparts == [] and e._const.tolist() == [2.0, 0.0, -3.0]


@pytest.mark.parametrize("switch", [1, 0])
def test_expressions_are_declined_and_the_switch_decides_the_form(x, keep_compact, switch):
    e = random_expr((4,), x)
    keep_compact(switch)
    assert e.__imul__(x) is NotImplemented and e.__imul__("2") is NotImplemented
    assert e._is_compact is (switch == 1)
    with pytest.raises(TypeError):
        e *= "2"


def test_full_scaling_changes_the_elements_themselves(model, x):
    e = random_expr((4,), x, form="full")
    view = e[1:3]
    oracle = Valuation(model)
    before = oracle.of(view)
    e *= np.array([1.0, 2.0, 3.0, 4.0])
    np.testing.assert_array_equal(oracle.of(view), before * [2.0, 3.0])


def test_full_form_without_elements(x):
    e = MLinExpr._zeros_full((0, 3))
    e *= 2.0
    e *= np.ones(3)  # broadcast into the zero-length axis, as NumPy's in-place product allows
    assert e.shape == (0, 3) and not e._is_compact
    with pytest.raises(ValueError):
        e *= np.ones(2)


# ---------------------------------------------------------------- division

DIVISORS = [4.0, 2, np.array([1.0, 2.0, 4.0]), np.array([[8.0]]), sp.csr_matrix(np.array([[1.0, 2.0, 4.0]]))]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("d", DIVISORS)
@pytest.mark.parametrize("shape", [(1, 3), (), (1,), (0, 3)])
def test_division_matches_numpy(model, x, form, d, shape):
    e = random_expr(shape, x, nparts=2, form=form)
    oracle = Valuation(model)
    before = oracle.of(e)
    want = before / dense(d)
    q = e / d
    assert q is not e and q.shape == want.shape and q._is_compact == (form == "compact")
    np.testing.assert_array_equal(oracle.of(e), before)
    np.testing.assert_allclose(oracle.of(q), want)
    q *= 2.0
    np.testing.assert_allclose(oracle.of(q), 2.0 * want)
    if want.shape != shape:  # in place, the divisor may not widen the expression
        with pytest.raises(ValueError):
            e /= d
        np.testing.assert_array_equal(oracle.of(e), before)
        return
    e /= d
    np.testing.assert_allclose(oracle.of(e), want)


@pytest.mark.parametrize("form", ["compact", "full"])
def test_zero_divisor_changes_nothing(x, form):
    e = random_expr((3,), x, form=form)
    before = snapshot(e)
    for divide in (lambda: e / 0, lambda: e.__itruediv__(0.0)):
        with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
            divide()
    assert_unchanged(e, before)


@pytest.mark.parametrize("d", [np.array([0.0, 1.0, 2.0]), sp.csr_matrix(np.array([[0.0, 1.0, 2.0]]))])
def test_zero_entries_give_infinite_multipliers(x, d):
    shape = (1, 3)
    e = random_expr(shape, x)
    before = snapshot(e)
    with np.errstate(divide="ignore"), pytest.raises(QuovraError, match="Multiplier is infinite or NaN"):
        e /= d
    assert_unchanged(e, before)
    full = random_expr(shape, x, form="full")
    with np.errstate(divide="ignore"):
        full /= d
    first = full._learr[0, 0]
    assert not np.isfinite(first._coeffs + [first._const]).any()


OTHERS = {
    "Var": lambda x: x._vararr[0],
    "LinExpr": lambda x: LinExpr(2.0, x._vararr[1]),
    "QuadExpr": lambda x: x._vararr[0] * x._vararr[1],
    "NLExpr": lambda x: NLExpr._from_var(x._vararr[2]),
    "MVar": lambda x: x,
    "MLinExpr": lambda x: MLinExpr._from_mvar(x),
}


@pytest.mark.parametrize("kind", OTHERS)
def test_division_by_expressions_is_nonlinear(x, kind):
    other = OTHERS[kind](x)
    for form in ("compact", "full"):
        e = random_expr((4,), x, form=form)
        want = MNLExpr._from_mlinexpr(e) / other
        assert same_trees(e / other, want)
        assert e._is_compact == (form == "compact")
        r = e
        r /= other  # declined in place: Python binds the division's result
        assert same_trees(r, want)


@pytest.mark.parametrize("dividend", [2.0, np.array([1.0, 2.0, 3.0, 4.0]), "LinExpr", "QuadExpr", "NLExpr"])
def test_reflected_division_is_nonlinear(x, dividend):
    if isinstance(dividend, str):
        dividend = OTHERS[dividend](x)
    e = random_expr((4,), x)
    assert same_trees(dividend / e, dividend / MNLExpr._from_mlinexpr(e))


def test_reflected_division_of_sparse_and_declined_operands(x):
    e = random_expr((1, 4), x)
    S = sp.csr_matrix(np.arange(4.0).reshape(1, 4))
    n = MNLExpr._from_mlinexpr(e)
    assert same_trees(e.__rtruediv__(S), S.toarray() / n)
    for other in (x, e, "a"):
        assert e.__rtruediv__(other) is NotImplemented
    assert e.__truediv__(n) is NotImplemented and same_trees(e / n, MNLExpr._from_mlinexpr(e) / n)
