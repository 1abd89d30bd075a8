"""Hostile code around MLinExpr's element loops: elements whose own methods rewrite the array
being walked, and another thread swapping cells during operations. Every case ends in a
result or an ordinary error."""
import numpy as np
import pytest

from quovrapy._nucleus import LinExpr, QuadExpr
from quovrapy._tensorkit import MLinExpr


class Rewriting(LinExpr):
    """An element whose methods first empty the array it sits in (dropping the others)."""
    __slots__ = ()
    holder = None

    def _drop_all(self):
        Rewriting.holder[:] = None

    def _mul(self, c):
        self._drop_all()
        return LinExpr._mul(self, c)

    def _normalize(self):
        self._drop_all()
        return LinExpr._normalize(self)

    def _flatten(self):
        self._drop_all()
        return LinExpr._flatten(self)

    def getValue(self):
        self._drop_all()
        return 1.0

    def getConstant(self):
        self._drop_all()
        return 1.0

    def clear(self):
        self._drop_all()
        return LinExpr.clear(self)

    def copy(self):
        self._drop_all()
        return LinExpr.copy(self)


@pytest.fixture
def hostile(x4):
    def make():
        arr = np.empty(4, dtype=object)
        arr[:] = [Rewriting(1.0, v) for v in x4._vararr]
        Rewriting.holder = arr
        return MLinExpr(arr)
    return make


OPERATIONS = {
    "scale by a number": lambda e: e.__imul__(2.0),
    "scale by an array": lambda e: e.__imul__(np.arange(4.0)),
    "scaled copies": lambda e: e * np.arange(4.0),
    "normalise": lambda e: e._normalize(),
    "flatten": lambda e: e._flatten(),
    "sum": lambda e: e.sum(),
    "values": lambda e: e.getValue(),
    "constants": lambda e: e.getConstant(),
    "clear": lambda e: e.clear(),
    "copy": lambda e: e.copy(),
    "split": lambda e: MLinExpr._split_lin_quad(e._learr),
    "matrix product": lambda e: e @ np.ones((4, 2)),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_methods_that_empty_the_array_being_walked(hostile, name):
    e = hostile()
    try:
        OPERATIONS[name](e)
    except (TypeError, ValueError, AttributeError):
        pass
    assert all(c is None or isinstance(c, (LinExpr, QuadExpr)) for c in e._learr.flat)  # the split leaves QuadExpr


def test_a_method_that_resizes_the_array_gets_numpys_refusal(x4):
    arr = np.empty(3, dtype=object)

    class Resizing(LinExpr):
        __slots__ = ()

        def _mul(self, c):
            arr.resize(1, refcheck=True)

    arr[:] = [Resizing(1.0, v) for v in x4._vararr[:3]]
    with pytest.raises(ValueError):
        MLinExpr(arr).__imul__(2.0)
    assert arr.shape == (3,)


def test_another_thread_swapping_cells_during_operations(model, x4, alongside):
    e = MLinExpr._from_mvar(x4, force_full=True)
    cells = list(e._learr)
    model._set_solution(X=np.arange(4.0))

    def step():
        e._learr[::-1] = cells

    with alongside(step):
        for _ in range(100):
            e *= 1.0000001
            e *= np.ones(4)
            e * np.arange(4.0)
            e.getValue()
            e.sum()
            e.copy()
            e @ np.ones(4)
    assert all(isinstance(c, LinExpr) for c in e._learr.flat)
