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

