# Fixtures of the matrix-module tests; the shared `model` fixture is in tests/conftest.py.
import pytest


@pytest.fixture
def x23(model):
    """A 2 x 3 MVar whose variables are in the model (indices 0..5)."""
    x = model.addMVar((2, 3))
    model.update()
    return x


@pytest.fixture
def keep_compact():
    """keep_compact(value) sets MLinExpr._keep_compact; the class attribute is restored afterwards."""
    from quovrapy._tensorkit import MLinExpr
    saved = MLinExpr.__dict__["_keep_compact"]

    def set_value(value):
        MLinExpr._keep_compact = value

    yield set_value
    MLinExpr._keep_compact = saved


@pytest.fixture(params=["compact", "full"])
def form(request, keep_compact):
    """Runs a test once with the compact form allowed and once with it switched off."""
    keep_compact(1 if request.param == "compact" else 0)
    return request.param

