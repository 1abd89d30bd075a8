"""Python code run inside MLinExpr's element loops: a released field whose finaliser, or an
element method that the loop calls, empties the element array being walked. The loops end
with an ordinary error, never on an element that has been freed (AddressSanitizer runs)."""
import numpy as np
import pytest

from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr


class EmptiesOnRelease:
    """Held in an element's term list; releasing it drops every element of the array."""

    def __init__(self, arr):
        self.arr = arr

    def __del__(self):
        self.arr[...] = None


def test_assignment_survives_a_finaliser_that_drops_the_targets(ops, keep_compact):
    keep_compact(0)
    e = MLinExpr._from_mvar(ops.x3)
    for le in e._learr:
        le._coeffs, le._vars = [1.0], [EmptiesOnRelease(e._learr)]
    with pytest.raises(TypeError, match="Cannot convert NoneType to"):
        e[:] = LinExpr(2.0, ops.v)


class EmptiesOnAdd(LinExpr):
    """An element whose add() (called for an operand with pending additions) drops the array."""
    arr = None

    def add(self, other, mult=1.0):
        EmptiesOnAdd.arr[...] = None
        return super().add(other, mult)


def test_in_place_sum_survives_an_add_that_drops_the_targets(ops):
    e = MLinExpr(np.array([EmptiesOnAdd(), EmptiesOnAdd()], dtype=object))
    EmptiesOnAdd.arr = e._learr
    pending = LinExpr(1.0, ops.v)
    pending.add(LinExpr(2.0, ops.w))
    with pytest.raises(TypeError, match="Cannot convert NoneType to"):
        e += MLinExpr(np.array([pending, pending], dtype=object))
