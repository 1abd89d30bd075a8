"""Python code run inside MQuadExpr's native members: element methods, index conversions and
another thread that rewrite the arrays being walked. The members finish on the objects they
took, or raise an ordinary error; nothing crashes and no refused call changes an element. A
foreign element in a full expression built with the public constructor is refused before an
in-place operation changes anything, its linear part included."""
import operator

import numpy as np
import pytest

from matrix_builders import compact_mlinexpr, compact_mquadexpr, contents, object_array
from oracle import Valuation, quad_terms
import quovrapy._tensorkit as tk
from quovrapy._nucleus import QuadExpr, Var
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


class PassesForVar:
    """Not a Var, but isinstance(o, Var) holds: its __class__ names Var."""

    @property
    def __class__(self):
        return Var


@pytest.mark.parametrize("case", ["__class__ names Var", "Var rebound to a tuple"])
def test_assignment_tells_a_variable_by_isinstance_of_the_name(monkeypatch, xq, case):
    x, q = xq
    taken = []

    class Recording(MQuadExpr):
        def _setitem_linear(self, obj, value):
            taken.append(value)

    target = Recording(qearr=q._qearr, ndle=q._ndle)
    value = PassesForVar() if case == "__class__ names Var" else x._vararr[0]
    if case == "Var rebound to a tuple":
        monkeypatch.setattr(tk, "Var", (Var,))
    target[0] = value
    assert len(taken) == 1 and taken[0] is value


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


def emptying(arr, method):
    """A QuadExpr whose `method` empties every cell of `arr` before doing its work."""

    def run(self, *args):
        arr[...] = None
        return getattr(QuadExpr, method)(self, *args)

    return type("Emptying", (QuadExpr,), {method: run})


@pytest.mark.parametrize("method,action,exc", [
    ("add", lambda q, x: q.__iadd__(MQuadExpr._from_mvar_times_mvar(x, x, force_full=True)), TypeError),
    ("_mul", lambda q, x: q.__imul__(2.0), TypeError),
    ("_mul", lambda q, x: q.__imul__(np.arange(4.0)), TypeError),
    ("getValue", lambda q, x: q.getValue(), AttributeError),
    ("_flatten", lambda q, x: q.sum(), AttributeError),
    ("clear", lambda q, x: q.clear(), TypeError),
], ids=["+=", "*= number", "*= array", "getValue", "sum", "clear"])
def test_element_methods_that_empty_the_array_being_walked(model, xq, method, action, exc):
    x, q = xq
    Valuation(model)
    q._qearr[0] = emptying(q._qearr, method)(q._qearr[0])
    with pytest.raises(exc):
        action(q, x)
    assert all(e is None for e in q._qearr.flat)


@pytest.mark.parametrize("action", [
    lambda q, q2: q.__iadd__(q2), lambda q, q2: q.__imul__(2.0), lambda q, q2: q.getValue(), lambda q, q2: q.sum(0),
    lambda q, q2: q @ np.ones(4), lambda q, q2: q + q2,
], ids=["+=", "*=", "getValue", "sum", "@", "+"])
def test_operators_while_another_thread_rewrites_cells(model, xq, alongside, action):
    x, q = xq
    Valuation(model)
    q2 = MQuadExpr._from_mvar_times_mvar(x, x, force_full=True)
    spare = QuadExpr()

    def step():
        q2._qearr[3] = spare
        q2._qearr[3] = QuadExpr()
        q._qearr[2] = q._qearr[2]

    with alongside(step):
        for _ in range(50):
            action(q, q2)
    assert all(isinstance(e, QuadExpr) for e in q._qearr.flat)


# An in-place operation on `bad` (a full expression whose last quadratic element is a str) or
# with `bad` as the operand of the sound full expression `good`, both of shape (4,), or of the
# compact expression `compact` of shape (1,).
FOREIGN = {
    "bad += MQuadExpr": lambda bad, good, compact: operator.iadd(bad, good),
    "bad += itself shifted": lambda bad, good, compact: operator.iadd(bad[1:], bad[:-1]),
    "bad -= MQuadExpr": lambda bad, good, compact: operator.isub(bad, good),
    "bad *= number": lambda bad, good, compact: operator.imul(bad, 2.0),
    "bad *= array": lambda bad, good, compact: operator.imul(bad, np.arange(1.0, 5.0)),
    "bad /= number": lambda bad, good, compact: operator.itruediv(bad, 2.0),
    "bad[...] = 0": lambda bad, good, compact: operator.setitem(bad, Ellipsis, 0),
    "bad.clear()": lambda bad, good, compact: bad.clear(),
    "bad[...] = MQuadExpr": lambda bad, good, compact: operator.setitem(bad, Ellipsis, good),
    "good += bad": lambda bad, good, compact: operator.iadd(good, bad),
    "good += bad element": lambda bad, good, compact: operator.iadd(good, bad[3:]),
    "good -= bad": lambda bad, good, compact: operator.isub(good, bad),
    "good[...] = bad": lambda bad, good, compact: operator.setitem(good, Ellipsis, bad),
    "compact += bad element": lambda bad, good, compact: operator.iadd(compact, bad[3:]),
}


@pytest.mark.parametrize("name", FOREIGN)
def test_a_foreign_element_is_refused_before_anything_changes(xq, quad_keep_compact, name):
    quad_keep_compact(1)
    x, good = xq
    compact = compact_mquadexpr(x._vararr[0], x._vararr[1], compact_mlinexpr([x._vararr[2]], [1.0]))
    linear = MLinExpr(object_array([2.0 * v + 1.0 for v in x._vararr]))
    bad = MQuadExpr(qearr=object_array([v * v for v in x._vararr[:3]] + ["not an expression"]), ndle=linear)
    before = contents(bad), contents(good), contents(compact)
    with pytest.raises(TypeError, match="Cannot convert str to QuadExpr"):
        FOREIGN[name](bad, good, compact)
    assert (contents(bad), contents(good), contents(compact)) == before
