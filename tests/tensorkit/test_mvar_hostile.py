# Hostile subclasses of the matrix handles: a size that is no count of elements, and
# Python code run by a written value's conversion.
import numpy as np
import pytest

import quovrapy._standin as standin
from quovrapy._qvr import QVR
from quovrapy._tensorkit import MVar


def lying_about_size(x, size):
    cls = type("Lying", (MVar,), {"size": size})
    return cls(x._vararr)


# (reported size, value written, error) - every written form that repeats one value n times
@pytest.mark.parametrize("size, value, exc", [
    (-1, 3.0, ValueError),
    (-1, "name", ValueError),
    (-5, np.array([2.0]), ValueError),
    (-1, [1.0], ValueError),
    (2**70, 3.0, OverflowError),
    ("6", 3.0, TypeError),
])
def test_size_that_is_no_count_raises_an_ordinary_error(model, x23, size, value, exc):
    x = lying_about_size(x23, size)
    standin.reset_counters()
    with pytest.raises(exc):
        x.setAttr("VarName" if isinstance(value, str) else "UB", value)
    assert standin.calls("QVRsetdblattrlist") == standin.calls("QVRsetstrattrlist") == 0


def test_size_larger_than_the_elements_writes_each_element_once(model, x23):
    lying_about_size(x23, 50).UB = 3.0
    assert [standin.raw_get(v, "UB") for v in x23._vararr.flat] == [3.0] * 6


class Rebinding:
    """A number whose float conversion rebinds the handle's elements and model."""

    def __init__(self, x, other):
        self.x, self.other = x, other

    def __float__(self):
        self.x._vararr, self.x._cmodel = self.other._vararr, self.other._cmodel
        return 4.0


def test_value_conversion_that_rebinds_the_handle(model, x23):
    # The indices are collected after the value is converted: they are the rebound ones.
    other = model.addMVar(2)
    model.update()
    x23.setAttr("UB", np.array([Rebinding(x23, other)], dtype=object))
    assert [standin.raw_get(v, "UB") for v in other._vararr.flat] == [4.0, 4.0]



def dropping_var(model, colno, claims):
    """A variable whose _cmodel, once it knows its array, takes itself out of it (the array
    held the last reference) and then names the model `claims`."""
    from quovrapy._nucleus import Var

    class Dropping(Var):
        @property
        def _cmodel(self):
            cells = self.__dict__.pop("cells", None)
            if cells is None:
                return model._cmodel
            cells[cells.tolist().index(self)] = None
            return claims._cmodel

    return Dropping(cmodel=model._cmodel, colno=colno)


@pytest.mark.parametrize("same_model", [True, False])
def test_model_read_that_drops_the_element(model, x23, same_model):
    from quovrapy._errkit import QuovraError
    from quovrapy._problem import Model
    other = Model()
    try:
        v = dropping_var(model, 0, model if same_model else other)
        x = MVar(np.array([v, x23[0, 2].item()], dtype=object))
        v.cells = x._vararr
        del v
        if same_model:
            x.UB = 5.0  # the held element gives its index
        else:
            with pytest.raises(QuovraError, match="^MVar holds elements of more than one model$"):
                x.UB = 5.0
        written = [standin.raw_get(v, "UB") for v in x23._vararr.flat][:3]
        assert written == ([5.0, QVR.INFINITY, 5.0] if same_model else [QVR.INFINITY] * 3)
    finally:
        other.dispose()
