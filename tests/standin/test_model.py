# Tests of quovrapy._problem.Model and quovrapy._standin over the stand-in library: lazy
# update and removal indices, constraints and NL constraints, expression values under a
# solution (and the library's refusals reaching the caller with their texts), raw values,
# and what the stand-in modules import.
import math
import sys
import types

import numpy as np
import pytest

from quovrapy import _standin
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import Constr, Env, GenConstr, GenExpr, LinExpr, NLExpr, QConstr, TempConstr, Var, quovra
from quovrapy._problem import Model
from quovrapy._qvr import QVR


def test_lazy_update_and_removal_indices(model):
    xs = [model.addVar(name="x%d" % i) for i in range(4)]
    assert [v._colno for v in xs] == [-1] * 4
    model.update()
    assert [v.__cindex__() for v in xs] == [0, 1, 2, 3]
    model.remove(xs[1])
    late = model.addVar()
    assert (xs[1]._colno, late._colno, xs[2]._colno) == (-2, -1, 2)   # slot kept until the update
    model.remove(late)
    assert late._colno <= -2
    model.update()
    assert [v._colno for v in xs] == [0, -2, 1, 2] and model.getVars() == [xs[0], xs[2], xs[3]]
    assert _standin.raw_get(model, "NumVars") == 3


def test_constraint_indices_and_lists(model):
    x, y = model.addVar(), model.addVar()
    c1 = model.addConstr(x + y <= 4, name="c1")
    q = model.addConstr(x * y >= 1)
    c2 = model.addConstr(2 * x == y)
    assert (type(c1), type(q), type(c2)) == (Constr, QConstr, Constr)
    model.update()
    assert (c1._rowno, c2._rowno, q._qconstrno) == (0, 1, 0)
    assert model.getConstrs() == [c1, c2] and model.getQConstrs() == [q]
    assert [_standin.raw_get(c1, n) for n in ("Sense", "RHS", "ConstrName")] == ["<", 4.0, "c1"]
    assert [_standin.raw_get(c2, n) for n in ("Sense", "RHS", "ConstrName")] == ["=", 0.0, None]
    assert _standin.raw_get(q, "QCSense") == ">" and _standin.raw_get(q, "QCRHS") == 1.0
    model.remove([c1])
    model.update()
    assert (c1._rowno, c2._rowno) == (-2, 0)


def test_sos_indices_and_refusals(model):
    x, y = model.addVar(), model.addVar()
    s1 = model.addSOS(1, [x, y], [1, 2])
    s2 = model.addSOS(2, [x, y])
    assert (s1._sosno, s2._sosno) == (-1, -1) and model._sos[1][1:] == (2, [x, y], [1, 2])
    model.update()
    assert (s1.__cindex__(), s2.__cindex__()) == (0, 1)
    model.remove(s1)
    model.update()
    assert (s1._sosno, s2._sosno) == (-2, 0)
    other = Model()
    try:
        for args in [(3, [x]), (1, [x, y], [1]), (1, [other.addVar()])]:
            with pytest.raises(QuovraError):
                model.addSOS(*args)
    finally:
        other.dispose()


def test_nl_constraints(model):
    x, y = model.addVar(), model.addVar()
    nl = NLExpr._from_var(y) / x
    g = model.addConstr(x == nl, name="g")
    assert type(g) is GenConstr and model._nlconstrs == [(x, nl, "g")]
    model.update()
    assert g._genconstrno == 0 and model.getGenConstrs() == [g]

    class Hook(GenExpr):
        def _addAsConstr(self, model, resvar, name):
            return ("hook", model, resvar, name)

    h = Hook()
    assert model.addConstr(x == h, "n") == ("hook", model, x, "n")
    with pytest.raises(QuovraError) as e:
        model.addGenConstrNL(x, 2 * y)
    assert e.value.errno == QVR.ERROR_INVALID_ARGUMENT


class Wrapped:
    """A matrix handle of the fake matrix module: its elements in `arr` (and in `_vararr`,
    where the model reads a matrix variable's elements)."""

    def __init__(self, arr):
        self.arr = self._vararr = arr
        self.shape = arr.shape


@pytest.fixture
def fake_tensorkit(monkeypatch):
    names = ("MVar", "MConstr", "MQConstr", "MGenConstr")
    mod = types.SimpleNamespace(**{n: type(n, (Wrapped,), {}) for n in names})
    monkeypatch.setitem(sys.modules, "quovrapy._tensorkit", mod)
    return mod


def test_matrix_variables_and_constraints(model, fake_tensorkit):
    x = model.addMVar((2, 3), lb=[-1.0, -2.0, -3.0], vtype="B", name="x")
    assert type(x) is fake_tensorkit.MVar and x.shape == (2, 3)
    assert [_standin.raw_get(v, "LB") for v in x.arr[1]] == [-1.0, -2.0, -3.0]
    assert _standin.raw_get(x.arr[1, 2], "VarName") == "x[1,2]" and _standin.raw_get(x.arr[0, 0], "VType") == "B"
    model.update()
    assert [v._colno for v in x.arr.flat] == list(range(6))
    c = model.addConstr(TempConstr(x, QVR.GREATER_EQUAL, np.array([1.0, 2.0, 3.0])))
    assert type(c) is fake_tensorkit.MConstr and c.shape == (2, 3)
    assert [_standin.raw_get(e, "RHS") for e in c.arr[0]] == [1.0, 2.0, 3.0]
    assert _standin.raw_get(c.arr[1, 0], "Sense") == ">"
    res = model.addMVar(3)
    mnl = type("MNL", (GenExpr,), {"shape": (3,), "size": 3})()   # a matrix NL expression's face
    g = model.addGenConstrNL(res, mnl, "g")
    assert type(g) is fake_tensorkit.MGenConstr and g.shape == (3,) and _standin.raw_get(g.arr[2], "GenConstrName") == "g[2]"
    model.remove(x.arr)
    model.update()
    assert {v._colno for v in x.arr.flat} == {-2} and len(model.getVars()) == 3


def test_owns_and_handles_without_model(model):
    other = Model()
    try:
        x, y = model.addVar(), other.addVar()
        assert model._owns(x) and not model._owns(y) and not model._owns(Var()) and not model._owns(5)
    finally:
        other.dispose()


def test_values_under_a_solution(model):
    x, y = model.addVar(), model.addVar()
    model.update()
    model._set_solution(X=[2.0, -1.0], ObjVal=7.0)
    assert (3 * x - y + 1).getValue() == 8.0 and (x * y + x).getValue() == 0.0
    assert _standin.raw_get(model, "ObjVal") == 7.0
    model._clear_solution()
    with pytest.raises(QuovraError) as e:
        (x + 1).getValue()
    assert e.value.errno == QVR.ERROR_DATA_NOT_AVAILABLE and str(e.value)


@pytest.mark.parametrize("setup,status,text", [
    (lambda m: m._set_busy(True), QVR.ERROR_OPTIMIZATION_IN_PROGRESS, None),
    (lambda m: _standin.fail_next("QVRgetdblattrelement", 777, "injected"), 777, "injected"),
    (lambda m: m.addVar(), None, None),     # a pending variable in the expression
])
def test_value_refusals_reach_the_caller(model, setup, status, text):
    x = model.addVar()
    model.update()
    model._set_solution(X=[1.0])
    setup(model)
    pending = model.getVars()[0] if status else model.addVar()
    with pytest.raises(QuovraError) as e:
        (x + pending).getValue()
    assert e.value.errno == (status or QVR.ERROR_NOT_IN_MODEL)
    if text:
        assert str(e.value) == text
    assert _standin.calls("QVRgetdblattrelement") >= (1 if status else 0)


def test_call_counter_refuses_unknown_function_names():
    # A misspelt name must not make a "no library call" check pass vacuously.
    with pytest.raises(ValueError):
        _standin.calls("QVRgetdblattrlst")
    assert _standin.calls("QVRgetdblattrlist") == 0


def test_model_errors_name_the_failed_step(model):
    # Element creation and removal are not library calls with a last error text; the
    # exception must not carry an unrelated text left by an earlier failure.
    _standin.fail_next("QVRgetdblattrelement", 777, "stale text")
    x = model.addVar()
    model.update()
    with pytest.raises(QuovraError):
        LinExpr(x).getValue()
    stranger = Var(model._cmodel)
    stranger._id = 10 ** 15
    with pytest.raises(QuovraError) as e:
        model.remove(stranger)
    assert e.value.errno == QVR.ERROR_NOT_IN_MODEL and "stale text" not in str(e.value)
    with pytest.raises(QuovraError) as e:
        model._set_solution(X=[1.0, 2.0])
    assert e.value.errno == QVR.ERROR_INVALID_ARGUMENT and "stale text" not in str(e.value)


def test_raw_values_bypass_the_library_rules(model):
    x = model.addVar(lb=-math.inf, ub=5, vtype="I")
    assert [_standin.raw_get(x, n) for n in ("LB", "UB", "VType", "Start", "VarName")] == \
        [-QVR.INFINITY, 5.0, "I", QVR.UNDEFINED, None]
    _standin.raw_set(x, "X", math.nan)                  # read-only and no solution: raw still works
    assert math.isnan(_standin.raw_get(x, "X"))
    _standin.raw_set(x, "UB", 3e60)
    _standin.raw_set(x, "VarName", "renamed")
    _standin.raw_set(model, "ModelName", "m")
    assert (_standin.raw_get(x, "UB"), _standin.raw_get(x, "VarName"), _standin.raw_get(model, "ModelName")) == \
        (3e60, "renamed", "m")
    with pytest.raises(QuovraError):
        _standin.raw_get(x, "NoSuchAttribute")
    with pytest.raises(QuovraError):
        _standin.raw_get(x, "RHS")                      # a constraint attribute on a variable


def test_environments():
    env = Env()
    m = Model("named", env=env)
    assert _standin.raw_get(m, "ModelName") == "named" and m._env is env
    m.dispose()
    env.dispose()
    assert env._cenv is None
    assert quovra._getdefaultenv() is quovra._getdefaultenv()
    assert not hasattr(Env, "_cmodel")


def test_modules_import_nothing_heavy(run_fresh):
    out = run_fresh("""
        import sys
        import quovrapy
        print(sorted(m for m in sys.modules if m.startswith("quovrapy.")))
        import quovrapy._qvr, quovrapy._errkit, quovrapy._auxfns, quovrapy._nucleus, quovrapy._problem
        import quovrapy._standin
        print("numpy" in sys.modules, "scipy" in sys.modules, "quovrapy._tensorkit" in sys.modules)
        import quovrapy._nucleus as n, quovrapy._errkit as e, quovrapy._auxfns as a
        print(n.QuovraError is e.QuovraError, n._isscalar is a._isscalar)
    """)
    assert out.split("\n")[:3] == ["[]", "False False False", "True True"]
