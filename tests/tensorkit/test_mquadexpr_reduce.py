"""MQuadExpr copies (same form, nothing shared but variable handles) and the element loops
_normalize, _flatten and _clear_quad_array.

MQuadExpr sums along axes (held against numpy.sum of the values, term lists concatenated),
values under the current solution (the core's evaluation held against the stored terms),
constants, clearing, and the comparisons that make temporary constraints."""
import numpy as np
import pytest
import scipy.sparse as sp

from oracle import Valuation, quad_terms
from quad_operands import Ctx, elements
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, TempConstr
from quovrapy._qvr import QVR
from quovrapy._tensorkit import MLinExpr, MQuadExpr


@pytest.fixture
def x6(model):
    x = model.addMVar((2, 3))
    model.update()
    return x


def test_full_copy_is_independent(model, x6):
    q = MQuadExpr._from_mvar_times_mvar(x6, x6)
    q._ndle = MLinExpr(np.array([[LinExpr(float(i), v) for i, v in enumerate(row)] for row in x6._vararr]))
    oracle = Valuation(model)
    before = oracle.of(q)
    c = q.copy()
    assert not c._is_compact and c.shape == (2, 3) and (oracle.of(c) == before).all()
    assert all(a is not b and a._qcoeffs is not b._qcoeffs for a, b in zip(c._qearr.flat, q._qearr.flat))
    assert c._ndle is not q._ndle
    c[0, 0] = 5.0
    c._qearr[1, 1].add(x6._vararr[0, 0] * x6._vararr[0, 0])
    assert (oracle.of(q) == before).all()
    q[1, 2] = 1.0
    assert oracle.of(c)[1, 2] == before[1, 2]


def compact_q(x, y):
    q = MQuadExpr.zeros(())
    q._add_quadpart(x, np.arange(6.0).reshape(2, 3), y)
    q._add_quadpart(y, np.eye(3), y)
    q._add_quadpart(x, np.ones((2, 2)), x)
    q._ndle = MLinExpr._from_linexpr(LinExpr(2.0, y._vararr[0]) + 1.0)
    return q


def test_compact_copy_merges_the_parts_once(model):
    x, y = model.addMVar(2), model.addMVar(3)
    q = compact_q(x, y)
    oracle = Valuation(model)
    before = oracle.of(q)
    c = q.copy()
    assert c._is_compact and len(c._quadparts) == 1 and len(q._quadparts) == 1
    assert oracle.of(c) == before == oracle.of(q)
    (cx, cQ, cy), (qx, qQ, qy) = c._quadparts[0], q._quadparts[0]
    assert cx is not qx and cy is not qy and cx._vararr is qx._vararr and cy._vararr is qy._vararr
    assert isinstance(cQ, sp.coo_matrix) and (cQ != qQ).nnz == 0 and not np.shares_memory(cQ.data, qQ.data)
    cQ.data *= 2.0
    assert oracle.of(q) == before and c._ndle is not q._ndle


def test_compact_copy_keeps_the_form_whatever_the_switch(model, quad_keep_compact):
    x = model.addMVar(1)
    q = MQuadExpr._from_mvar_times_mvar(x, x)
    quad_keep_compact(0)
    c = q.copy()
    (cx, _, cy), = c._quadparts
    assert c._is_compact and cx is not cy and cx._vararr[0] is cy._vararr[0]
    empty = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(()))
    e = empty.copy()
    assert e._is_compact and e._quadparts == [] and e._quadparts is not empty._quadparts and e._ndle is not empty._ndle


def test_copy_without_elements():
    q = MQuadExpr._zeros_full(0)
    c = q.copy()
    assert not c._is_compact and c.shape == (0,)
    assert q._flatten() is None
    with pytest.raises(ValueError):
        q._normalize()


def test_normalize_merges_terms_in_place(model, x6):
    a, b = x6._vararr[0, 0], x6._vararr[0, 1]
    q = MQuadExpr._zeros_full(2)
    first = q._qearr[0]
    first.add(a * b + b * a + 0.0 * a * a)
    q._qearr[1].add(2.0 * a * a)
    oracle = Valuation(model)
    before = oracle.of(q)
    assert q._normalize() is None
    assert q._qearr[0] is first and quad_terms(first) == [(2.0, 0, 1)]
    assert (oracle.of(q) == before).all()


def test_compact_expressions_are_left_to_their_linear_part(model):
    x, y = model.addMVar(2), model.addMVar(3)
    q = compact_q(x, y)
    parts = list(q._quadparts)
    q._flatten()
    q._normalize()
    assert q._quadparts == parts


def test_flatten_folds_queued_terms_and_leaves_the_linear_part(model, x6):
    q = MQuadExpr._from_mvar_times_mvar(x6, x6)
    element = q._qearr[0, 0]
    element.add(3.0 * x6._vararr[1, 1] * x6._vararr[1, 1])
    linear = q._ndle
    q._flatten()
    assert element._fifth is None and element._qcoeffs == [1.0, 3.0] and q._ndle is linear


@pytest.mark.parametrize("member,exc", [
    ("copy", TypeError), ("_normalize", TypeError), ("_flatten", AttributeError),
])
def test_elements_that_are_not_quadexprs(x6, member, exc):
    q = MQuadExpr._from_mvar_times_mvar(x6, x6)
    q._qearr[1, 0] = None
    with pytest.raises(exc):
        getattr(q, member)()


def test_clear_quad_array_empties_each_element_in_place(x6):
    q = MQuadExpr._from_mvar_times_mvar(x6, x6)
    elements = list(q._qearr.flat)
    assert MQuadExpr._clear_quad_array(q._qearr[:, 1:]) is None
    assert list(q._qearr.flat) == elements
    assert [len(quad_terms(e)) for e in elements] == [1, 0, 0, 1, 0, 0]
    with pytest.raises(ValueError):
        MQuadExpr._clear_quad_array(q._qearr[:0])
    q._qearr[0, 0] = LinExpr()
    with pytest.raises(TypeError, match="Cannot convert LinExpr to QuadExpr"):
        MQuadExpr._clear_quad_array(q._qearr)


@pytest.mark.parametrize("axis", [None, 0, 1, -1, (0, 1), (1,), ()])
def test_sums_along_axes_match_numpy(model, axis):
    ctx = Ctx(model)
    q = ctx.quad("matrix")
    before = ctx.value(q)
    r = q.sum(axis)
    want = np.sum(before, axis=axis)
    assert type(r) is MQuadExpr and not r._is_compact and r.shape == want.shape
    assert np.array_equal(ctx.value(r), want) and np.array_equal(ctx.value(q), before)
    lists = {id(getattr(e, f)) for e in elements(q) for f in ("_qcoeffs", "_qvars1", "_qvars2")}
    assert not lists & {id(getattr(e, f)) for e in elements(r) for f in ("_qcoeffs", "_qvars1", "_qvars2")}
    assert all(e._lin._coeffs == [] for e in elements(r))  # linear terms live in the linear part


@pytest.mark.parametrize("kind", ["scalar", "one"])
def test_compact_sums_are_formed_on_the_full_form(model, kind):
    ctx = Ctx(model)
    q = ctx.quad(kind)
    before = ctx.value(q)
    r = q.sum()
    assert not q._is_compact and r.shape == () and ctx.value(r) == before.sum()
    assert r._qearr.item() is not q._qearr.item()


@pytest.mark.parametrize("axis,shape", [(0, (3,)), (None, ()), (1, (0,))])
def test_sums_without_elements(model, axis, shape):
    q = MQuadExpr._zeros_full((0, 3))
    r = q.sum(axis)
    assert r.shape == shape and all(quad_terms(e) == [] for e in elements(r))
    assert np.array_equal(Ctx(model).value(r), np.zeros(shape))


def test_equal_terms_of_different_elements_stay_separate(model):
    x = model.addMVar(2)
    model.update()
    a, b = x._vararr
    q = MQuadExpr._from_mvar_times_mvar(x[[0, 0]], x[[1, 1]], force_full=True)
    assert quad_terms(q.sum().item()) == [(1.0, a._colno, b._colno)] * 2


def test_invalid_axes_raise_with_the_index_error_as_context(model):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    q2 = ctx.quad("matrix")
    with pytest.raises(QuovraError) as info:
        q2.sum((0, 5))
    assert info.value.args == (-1, "Invalid axis specifications: (0, 5)")
    assert isinstance(info.value.__context__, IndexError)
    with pytest.raises(QuovraError, match="Invalid axis specifications: 3"):
        q.sum(3)
    assert not q._is_compact


# ---------------------------------------------------------------- values

@pytest.mark.parametrize("kind", ["scalar", "one", "matrix"])
def test_values_are_the_stored_terms_under_the_solution(model, quad_form, kind):
    ctx = Ctx(model)
    q = ctx.quad(kind)
    v = q.getValue()
    assert type(v) is np.ndarray and v.dtype == np.float64 and v.shape == q.shape
    assert np.array_equal(v, ctx.value(q))


def test_compact_value_merges_the_parts(model):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    q._add_quadpart(ctx.x[1:], sp.coo_matrix([[0.0, 2.0], [1.0, 0.0]]), ctx.x[:2])
    want = ctx.value(q)
    assert q.getValue() == want and len(q._quadparts) == 1


def test_values_without_parts_or_elements(model):
    ctx = Ctx(model)
    q = MQuadExpr._from_mlinexpr(ctx.linear((1,)))
    assert np.array_equal(q.getValue(), q._ndle.getValue())
    empty = MQuadExpr._zeros_full((0, 3))
    v = empty.getValue()
    assert v.dtype == np.float64 and v.shape == (0, 3)


def test_constants_are_the_linear_parts(model, quad_form):
    ctx = Ctx(model)
    for kind, want in [("scalar", 1.5), ("matrix", np.arange(6.0).reshape(2, 3) - 2.0)]:
        assert np.array_equal(ctx.quad(kind)._getConstant(), want)


# ---------------------------------------------------------------- clearing

def test_clearing_a_compact_expression_keeps_the_form(model):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    parts = q._quadparts
    assert q.clear() is None
    assert q._is_compact and q._quadparts == [] and q._quadparts is not parts and len(parts) == 1
    assert q.getValue() == 0.0


def test_clearing_a_full_expression_empties_its_elements_in_place(model):
    ctx = Ctx(model)
    q = ctx.quad("matrix")
    objects, view = elements(q), q[:, 1:]
    q.clear()
    assert elements(q) == objects and all(quad_terms(e) == [] for e in objects)
    assert np.array_equal(q.getValue(), np.zeros((2, 3))) and np.array_equal(ctx.value(view), np.zeros((2, 2)))


def test_clearing_without_elements_is_refused(model):
    q = MQuadExpr._zeros_full((0, 3))
    with pytest.raises(ValueError):
        q.clear()


# ---------------------------------------------------------------- comparisons

@pytest.mark.parametrize("compare,sense,rhs_of", [
    (lambda q, r: q <= r, "LESS_EQUAL", lambda q: 0), (lambda q, r: q >= r, "GREATER_EQUAL", lambda q: np.ones(3)),
    (lambda q, r: q == r, "EQUAL", lambda q: q), (lambda q, r: r <= q, "GREATER_EQUAL", lambda q: 0),
    (lambda q, r: r >= q, "LESS_EQUAL", lambda q: 2.5), (lambda q, r: r == q, "EQUAL", lambda q: np.ones(3)),
], ids=["q <= 0", "q >= b", "q == q", "0 <= q", "c >= q", "A == q"])
def test_comparisons_make_temporary_constraints(model, compare, sense, rhs_of):
    q = Ctx(model).quad("matrix")
    rhs = rhs_of(q)
    c = compare(q, rhs)
    assert type(c) is TempConstr and c._lhs is q and c._sense == getattr(QVR, sense) and c._rhs is rhs


@pytest.mark.parametrize("compare", [lambda q: q != 0, lambda q: 0 != q], ids=["q != 0", "0 != q"])
def test_inequality_is_refused(model, compare):
    with pytest.raises(QuovraError) as info:
        compare(Ctx(model).quad("scalar"))
    assert info.value.args == (0, "Inequality constraints not supported")


def test_expressions_are_unhashable(model):
    with pytest.raises(TypeError):
        hash(Ctx(model).quad("scalar"))


def test_results_of_a_subclass_are_of_the_module_class(model):
    ctx = Ctx(model)

    class Sub(MQuadExpr):
        pass

    q = ctx.quad("matrix")
    sub = Sub(qearr=q._qearr, ndle=q._ndle)
    for r in (sub.sum(0), sub + 1.0, sub * 2.0, sub @ np.ones(3), sub + sub, -sub):
        assert type(r) is MQuadExpr
