"""Python code run inside MQuadExpr's native members: element methods, index conversions and
another thread that rewrite the arrays being walked. The members finish on the objects they
took, or raise an ordinary error; nothing crashes and no refused call changes an element."""
import numpy as np
import pytest

from oracle import Valuation, quad_terms
from quovrapy._nucleus import QuadExpr
from quovrapy._tensorkit import MLinExpr, MQuadExpr


def rewriting(arr, cls=QuadExpr):
    """A QuadExpr whose _flatten() and copy() empty every cell of `arr` once they run."""

    class Rewriting(cls):
        def _flatten(self):
            arr[...] = None
            return super()._flatten()

        def copy(self):
            arr[...] = None
            return super().copy()

    return Rewriting


@pytest.fixture
def xq(model):
    x = model.addMVar(4)
    model.update()
    return x, MQuadExpr._from_mvar_times_mvar(x, x, force_full=True)


def test_sources_that_rewrite_the_target_array(model, xq):
    x, q = xq
    targets = list(q._qearr.flat)
    src = MQuadExpr._zeros_full(2)
    hostile = rewriting(q._qearr)()
    hostile.add(3.0 * x._vararr[0] * x._vararr[1])
    src._qearr[0] = hostile
    # The second target read is the None the rewrite left: refused before any write.
    with pytest.raises(TypeError, match="Cannot convert NoneType to QuadExpr"):
        q[1:3] = src
    assert [quad_terms(e) for e in targets] == [[(1.0, i, i)] for i in range(4)]


def test_copies_of_elements_that_rewrite_their_array(xq):
    x, q = xq
    first = rewriting(q._qearr)(q._qearr[0])
    q._qearr[0] = first
    with pytest.raises(TypeError, match="Cannot convert NoneType to QuadExpr"):
        q.copy()
    q._qearr[...] = [first] * 4
    first.copy = lambda: QuadExpr()  # the rewrite done; copies now plain
    c = q.copy()
    assert all(type(e) is QuadExpr for e in c._qearr.flat) and len({id(e) for e in c._qearr.flat}) == 4


class Index:
    """An index whose conversion replaces the expression's arrays."""

    def __init__(self, q, value):
        self.q, self.value = q, value

    def __index__(self):
        self.q._qearr = np.array([QuadExpr()], dtype=object)
        self.q._ndle = MLinExpr._zeros_full(1)
        return self.value


@pytest.mark.parametrize("action", ["get", "set number", "set expression"])
def test_index_conversion_that_replaces_the_arrays(xq, action):
    x, q = xq
    try:
        if action == "get":
            q[Index(q, 2)]
        elif action == "set number":
            q[Index(q, 2)] = 5.0
        else:
            q[Index(q, 2)] = MQuadExpr._from_mvar_times_mvar(x[0], x[1], force_full=True)
    except (IndexError, ValueError, TypeError):
        pass
    assert q._qearr.shape == q._ndle.shape


def test_assignment_while_another_thread_rewrites_cells(model, xq, alongside):
    x, q = xq
    src = MQuadExpr._from_mvar_times_mvar(x[:2], x[2:], force_full=True)
    spare = QuadExpr()

    def step():
        q._qearr[3] = spare
        q._qearr[3] = QuadExpr()

    with alongside(step):
        for _ in range(200):
            q[0:2] = src
    oracle = Valuation(model)
    assert (oracle.of(q)[:2] == oracle.values(x)[:2] * oracle.values(x)[2:]).all()
