"""The two roads of bulk attribute access. While quovrapy._tensorkit's names _gettypedattrlist
and _settypedattrlist are the attribute bridge's own functions, the matrix handles exchange
arrays with the bridge; once a name is replaced, the replacement is called with lists. Every
case runs on both roads with a new model each and must give the same result (values, element
type, shape), the same error (type and arguments) and the same values in the library."""
import math
import tracemalloc

import numpy as np
import pytest

import quovrapy._propio as propio
import quovrapy._standin as standin
import quovrapy._tensorkit as tk
from quovrapy._problem import Model
from quovrapy._qvr import QVR
from handle_cases import add_constr_elements, after_failure

INF = float("inf")


class Recorder:
    """Replacements of the module's names that call the bridge and record the argument types."""

    def __init__(self):
        self.seen = []

    def get(self, obj, attrname, attrtype, inputlist):
        self.seen.append(type(inputlist))
        return propio._gettypedattrlist(obj, attrname, attrtype, inputlist)

    def set(self, obj, attrname, attrtype, indlist, newval):
        self.seen += [type(indlist), type(newval)]
        return propio._settypedattrlist(obj, attrname, attrtype, indlist, newval)


def elements(handle):
    for name in ("_vararr", "_constrarr", "_qconstrarr"):
        if name in vars(handle):
            return list(vars(handle)[name].flat)


def normalised(value, handle):
    """What a caller sees, comparable across runs: the handle itself stands as '<handle>'."""
    if value is handle:
        return "<handle>"
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, normalised(value.tolist(), handle))
    if isinstance(value, (list, tuple)):
        return type(value)(normalised(v, handle) for v in value)
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value


def run(road, case, monkeypatch):
    setup, attr, call = case
    model = Model()
    try:
        recorder = Recorder()
        with monkeypatch.context() as patch:
            handle = setup(model, patch)
            if road == "list":
                patch.setattr(tk, "_gettypedattrlist", recorder.get)
                patch.setattr(tk, "_settypedattrlist", recorder.set)
            try:
                seen = ("ok", normalised(call(handle), handle))
            except Exception as e:
                seen = (type(e).__name__, normalised(e.args, handle))
        state = [normalised(standin.raw_get(e, attr), handle) for e in elements(handle)]
        assert set(recorder.seen) <= {list}  # the list road hands over lists only
        return seen, state
    finally:
        model.dispose()


def x23(attr=None, values=(), update=True, patches=()):
    """setup: a 2 x 3 MVar whose `attr` holds `values` (raw, in element order), with
    (module, name, value) replaced while the case runs."""

    def setup(model, patch):
        x = model.addMVar((2, 3))
        if update:
            model.update()
        for v, value in zip(x._vararr.flat, values):
            standin.raw_set(v, attr, value)
        for module, name, value in patches:
            patch.setattr(module, name, value)
        return x

    return setup


def x3(model, patch):
    x = model.addMVar(3)
    model.update()
    return x


def constrs(kind, attr=None, values=(), update=True):
    """setup: a 2 x 3 constraint handle of the kind (the `x23` of constraints)."""

    def setup(model, patch):
        elements = add_constr_elements(model, kind, 6)
        if update:
            model.update()
        for e, value in zip(elements, values):
            standin.raw_set(e, attr, value)
        return getattr(tk, kind)(np.array(elements, dtype=object).reshape(2, 3))

    return setup


# The attribute each kind's two-model cases use, and the value its elements hold.
MIXED_ATTR = {"MVar": ("LB", 1.5), "MConstr": ("RHS", 1.5), "MQConstr": ("QCRHS", 1.5),
              "MGenConstr": ("GenConstrName", "g")}


def two_models(kind):
    """setup: a 2 x 3 handle whose first row is the model's and second row a second model's
    (kept alive by the first), as stacking builds it; `kind` "MVar" or a constraint kind."""
    attr, value = MIXED_ATTR[kind]

    def setup(model, patch):
        other = model._other = Model()
        rows = []
        for m in (model, other):
            row = m.addMVar(3)._vararr if kind == "MVar" else np.array(add_constr_elements(m, kind, 3), dtype=object)
            m.update()
            for e in row:
                standin.raw_set(e, attr, value)
            rows.append(row)
        return getattr(tk, kind)(np.vstack(rows))

    return setup


def replaced_idxarr(setup):
    """setup, with the handle's _idxarr replaced on the instance (called, not inlined)."""

    def replaced(model, patch):
        handle = setup(model, patch)
        handle._idxarr = lambda: type(handle)._idxarr(handle)
        return handle

    return replaced


class NoInfinity:
    UNDEFINED = QVR.UNDEFINED


def failing(*args):
    raise ValueError("converter failed")


READS = {
    "char": (x23("VType", ["B", "I", "S", "C", "N", 0xe9]), "VType", lambda x: x.VType),
    "int": (x23("Priority", [5, -2**31, 2**31 - 1, 0, 7, -7]), "Priority", lambda x: x.Priority),
    "double": (x23("Start", [QVR.INFINITY, -QVR.INFINITY, 2.5, 2e50, -2e50, QVR.UNDEFINED]), "Start",
               lambda x: x.getAttr("Start")),
    "double transposed": (x23("LB", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]), "LB", lambda x: x.T.LB),
    "double 0-d": (x23("LB", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]), "LB", lambda x: x[1, 2].LB),
    "string": (x23("VarName", ["a", None, "", "ccc", "\xe9", "f"]), "VarName", lambda x: x.VarName),
    "no solution": (x23(), "X", lambda x: x.X),
    "pending elements": (x23(update=False), "UB", lambda x: x.UB),
    "library failure": (x23(), "UB", after_failure("QVRgetdblattrlist", lambda x: x.UB)),
    "constants unreadable": (x23(patches=[(propio, "QVR", NoInfinity)]), "UB", lambda x: x.UB),
    "converter fails": (x23("VarName", ["a"] * 6, patches=[(propio, "_bytestostring", failing)]), "VarName",
                        lambda x: x.VarName),
    "unknown name": (x23(), "UB", lambda x: x.Foo),
    "attribute of another kind": (x23(), "UB", lambda x: x.getAttr("RHS")),
    "name converter gives str": (x23(patches=[(propio, "_stringtobytes", str)]), "UB", lambda x: x.UB),
    "data type without function": (x23(patches=[(tk, "_getattrinfo", lambda obj, name: (7, 1, 1))]), "UB",
                                   lambda x: x.UB),
    "data type not an int": (x23(patches=[(tk, "_getattrinfo", lambda obj, name: (np.int64(2), 1, 1))]), "UB",
                             lambda x: x.UB),
}

ONES = np.ones((2, 3))
WRITES = {
    "double array": ("UB", np.array([[INF, -INF, np.nan], [2.5, 0.0, -1.0]])),
    "float32 array": ("UB", np.array([[INF, 1.5, 2], [3, 4, 5]], dtype=np.float32)),
    "int64 array": ("UB", np.array([[1, 2, 3], [2**53 + 1, -5, 0]])),
    "bool array": ("UB", np.array([[True, False, True], [False, True, False]])),
    "strided array": ("UB", np.arange(6.0).reshape(3, 2).T),
    "object array": ("UB", np.array([[1, 2.5, INF], [-INF, np.float32(3), True]], dtype=object)),
    "string array": ("UB", np.array([["1", "2", "3"], ["4", "5", "6"]])),
    "string for a double": ("UB", "abc"),
    "scalar": ("UB", 5),
    "one-element array": ("UB", np.array([[7]])),
    "int array for an int": ("Priority", np.array([[1, -2, 3], [2**31 - 1, -2**31, 0]])),
    "float array for an int": ("Priority", np.array([[1.9, -2.9, 3.0], [4.5, 5.5, 6.5]])),
    "overflowing int": ("Priority", np.array([[1, 2, 3], [4, 5, 2**40]])),
    "uint array for an int": ("Priority", np.arange(6, dtype=np.uint16).reshape(2, 3) + np.uint16(65530)),
    "uint array beyond the int range": ("Priority", np.arange(6, dtype=np.uint32).reshape(2, 3) + np.uint32(2**31 - 3)),
    "characters": ("VType", np.array([["B", "I", "S"], ["C", "N", "B"]])),
    "character bytes": ("VType", np.array([[b"B", b"I", b"S"], [b"C", b"N", b"B"]])),
    "character refused by the library": ("VType", np.array([["B", "I", "S"], ["C", "N", "Z"]])),
    "two characters": ("VType", np.array([["B", "I", "S"], ["C", "N", "BI"]])),
    "strings": ("VarName", np.array([["a", "b", ""], ["d", "\xe9", "f"]])),
    "one string": ("VarName", "v"),
    "numbers for strings": ("VarName", np.arange(6).reshape(2, 3)),
    "not settable": ("X", ONES),
    "shape mismatch": ("UB", np.ones((3, 2))),
    "no accepted form": ("UB", None),
}
WRITE_CASES = {label: (x23(), attr, lambda x, a=attr, v=value: x.setAttr(a, v))
               for label, (attr, value) in WRITES.items()}
WRITE_CASES.update({
    "list on a 1-D handle": (x3, "LB", lambda x: x.setAttr("LB", [1, INF, 3])),
    "transposed handle": (x23(), "UB", lambda x: x.T.setAttr("UB", np.arange(6.0).reshape(3, 2))),
    "pending elements": (x23(update=False), "UB", lambda x: x.setAttr("UB", ONES)),
    "library failure": (x23(), "UB", after_failure("QVRsetdblattrlist", lambda x: x.setAttr("UB", ONES))),
    "constants unreadable": (x23(patches=[(propio, "QVR", NoInfinity)]), "UB", lambda x: x.setAttr("UB", ONES)),
})
WRITE_CASES.update({
    "MConstr senses": (constrs("MConstr"), "Sense", lambda h: h.setAttr("Sense", np.array([list("<>="), list("=><")]))),
    "MQConstr array": (constrs("MQConstr"), "QCRHS", lambda h: h.setAttr("QCRHS", -np.arange(6.0).reshape(2, 3))),
    "MGenConstr ints": (constrs("MGenConstr"), "IISGenConstrForce",
                        lambda h: h.setAttr("IISGenConstrForce", np.array([[1, 0, -1], [1, 1, 0]]))),
    "MGenConstr pending": (constrs("MGenConstr", update=False), "GenConstrName",
                           lambda h: h.setAttr("GenConstrName", "g")),
})
READS.update({
    "MConstr": (constrs("MConstr", "RHS", [1.0, QVR.INFINITY, -3.0, 4.0, 5.0, 6.0]), "RHS", lambda h: h.RHS),
    "MQConstr": (constrs("MQConstr", "QCSense", ["<", ">", "=", "<", ">", "="]), "QCSense", lambda h: h.QCSense),
    "MGenConstr": (constrs("MGenConstr", "GenConstrName", list("abcdef")), "GenConstrName",
                   lambda h: h.GenConstrName),
    "MGenConstr pending": (constrs("MGenConstr", update=False), "GenConstrName", lambda h: h.GenConstrName),
})
MIXED = {
    "two models": (two_models("MVar"), "LB", lambda x: x.LB),
    "two models, replaced _idxarr": (replaced_idxarr(two_models("MVar")), "LB", lambda x: x.getAttr("LB")),
    "MConstr two models": (two_models("MConstr"), "RHS", lambda h: h.RHS),
    "MGenConstr two models": (two_models("MGenConstr"), "GenConstrName", lambda h: h.GenConstrName),
}
READS.update(MIXED)
WRITE_CASES.update({
    "two models": (two_models("MVar"), "LB", lambda x: x.setAttr("LB", ONES)),
    "two models, one value": (two_models("MVar"), "LB", lambda x: setattr(x, "LB", 7.0)),
    "two models, replaced _idxarr": (replaced_idxarr(two_models("MVar")), "LB", lambda x: x.setAttr("LB", ONES)),
    "MConstr two models": (two_models("MConstr"), "RHS", lambda h: h.setAttr("RHS", ONES)),
    "MQConstr two models": (two_models("MQConstr"), "QCRHS", lambda h: h.setAttr("QCRHS", ONES)),
    "MGenConstr two models": (two_models("MGenConstr"), "GenConstrName", lambda h: h.setAttr("GenConstrName", "n")),
})
CASES = {**{"read " + k: v for k, v in READS.items()}, **{"write " + k: v for k, v in WRITE_CASES.items()}}


@pytest.mark.parametrize("label", CASES)
def test_both_roads_agree(monkeypatch, label):
    assert run("array", CASES[label], monkeypatch) == run("list", CASES[label], monkeypatch)


def test_reads_and_writes_reach_the_library(model, x23):
    # A few outcomes stated outright, so agreement above is not agreement on nothing.
    for v, value in zip(x23._vararr.flat, [QVR.INFINITY, -2e50, 1.0, QVR.UNDEFINED, 0.5, 2.0]):
        standin.raw_set(v, "Start", value)
    got = x23.Start
    assert got.dtype == np.float64 and got.shape == (2, 3)
    assert got.tolist() == [[INF, -INF, 1.0], [QVR.UNDEFINED, 0.5, 2.0]]
    x23.T.UB = np.array([[1.0, 2.0], [3.0, INF], [5.0, 6.0]])
    assert [standin.raw_get(v, "UB") for v in x23._vararr.flat] == [1.0, 3.0, 5.0, 2.0, QVR.INFINITY, 6.0]
    assert x23.T.VType.dtype == np.dtype("U1") and x23.VarName.dtype == object


@pytest.mark.parametrize("label", [k for k in CASES if "two models" in k])
def test_elements_of_two_models_are_refused_before_any_value_moves(monkeypatch, label):
    # Either model would be addressed at the other's indices: nothing may be read or written.
    kind = label.split()[1] if label.split()[1].startswith("M") else "MVar"
    outcome, state = run("array", CASES[label], monkeypatch)
    assert outcome == ("QuovraError", (QVR.Error.NOT_IN_MODEL, "%s holds elements of more than one model" % kind))
    assert state == [MIXED_ATTR[kind][1]] * 6  # untouched in both models


def test_replaced_names_receive_lists_and_the_originals_come_back(model, x23, monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(tk, "_settypedattrlist", recorder.set)
    x23.UB = np.arange(6.0).reshape(2, 3)
    assert recorder.seen == [list, list]
    x23.UB  # reads still take the array road: the reader was not replaced
    monkeypatch.setattr(tk, "_gettypedattrlist", recorder.get)
    assert x23.UB.tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    assert recorder.seen == [list, list, list]
    monkeypatch.undo()
    x23.UB = 1.0
    x23.UB
    assert len(recorder.seen) == 3


def test_array_road_makes_no_object_per_element(model):
    # The list road holds an int and a float object per element (over 50 bytes each); the
    # array road only the arrays (4 + 8 bytes per element) and fixed overhead.
    n = 100_000
    x = model.addMVar(n)
    model.update()
    values = np.arange(float(n))
    x.UB = values  # warm up: NumPy and the bridge's table are loaded
    x.UB
    tracemalloc.start()
    try:
        x.UB = values
        got = x.UB
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert got.tolist() == values.tolist()
    assert peak < 20 * n, peak


def test_the_bridge_exports_its_array_table():
    table = propio.__capi__["_attrarrays"]
    assert type(table).__name__ == "PyCapsule" and "quovrapy_attrarrays *" in repr(table)


def test_without_the_array_table_the_list_road_serves(run_fresh):
    out = run_fresh("""
        import numpy as np
        import quovrapy._propio as propio
        table = propio.__capi__.pop("_attrarrays")   # before the matrix module's first use
        import quovrapy._tensorkit as tk
        from quovrapy._problem import Model
        m = Model()
        x = m.addMVar(3)
        m.update()
        x.UB = np.array([1.0, 2.0, float("inf")])
        print(x.UB.tolist())
    """)
    assert out.split("\n")[0] == "[1.0, 2.0, inf]"
