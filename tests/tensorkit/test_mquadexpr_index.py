"""MQuadExpr indexing (views for basic indexing, independent copies for any advanced
component) and item assignment of every value kind, held against NumPy's indexing and
broadcasting of the values; a refused assignment leaves every element as it was."""
import numpy as np
import pytest

from oracle import Valuation, lin_terms, quad_terms
from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr, MQuadExpr, MVar


def full_q(x, y, shape=None):
    """A full MQuadExpr x * y + 2 * x + 1 (element-wise), optionally reshaped: every element
    holds one quadratic term, one linear term and a constant."""
    q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)
    lin = np.empty(x.shape, dtype=object)
    for idx in np.ndindex(x.shape):
        lin[idx] = LinExpr(2.0, x._vararr[idx]) + 1.0
    q = MQuadExpr(qearr=q._qearr, ndle=MLinExpr(lin))
    if shape is not None:
        q = MQuadExpr(qearr=q._qearr.reshape(shape), ndle=MLinExpr(lin.reshape(shape)))
    return q


@pytest.fixture
def xy(model):
    x = model.addMVar(4)
    y = model.addMVar(4)
    model.update()
    return x, y


def snapshot(q):
    """Every element's terms, read from the stored fields."""
    return [(quad_terms(qe), lin_terms(qe.getLinExpr()), lin_terms(le)) for qe, le in zip(q._qearr.flat, q._ndle._learr.flat)]


# ---------------------------------------------------------------- indexing

@pytest.mark.parametrize("index", [1, -1, (2,), np.int64(0)])
def test_one_element_is_shared(model, xy, index):
    q = full_q(*xy)
    r = q[index]
    assert type(r) is MQuadExpr and r.shape == () and not r._is_compact
    assert r._qearr[()] is q._qearr[index] and r._ndle._learr[()] is q._ndle._learr[index]
    q[index] = 5.0
    assert quad_terms(r._qearr[()]) == [] and lin_terms(r._ndle._learr[()]) == (5.0, [])


@pytest.mark.parametrize("index,shared", [
    (np.s_[0:2], True), (np.s_[::-2], True), (np.s_[...], True), (np.s_[None, 1:], True),
    ([0, 2], False), (np.array([True, False, True, False]), False), (np.s_[[1], None], False),
])
def test_views_share_and_selections_copy(model, xy, index, shared):
    q = full_q(*xy)
    oracle = Valuation(model)
    values = oracle.of(q)
    sub = q[index]
    assert sub.shape == values[index].shape and (oracle.of(sub) == values[index]).all()
    q[...] = 7.0
    assert bool((oracle.of(sub) == 7.0).all()) is shared
    if not shared:
        assert (oracle.of(sub) == values[index]).all()


@pytest.mark.parametrize("index", [np.s_[[0, 1], :], np.s_[:, [1]], np.s_[1:, [0, 0]]])
def test_mixed_advanced_and_basic_selections_are_independent(model, xy, index):
    q = full_q(*xy, shape=(2, 2))
    oracle = Valuation(model)
    values = oracle.of(q)
    sub = q[index]
    sub[...] = -1.0
    assert (oracle.of(q) == values).all()
    q[...] = 3.0
    assert (oracle.of(sub) == -1.0).all()


def test_indexing_turns_a_compact_expression_full(model):
    x = model.addMVar(1)
    q = MQuadExpr._from_mvar_times_mvar(x, x)
    oracle = Valuation(model)
    r = q[0]
    assert not q._is_compact and r.shape == () and oracle.of(r) == oracle.of(q)[0]


def test_indexing_errors_pass_through(xy):
    q = full_q(*xy)
    with pytest.raises(IndexError):
        q[4]
    with pytest.raises(IndexError):
        q[0, 0]


# ---------------------------------------------------------------- item assignment

VALUES = {
    "number": lambda x, y: 3.0,
    "list": lambda x, y: [1.0, 2.0],
    "array": lambda x, y: np.array([4.0]),
    "Var": lambda x, y: y._vararr[3],
    "LinExpr": lambda x, y: LinExpr(2.0, y._vararr[3]) + 1.5,
    "MVar": lambda x, y: y[2:],
    "MLinExpr": lambda x, y: MLinExpr._from_matmul_right(np.array([[1.0, 2.0], [0.0, 1.0]]), y[:2]),
    "QuadExpr": lambda x, y: 3.0 * y._vararr[0] * y._vararr[1] + LinExpr(2.0, y._vararr[2]) + 1.0,
    "compact MQuadExpr": lambda x, y: MQuadExpr._from_quadfun(y[:2], np.array([[1.0, 2.0], [0.0, 3.0]]), y[2:],
                                                                c=np.ones(2), z=y[:2], d=2.0),
    "full MQuadExpr": lambda x, y: full_q(y, y)[1:3],
}


@pytest.mark.parametrize("name", VALUES)
def test_assignment_of_every_value_kind(model, xy, name):
    x, y = xy
    q = full_q(x, y)
    value = VALUES[name](x, y)
    oracle = Valuation(model)
    want = oracle.of(q)
    if isinstance(value, MVar):
        value_of = oracle.values(value)
    elif isinstance(value, (list, float, np.ndarray)):
        value_of = np.asarray(value)
    elif type(value).__name__ == "Var":
        value_of = oracle.var(value)
    else:
        value_of = oracle.of(value)
    elements = list(q._qearr.flat) + list(q._ndle._learr.flat)
    compact_value = isinstance(value, MQuadExpr) and value._is_compact
    q[1:3] = value
    want[1:3] = value_of
    assert (oracle.of(q) == want).all()
    assert list(q._qearr.flat) + list(q._ndle._learr.flat) == elements  # written in place
    assert all(lin_terms(qe.getLinExpr()) == (0.0, []) for qe in q._qearr.flat)
    if compact_value:
        assert value._is_compact


def test_assigned_terms_are_copies(model, xy):
    x, y = xy
    q = full_q(x, y)
    qe = 2.0 * y._vararr[0] * y._vararr[1]
    q[0] = qe
    qe.add(y._vararr[2] * y._vararr[2])
    assert quad_terms(q._qearr[0]) == [(2.0, 4, 5)]
    src = full_q(y, y)
    q[1:3] = src[0:2]
    src._qearr[0]._qcoeffs.append(9.0)
    assert q._qearr[1]._qcoeffs == [1.0]


def test_assignment_broadcasts_the_value(model, xy):
    x, y = xy
    q = full_q(x, y, shape=(2, 2))
    row = full_q(y[:2], y[2:])
    oracle = Valuation(model)
    q[:, :] = row
    assert (oracle.of(q) == oracle.of(row)[None, :]).all()
    assert q._qearr[0, 1] is not q._qearr[1, 1] and q._qearr[0, 1]._qcoeffs is not q._qearr[1, 1]._qcoeffs


def test_overlapping_selections_read_the_terms_before_assignment(model, xy):
    q = full_q(*xy)
    oracle = Valuation(model)
    values = oracle.of(q)
    q[1:] = q[:-1]
    assert (oracle.of(q) == np.concatenate([values[:1], values[:-1]])).all()


def test_assigning_an_expression_to_itself_changes_nothing(model, xy):
    q = full_q(*xy)
    lists = [qe._qcoeffs for qe in q._qearr.flat]
    before = snapshot(q)
    q[:] = q
    q[1:3] = q[1:3]
    assert snapshot(q) == before and [qe._qcoeffs for qe in q._qearr.flat] == lists


def test_targets_with_queued_additions_get_exactly_the_value(model, xy):
    # The core may keep added terms queued; they must not join the assigned terms.
    x, y = xy
    q = full_q(x, y)
    q._qearr[0].add(5.0 * x._vararr[1] * x._vararr[1])
    q[0] = 2.0 * y._vararr[0] * y._vararr[0]
    assert quad_terms(q._qearr[0]) == [(2.0, 4, 4)]


REFUSED = {
    "string": ("abc", ValueError, "Cannot assign <class 'str'> to MQuadExpr"),
    "ragged list": ([1.0, [2.0]], ValueError, "Cannot assign <class 'list'> to MQuadExpr"),
    "array too long": (np.ones(3), ValueError, None),
    "expression too long": ("full3", ValueError, None),
    "array of more dimensions": (np.ones((3, 2)), ValueError, None),
    "dict": ({1: 2}, ValueError, "Cannot assign <class 'dict'> to MQuadExpr"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_refused_values_change_nothing(model, xy, name):
    x, y = xy
    q = full_q(x, y)
    value, exc, text = REFUSED[name]
    if isinstance(value, str) and value == "full3":
        value = full_q(y, y)[:3]
    before = snapshot(q)
    with pytest.raises(exc) as err:
        q[0:2] = value
    if text:
        assert str(err.value) == text and err.value.__context__ is not None
    assert snapshot(q) == before and not q._is_compact


@pytest.mark.parametrize("value", [1.0, "quad"], ids=["linear", "quadratic"])
def test_elements_that_are_not_quadexprs_are_refused_first(model, xy, value):
    x, y = xy
    q = full_q(x, y)
    if value == "quad":
        value = full_q(y, y)[:2]
    q._qearr[1] = None
    before = snapshot(MQuadExpr(qearr=q._qearr[[0, 2, 3]], ndle=q._ndle[[0, 2, 3]]))
    with pytest.raises(TypeError, match="Cannot convert NoneType to QuadExpr"):
        q[0:2] = value
    with pytest.raises(TypeError, match="Cannot convert NoneType to QuadExpr"):
        q[1] = value if not isinstance(value, MQuadExpr) else value[0]
    assert snapshot(MQuadExpr(qearr=q._qearr[[0, 2, 3]], ndle=q._ndle[[0, 2, 3]])) == before
    assert lin_terms(q._ndle._learr[0])[0] == 1.0


def test_refused_source_elements_change_nothing(model, xy):
    x, y = xy
    q = full_q(x, y)
    src = full_q(y, y)[:2]
    src._qearr[1] = "no expression"
    before = snapshot(q)
    with pytest.raises(TypeError, match="Cannot convert str to QuadExpr"):
        q[2:] = src
    assert snapshot(q) == before


@pytest.mark.parametrize("value", [1.0, "quad"], ids=["linear", "quadratic"])
def test_empty_selections_are_refused(xy, value):
    q = full_q(*xy)
    if value == "quad":
        value = full_q(*xy)[:1]
    before = snapshot(q)
    with pytest.raises(ValueError):
        q[0:0] = value
    assert snapshot(q) == before


def test_assignment_turns_a_compact_expression_full(model):
    x = model.addMVar(1)
    q = MQuadExpr._from_mvar_times_mvar(x, x)
    q[0] = x._vararr[0]
    oracle = Valuation(model)
    assert not q._is_compact and oracle.of(q)[0] == oracle.var(x._vararr[0])
