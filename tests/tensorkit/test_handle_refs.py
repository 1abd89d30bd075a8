"""Reference counts and memory around the native members of the matrix handles (bulk
attributes on both roads, the bridge's array entries, the constraint handles): every call,
whether it returns or raises, leaves the watched objects' reference counts, the number of
live objects and the traced memory where they were."""
import gc
import sys
import tracemalloc
from types import SimpleNamespace

import numpy as np
import pytest

import quovrapy._propio as propio
import quovrapy._standin as standin
import quovrapy._tensorkit as tk
from handle_cases import add_constr_elements, after_failure


def environment(model):
    x = model.addMVar((2, 3))
    c = tk.MConstr(np.array(add_constr_elements(model, "MConstr", 6), dtype=object).reshape(2, 3))
    g = tk.MGenConstr(np.array(add_constr_elements(model, "MGenConstr", 2), dtype=object))
    model.update()
    pending = tk.MGenConstr(np.array(add_constr_elements(model, "MGenConstr", 1), dtype=object))
    return SimpleNamespace(x=x, c=c, g=g, pending=pending, values=np.arange(6.0).reshape(2, 3),
                           chars=np.array([list("BIS"), list("CNB")]), names=np.array([list("abc"), list("def")]),
                           elements=c.tolist()[0])


# name -> call on the environment; calls that raise are the error paths.
CASES = {
    "read double": lambda e: e.x.UB,
    "read int": lambda e: e.x.Priority,
    "read char": lambda e: e.x.T.VType,
    "read string": lambda e: e.x.VarName,
    "read refused": after_failure("QVRgetdblattrlist", lambda e: e.x.UB),
    "read string refused": after_failure("QVRgetstrattrlist", lambda e: e.x.VarName),
    "read unknown": lambda e: e.x.Foo,
    "write array": lambda e: e.x.setAttr("UB", e.values),
    "write strided": lambda e: e.x.T.setAttr("UB", e.values.T),
    "write scalar": lambda e: e.c.setAttr("RHS", 2.0),
    "write chars": lambda e: e.x.setAttr("VType", e.chars),
    "write names": lambda e: e.x.setAttr("VarName", e.names),
    "write refused": after_failure("QVRsetdblattrlist", lambda e: e.x.setAttr("UB", e.values)),
    "write bad value": lambda e: e.x.setAttr("Priority", e.names),
    "write shape": lambda e: e.x.setAttr("UB", e.values.T),
    "general pending": lambda e: e.pending.GenConstrName,
    "general names": lambda e: e.g.setAttr("GenConstrName", ["a", "b"]),
    "constr repr": lambda e: repr(e.c) + repr(e.pending),
    "constr index": lambda e: (e.c[1], e.c[0, 1], e.c[[0, 0]], e.c[:, ::2]),
    "constr bad index": lambda e: e.c[5],
    "constr lists": lambda e: (tk.MConstr.fromlist(e.elements), e.c.tolist(), e.c[0, 0].item()),
    "constr bad list": lambda e: tk.MConstr.fromlist(e.elements + [5]),
    "constr counts": lambda e: (e.c._numrows(), e.c._idxarr(), dir(e.c)),
    "constr not an array": lambda e: tk.MConstr([1]),
    "constr no attribute": lambda e: e.c._nothing,
}


def run(call, env):
    try:
        call(env)
    except Exception:
        pass


def blocks_allocated_here(snapshot):
    """Live blocks whose most recent Python frame is in this file."""
    return sum(s.count for s in snapshot.filter_traces([tracemalloc.Filter(True, __file__)]).statistics("filename"))


@pytest.mark.parametrize("road", ["array", "list"])
@pytest.mark.parametrize("name", CASES)
def test_calls_leave_no_references_behind(model, monkeypatch, road, name):
    env = environment(model)
    if road == "list":
        monkeypatch.setattr(tk, "_gettypedattrlist", lambda *a: propio._gettypedattrlist(*a))
        monkeypatch.setattr(tk, "_settypedattrlist", lambda *a: propio._settypedattrlist(*a))
    watched = [env.x, env.x._vararr, env.c, env.c._constrarr, env.elements[0], env.values, env.names, env.x._cmodel]
    rounds = 300
    for _ in range(5):
        run(CASES[name], env)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    live = len(gc.get_objects())
    tracemalloc.start()
    try:
        counts = []
        for _ in range(2):  # caches settle in the first batch; a leak grows in both
            for _ in range(rounds):
                run(CASES[name], env)
            gc.collect()
            counts.append(blocks_allocated_here(tracemalloc.take_snapshot()))
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == refs
    assert len(gc.get_objects()) - live < rounds // 10
    assert counts[1] - counts[0] < rounds // 4, counts
