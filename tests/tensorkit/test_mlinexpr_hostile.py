"""Python code run inside MLinExpr's element loops: a released field whose finaliser, or an
element method that the loop calls, empties the element array being walked, or rewrites the
arrays of a sparse operand the loop reads. The loops end with an ordinary error, never on an
element that has been freed or an index past an array (AddressSanitizer runs).
A foreign element in a full expression built with the public constructor is refused before
an in-place operation changes anything.
Elements whose own methods rewrite the array being walked, and another thread swapping cells
during operations: every case ends in a result or an ordinary error."""
import operator

import numpy as np
import pytest
import scipy.sparse as sp

from matrix_builders import contents, object_array
from quovrapy._nucleus import LinExpr, QuadExpr, Var
from quovrapy._tensorkit import MLinExpr, MVar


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


# ---- sparse operands whose arrays Python code rewrites while a kernel reads them

class RewritesOnJudging:
    """A stand-in for a variable: the core's LinExpr judges it through its __class__, which
    first rewrites the sparse operand (once) and then passes for a Var."""

    def __init__(self, var, rewrite):
        self._var, self._rewrite = var, rewrite

    def __getattr__(self, name):
        return getattr(self._var, name)

    @property
    def __class__(self):
        rewrite, self._rewrite = self._rewrite, lambda: None
        rewrite()
        return Var


def grow(name, value):
    return lambda A: getattr(A, name).__setitem__(slice(1, None), value)


def replace(name, value):
    return lambda A: setattr(A, name, np.full(getattr(A, name).shape, value, getattr(A, name).dtype))


# label -> (rewrite of the operand, error or None when the kernel finishes on the arrays it holds)
REWRITES = {
    "indices grow past the minor axis": (grow("indices", 10**9), IndexError),
    "indices turn negative": (grow("indices", -1), IndexError),
    "indptr grows past the entries": (grow("indptr", 10**6), IndexError),
    "indptr shrinks below its start": (lambda A: A.indptr.__setitem__(slice(2, None), 0), IndexError),
    "indices replaced": (replace("indices", 10**9), None),
    "indptr replaced": (replace("indptr", 10**6), None),
    "indices replaced by a shorter array": (lambda A: setattr(A, "indices", A.indices[:1].copy()), None),
    "indptr replaced by a shorter array": (lambda A: setattr(A, "indptr", A.indptr[:2].copy()), None),
    "data rewritten": (grow("data", 7.0), None),
    "data replaced": (lambda A: setattr(A, "data", np.zeros(1)), None),
}


@pytest.mark.parametrize("side", ["right", "left"])
@pytest.mark.parametrize("label", REWRITES)
def test_full_sparse_kernel_rechecks_arrays_rewritten_mid_product(model, label, side):
    rewrite, error = REWRITES[label]
    dense = np.array([[1.0, 2.0, 0.0], [0.0, 3.0, 4.0], [5.0, 0.0, 6.0]])
    # float64 CSR on the right, sorted CSC on the left: the kernel reads the caller's own arrays.
    A = sp.csr_matrix(dense) if side == "right" else sp.csc_matrix(dense)
    x = model.addMVar(3)
    model.update()
    cells = x._vararr.copy()
    cells[0] = RewritesOnJudging(cells[0], lambda: rewrite(A))
    X = MVar(cells)
    product = (lambda: MLinExpr._from_matmul_right_spmatrix(A, X)) if side == "right" else \
        (lambda: MLinExpr._from_matmul_left_spmatrix(X, A))
    if error is not None:
        with pytest.raises(error, match="out of bounds"):
            product()
    else:
        e = product()
        assert e.shape == (3,) and all(isinstance(le, LinExpr) for le in e._learr)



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
