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


# The three constraint handle classes and what tells them apart.
CONSTR_KINDS = {
    "MConstr": dict(array="_constrarr", element="Constr", index="_rowno", count="_numrows", typeenum=2,
                    arg="constrarr", listarg="constrlist"),
    "MQConstr": dict(array="_qconstrarr", element="QConstr", index="_qconstrno", count="_numqconstrs", typeenum=4,
                     arg="qconstrarr", listarg="qconstrlist"),
    "MGenConstr": dict(array="_constrarr", element="GenConstr", index="_genconstrno", count=None, typeenum=5,
                       arg="constrarr", listarg="genconstrlist"),
}


def add_constr_elements(model, kind, n):
    """n new elements of the kind's element class (pending until model.update())."""
    from quovrapy._nucleus import NLExpr
    x = model.addMVar(n)
    v = x._vararr
    if kind == "MConstr":
        return model.addConstr(x <= 1.0).tolist()
    if kind == "MQConstr":
        return model.addConstr(x <= v[0] * v[0]).tolist()
    return [model.addGenConstrNL(v[i], NLExpr._from_var(v[0])) for i in range(n)]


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


def after_failure(function, call):
    """call(handle) with the next call of the library `function` refused (status 10005)."""
    import quovrapy._standin as standin

    def refused(handle):
        standin.fail_next(function, 10005, "refused")
        return call(handle)

    return refused
