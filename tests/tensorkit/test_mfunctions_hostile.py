"""The stacking routines with Python code running inside them: operands whose instance tests
or attributes change the operand list or drop its items, iterables that fail half-way, and
replaced module-level names and lying members."""
import functools

import numpy as np
import pytest

import quovrapy._tensorkit as tk


@pytest.fixture
def xy(model):
    x, y = model.addMVar((2, 3)), model.addMVar((1, 3))
    model.update()
    return x, y


class Shapeshifter:
    """Passes for an MVar through __class__, and empties the operand list each time it is asked."""

    def __init__(self, vararr, victims):
        self._vararr, self.victims = vararr, victims

    @property
    def __class__(self):
        self.victims.clear()
        return tk.MVar


def test_operands_emptied_by_an_instance_test_are_stacked_as_passed(xy):
    x, y = xy
    ops = [x, None, y]
    ops[1] = Shapeshifter(y._vararr, ops)
    result = tk.vstack(ops)
    assert ops == [] and result.shape == (4, 3)
    assert list(result._vararr.flat) == list(x._vararr.flat) + 2 * list(y._vararr.flat)


class Dropper(tk.MVar):
    """An MVar whose element array is read through code that drops the other operands."""

    def __new__(cls, vararr, victims):
        self = object.__new__(cls)
        object.__setattr__(self, "state", (vararr, victims))
        return self

    def __init__(self, *args):
        pass

    @property
    def _vararr(self):
        vararr, victims = self.state
        victims.clear()
        return vararr


@pytest.mark.parametrize("second", ["MVar", "MLinExpr"])
def test_operands_dropped_while_their_arrays_are_read_stay_alive(xy, second):
    x, y = xy
    ops = []
    # the operand after the Dropper lives only in the list the Dropper empties
    ops += [Dropper(x._vararr, ops), tk.MVar(y._vararr.copy()) if second == "MVar"
            else tk.MLinExpr._from_mvar(tk.MVar(y._vararr.copy()), force_full=True)]
    result = tk.vstack(ops)
    assert ops == [] and type(result) is getattr(tk, second) and result.shape == (3, 3)


def test_an_iterable_that_fails_half_way_passes_its_error(xy):
    def operands():
        yield xy[0]
        raise KeyError("half way")

    with pytest.raises(KeyError, match="half way"):
        tk.vstack(operands())


def test_replaced_names_are_seen_at_the_next_call(xy, monkeypatch):
    seen = []
    monkeypatch.setattr(tk, "_apply_array_manipulation_routine", lambda f, tup: seen.append((f, tup)) or "stacked")
    ops = iter(xy)
    assert tk.vstack(ops) == "stacked" and tk.hstack(xy) == "stacked" and tk.concatenate(xy, axis=None) == "stacked"
    (f1, t1), (f2, t2), (f3, t3) = seen
    assert f1 is np.vstack and t1 is ops and f2 is np.hstack and t2 is xy
    assert isinstance(f3, functools.partial) and f3.func is np.concatenate and f3.keywords == {"axis": None}


def test_a_routine_that_fails_passes_its_error(xy):
    def refuse(arrays):
        raise OverflowError("no room")

    for ops in (xy, [xy[0], np.ones(3)]):
        with pytest.raises(OverflowError, match="no room"):
            tk._apply_array_manipulation_routine(refuse, ops)


@pytest.mark.parametrize("pairs, error", [(lambda o: None, TypeError), (lambda o: (1, 2, 3), ValueError),
                                          (lambda o: (np.empty(3, dtype=object),), ValueError)])
def test_a_replaced_pair_copy_that_lies_is_refused_by_unpacking(xy, monkeypatch, pairs, error):
    monkeypatch.setattr(tk, "_copy_learr_qearr", pairs)
    q = tk.MQuadExpr._zeros_full((1, 3))
    with pytest.raises(error):
        tk.vstack([xy[0], q])


def test_a_quadratic_copy_with_parts_of_two_shapes_fails_the_invariant(xy, monkeypatch):
    class Lying(tk.MQuadExpr):
        _is_compact = False

        def _copy_full(self):
            return tk.MQuadExpr(qearr=np.empty((2, 2), dtype=object), ndle=tk.MLinExpr._zeros_full((1, 3)))

    q = Lying(qearr=np.empty((1, 3), dtype=object), ndle=tk.MLinExpr._zeros_full((1, 3)))
    with pytest.raises(AssertionError):
        tk._copy_learr_qearr(q)
