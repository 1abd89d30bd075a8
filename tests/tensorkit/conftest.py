import numpy as np
import pytest

from quovrapy._problem import Model


@pytest.fixture
def model():
    m = Model()
    yield m
    m.dispose()


@pytest.fixture
def x23(model):
    """A 2 x 3 MVar whose variables are in the model (indices 0..5)."""
    x = model.addMVar((2, 3))
    model.update()
    return x


def names(mvar):
    """The variables of an MVar as an array of their column indices (a NumPy oracle)."""
    return np.vectorize(lambda v: v._colno, otypes=[int])(mvar._vararr) if mvar.size else np.zeros(mvar.shape, int)
