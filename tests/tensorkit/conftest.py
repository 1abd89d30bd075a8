# Fixtures of the matrix-module tests; the shared `model` fixture is in tests/conftest.py.
import pytest


@pytest.fixture
def x23(model):
    """A 2 x 3 MVar whose variables are in the model (indices 0..5)."""
    x = model.addMVar((2, 3))
    model.update()
    return x
