# Reference counts of the matrix handles' native members (bulk attributes on both roads and
# the bridge's array entries behind them, the constraint handles): on their success and error
# paths they leave their arguments, results and live objects as they found them.
from types import SimpleNamespace

import numpy as np
import pytest

import quovrapy._propio as propio
import quovrapy._standin as standin
import quovrapy._tensorkit as tk
from quovrapy._errkit import QuovraError
from quovrapy._problem import Model
from handle_cases import add_constr_elements


def environment(model):
    x = model.addMVar((2, 3))
    c = tk.MConstr(np.array(add_constr_elements(model, "MConstr", 6), dtype=object).reshape(2, 3))
    g = tk.MGenConstr(np.array(add_constr_elements(model, "MGenConstr", 2), dtype=object))
    model.update()
    pending = tk.MGenConstr(np.array(add_constr_elements(model, "MGenConstr", 1), dtype=object))
    other = model._other = Model()  # a second model, alive as long as the first
    w = other.addMVar(3)
    c_other = tk.MConstr(np.array(add_constr_elements(other, "MConstr", 3), dtype=object))
    other.update()
    mixed = tk.MVar(np.vstack([x._vararr[0], w._vararr]))
    stacked = tk.MConstr(np.vstack([c._constrarr[0], c_other._constrarr]))
    gone = Model()  # a model disposed with its handles still held
    gone_x = gone.addMVar(2)
    gone_c = tk.MConstr(np.array(add_constr_elements(gone, "MConstr", 2), dtype=object))
    gone.update()
    gone.dispose()
    return SimpleNamespace(x=x, c=c, g=g, pending=pending, mixed=mixed, stacked=stacked, gone_x=gone_x, gone_c=gone_c,
                           values=np.arange(6.0).reshape(2, 3),
                           chars=np.array([list("BIS"), list("CNB")]), names=np.array([list("abc"), list("def")]),
                           elements=c.tolist()[0])


def refused(function, call):
    """call(...) with the next call of the library `function` refused."""

    def run(*args):
        standin.fail_next(function, 10005, "refused")
        return call(*args)

    return run


def index(handle, *keys):
    return [handle[k] for k in keys]


# (call, arguments from the environment, exception or None)
CASES = {
    "read double": (getattr, lambda e: (e.x, "UB"), None),
    "read int": (tk.MVar.getAttr, lambda e: (e.x, "Priority"), None),
    "read char": (getattr, lambda e: (e.x.T, "VType"), None),
    "read string": (getattr, lambda e: (e.x, "VarName"), None),
    "read refused": (refused("QVRgetdblattrlist", getattr), lambda e: (e.x, "UB"), QuovraError),
    "read string refused": (refused("QVRgetstrattrlist", getattr), lambda e: (e.x, "VarName"), QuovraError),
    "read unknown": (getattr, lambda e: (e.x, "Foo"), AttributeError),
    "write array": (tk.MVar.setAttr, lambda e: (e.x, "UB", e.values), None),
    "write strided": (tk.MVar.setAttr, lambda e: (e.x.T, "UB", e.values.T), None),
    "write scalar": (tk.MConstr.setAttr, lambda e: (e.c, "RHS", 2.0), None),
    "write chars": (tk.MVar.setAttr, lambda e: (e.x, "VType", e.chars), None),
    "write names": (tk.MVar.setAttr, lambda e: (e.x, "VarName", e.names), None),
    "write refused": (refused("QVRsetdblattrlist", tk.MVar.setAttr), lambda e: (e.x, "UB", e.values),
                      AttributeError),
    "write bad value": (tk.MVar.setAttr, lambda e: (e.x, "Priority", e.names), TypeError),
    "write shape": (tk.MVar.setAttr, lambda e: (e.x, "UB", e.values.T), AttributeError),
    "read two models": (getattr, lambda e: (e.mixed, "UB"), QuovraError),
    "write two models": (tk.MConstr.setAttr, lambda e: (e.stacked, "RHS", e.values), QuovraError),
    "prefetch two models": (tk.MVar.prefetchAttr, lambda e: (e.mixed, "UB"), QuovraError),
    "read disposed": (getattr, lambda e: (e.gone_x, "UB"), AttributeError),
    "write disposed": (tk.MConstr.setAttr, lambda e: (e.gone_c, "RHS", 1.0), AttributeError),
    "constr repr disposed": (repr, lambda e: (e.gone_c,), None),
    "general pending": (getattr, lambda e: (e.pending, "GenConstrName"), QuovraError),
    "general names": (tk.MGenConstr.setAttr, lambda e: (e.g, "GenConstrName", ["a", "b"]), None),
    "constr repr": (repr, lambda e: (e.c,), None),
    "constr repr pending": (repr, lambda e: (e.pending,), None),
    "constr index": (index, lambda e: (e.c, 1, (0, 1), [0, 0], (slice(None), slice(None, None, 2))), None),
    "constr bad index": (tk.MConstr.__getitem__, lambda e: (e.c, 5), IndexError),
    "constr fromlist": (tk.MConstr.fromlist, lambda e: (e.elements,), None),
    "constr bad list": (tk.MConstr.fromlist, lambda e: (e.elements + [5],), ValueError),
    "constr tolist": (tk.MConstr.tolist, lambda e: (e.c,), None),
    "constr item": (tk.MConstr.item, lambda e: (e.c[0, 0],), None),
    "constr count": (tk.MConstr._numrows, lambda e: (e.c,), None),
    "constr indices": (tk.MConstr._idxarr, lambda e: (e.c,), None),
    "constr dir": (dir, lambda e: (e.c,), None),
    "constr not an array": (tk.MConstr, lambda e: ([1],), AssertionError),
    "constr no attribute": (getattr, lambda e: (e.c, "_nothing"), AttributeError),
}


@pytest.mark.parametrize("road", ["array", "list"])
@pytest.mark.parametrize("name", CASES)
def test_references_stay_flat(model, monkeypatch, refcheck, road, name):
    env = environment(model)
    if road == "list":
        monkeypatch.setattr(tk, "_gettypedattrlist", lambda *a: propio._gettypedattrlist(*a))
        monkeypatch.setattr(tk, "_settypedattrlist", lambda *a: propio._settypedattrlist(*a))
    call, make_args, raises = CASES[name]
    refcheck(call, *make_args(env), raises=raises, types=(tk.MVar, tk.MConstr, tk.MGenConstr),
             watch=(env.x._vararr, env.c._constrarr, env.x._cmodel))
