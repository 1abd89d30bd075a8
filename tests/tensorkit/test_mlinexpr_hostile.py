"""Python code run inside MLinExpr's element loops: a released field whose finaliser, or an
element method that the loop calls, empties the element array being walked. The loops end
with an ordinary error, never on an element that has been freed (AddressSanitizer runs).
A foreign element in a full expression built with the public constructor is refused before
an in-place operation changes anything."""
import operator

import numpy as np
import pytest

from matrix_builders import contents, object_array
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


# An in-place operation on `bad` (a full expression whose last element is a str) or with `bad`
# as the operand of the sound full expression `good`, both of shape (3,).
FOREIGN = {
    "bad += number": lambda bad, good, ops: operator.iadd(bad, 1.5),
    "bad += array": lambda bad, good, ops: operator.iadd(bad, np.arange(3.0)),
    "bad += MLinExpr": lambda bad, good, ops: operator.iadd(bad, good),
    "bad += MVar": lambda bad, good, ops: operator.iadd(bad, ops.x3),
    "bad += LinExpr": lambda bad, good, ops: operator.iadd(bad, LinExpr(2.0, ops.v)),
    "bad -= number": lambda bad, good, ops: operator.isub(bad, 1.5),
    "bad -= MLinExpr": lambda bad, good, ops: operator.isub(bad, good),
    "bad *= number": lambda bad, good, ops: operator.imul(bad, 2.0),
    "bad *= array": lambda bad, good, ops: operator.imul(bad, np.arange(1.0, 4.0)),
    "bad /= number": lambda bad, good, ops: operator.itruediv(bad, 2.0),
    "bad[...] = 0": lambda bad, good, ops: operator.setitem(bad, Ellipsis, 0),
    "bad[...] = LinExpr": lambda bad, good, ops: operator.setitem(bad, Ellipsis, LinExpr(2.0, ops.v)),
    "bad[...] = MLinExpr": lambda bad, good, ops: operator.setitem(bad, Ellipsis, good),
    "good += bad": lambda bad, good, ops: operator.iadd(good, bad),
    "good -= bad": lambda bad, good, ops: operator.isub(good, bad),
    "good[...] = bad": lambda bad, good, ops: operator.setitem(good, Ellipsis, bad),
}


@pytest.mark.parametrize("name", FOREIGN)
def test_a_foreign_element_is_refused_before_anything_changes(ops, keep_compact, name):
    keep_compact(0)
    good = MLinExpr(object_array([3.0 * v - 1.0 for v in ops.x3._vararr]))
    bad = MLinExpr(object_array([2.0 * v + 1.0 for v in ops.x3._vararr[:2]] + ["not an expression"]))
    before = contents(bad), contents(good)
    with pytest.raises(TypeError, match="Cannot convert str to LinExpr"):
        FOREIGN[name](bad, good, ops)
    assert (contents(bad), contents(good)) == before
