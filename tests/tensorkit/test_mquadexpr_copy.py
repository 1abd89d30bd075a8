"""MQuadExpr copies (same form, nothing shared but variable handles) and the element loops
_normalize, _flatten and _clear_quad_array."""
import numpy as np
import pytest
import scipy.sparse as sp

from oracle import Valuation, quad_terms
from quovrapy._nucleus import LinExpr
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
