# Fixtures of the matrix-module tests; the shared `model` fixture is in tests/conftest.py.
import pytest

from handle_cases import CONSTR_KINDS, add_constr_elements


@pytest.fixture
def x23(model):
    """A 2 x 3 MVar whose variables are in the model (indices 0..5)."""
    x = model.addMVar((2, 3))
    model.update()
    return x


@pytest.fixture
def general_road(monkeypatch):
    """general_road(fn) is fn() with the one-step kernels closed (fusedops.h): the module-level
    name `_isscalar` replaced by an equal wrapper for the call."""
    from quovrapy import _tensorkit as tk
    original = tk._isscalar

    def run(fn):
        monkeypatch.setattr(tk, "_isscalar", lambda o: original(o))
        try:
            return fn()
        finally:
            monkeypatch.setattr(tk, "_isscalar", original)

    return run


def _switch(cls):
    """switch(value) sets cls._keep_compact; the class attribute is restored afterwards."""
    saved = cls.__dict__["_keep_compact"]

    def set_value(value):
        cls._keep_compact = value

    yield set_value
    cls._keep_compact = saved


@pytest.fixture
def keep_compact():
    """keep_compact(value) sets MLinExpr._keep_compact; the class attribute is restored afterwards."""
    from quovrapy._tensorkit import MLinExpr
    yield from _switch(MLinExpr)


@pytest.fixture
def quad_keep_compact():
    """quad_keep_compact(value) sets MQuadExpr._keep_compact, restored afterwards."""
    from quovrapy._tensorkit import MQuadExpr
    yield from _switch(MQuadExpr)


@pytest.fixture(params=["compact", "full"])
def form(request, keep_compact):
    """Runs a test once with the compact form allowed and once with it switched off."""
    keep_compact(1 if request.param == "compact" else 0)
    return request.param


@pytest.fixture(params=["compact", "full"])
def quad_form(request, quad_keep_compact):
    """The same for MQuadExpr's compact form (the linear class keeps its own switch)."""
    quad_keep_compact(1 if request.param == "compact" else 0)
    return request.param


@pytest.fixture(params=list(CONSTR_KINDS))
def kind(request):
    return request.param


@pytest.fixture
def h23(model, kind):
    """A 2 x 3 handle of the kind whose elements are in the model (indices 0..5)."""
    import numpy as np
    import quovrapy._tensorkit as tk
    elements = add_constr_elements(model, kind, 6)
    model.update()
    return getattr(tk, kind)(np.array(elements, dtype=object).reshape(2, 3))


class Operands:
    """Matrix variables of several shapes and two single variables, all in the model, with the
    value oracle over them (`Valuation`); `value(o)` is the value of any operand kind."""

    def __init__(self, model):
        from oracle import Valuation
        self.x3 = model.addMVar(3)
        self.x4 = model.addMVar(4)
        self.x1 = model.addMVar(1)
        self.x0 = model.addMVar(())
        self.x23 = model.addMVar((2, 3))
        self.x234 = model.addMVar((2, 3, 4))
        self.v = model.addVar()
        self.w = model.addVar()
        self.oracle = Valuation(model)

    def value(self, o):
        import numpy as np
        import scipy.sparse as sp
        from quovrapy._nucleus import LinExpr, Var
        from quovrapy._tensorkit import MLinExpr, MVar
        if isinstance(o, (MLinExpr, LinExpr)):
            return self.oracle.of(o)
        if isinstance(o, MVar):
            return o.X
        if isinstance(o, Var):
            return self.oracle.var(o)
        if sp.issparse(o):
            return o.toarray()
        return np.asarray(o)


@pytest.fixture
def ops(model):
    return Operands(model)


@pytest.fixture
def x4(model):
    """A one-dimensional MVar of four variables in the model (indices 0..3)."""
    x = model.addMVar(4)
    model.update()
    return x
