# Hostile callers of the attribute bridge: Python code that runs inside a call (a converter,
# __int__ of an index, a property, another thread) and changes or disposes what the call
# holds, and names or values the library would read only partly.
import pytest

from quovrapy._problem import Model
from quovrapy._qvr import QVR

LIBRARY = ["QVRgetattrinfo", "QVRgetdblattrelement", "QVRsetdblattrelement", "QVRgetstrattrelement",
           "QVRsetstrattrelement", "QVRgetdblattrlist", "QVRsetdblattrlist", "QVRgetstrattrlist",
           "QVRsetstrattrlist", "QVRprefetchattr"]
NAMES = ["x0", "x1", "x2"]


@pytest.fixture
def mm():
    """A model of its own with three named, committed variables (a test may dispose it)."""
    model = Model()
    model.x = [model.addVar(name=n) for n in NAMES]
    model.update()
    yield model
    model.dispose()


def library_calls(standin):
    return {f: standin.calls(f) for f in LIBRARY if standin.calls(f)}


# ---------------------------------------------------------------- Python code inside a call

def rename_all_during_conversion(propio, standin, mm, monkeypatch):
    # The converter rewrites every name: the library frees the strings the read returned.
    real = propio._bytestostring

    def renaming(b):
        if not renaming.done:
            renaming.done = True
            propio._settypedattrlist(mm.x[0], "VarName", 3, [0, 1, 2], ["renamed"] * 3)
        return real(b)

    renaming.done = False
    monkeypatch.setattr(propio, "_bytestostring", renaming)
    assert propio._gettypedattrlist(mm.x[0], "VarName", 3, [0, 1, 2]) == NAMES


def dispose_during_attrlist_conversion(propio, standin, mm, monkeypatch):
    expected = propio._attrlist(mm._cmodel, 1)
    real = propio._bytestostring

    def disposing(b):
        mm.dispose()
        return real(b)

    cmodel = mm._cmodel
    monkeypatch.setattr(propio, "_bytestostring", disposing)
    assert propio._attrlist(cmodel, 1) == expected


class DisposingIndex:
    """An element index that compares like 0 and disposes the model when converted."""

    def __init__(self, model):
        self.model = model

    def __eq__(self, other):
        return other == 0

    def __lt__(self, other):
        return 0 < other

    def __int__(self):
        self.model.dispose()
        return 0


class LiveHandle:
    """An element whose _cmodel follows its model, as a model's own handle does."""
    _typename, _typeenum = "MVar", 1

    def __init__(self, model):
        self.model = model

    @property
    def _cmodel(self):
        return self.model._cmodel

    def __cindex__(self):
        return DisposingIndex(self.model)


@pytest.mark.parametrize("call", [
    lambda p, h: p._getattr(h, "UB"),
    lambda p, h: p._setattr(h, "UB", 2.0),
    lambda p, h: p._getattr(h, "VarName"),
    lambda p, h: p._setattr(h, "VarName", "y"),
], ids=["get-double", "set-double", "get-string", "set-string"])
def test_index_conversion_that_disposes_the_model_never_reaches_the_library(propio, standin, mm, call):
    h = LiveHandle(mm)
    standin.reset_counters()
    with pytest.raises(AttributeError):
        call(propio, h)
    assert mm._cmodel is None
    assert [f for f in library_calls(standin) if f != "QVRgetattrinfo"] == []


class Mutable:
    """_stringtobytes that hands out bytearrays, and later turns each first letter into L."""

    def __init__(self):
        self.given = []

    def convert(self, s):
        b = bytearray(s.encode())
        self.given.append(b)
        return b

    def rewrite(self):
        for b in self.given:
            b[:1] = b"L"


def test_byte_strings_cannot_change_after_they_were_judged(propio, standin, mm, monkeypatch):
    mutable = Mutable()
    monkeypatch.setattr(propio, "_stringtobytes", mutable.convert)

    class Rewriting(LiveHandle):
        @property
        def _cmodel(self):  # read after the name was judged: "UB" would become "LB"
            mutable.rewrite()
            return self.model._cmodel

        def __cindex__(self):
            return 0

    propio._setattr(Rewriting(mm), "UB", 7.0)
    assert standin.raw_get(mm.x[0], "UB") == 7.0 and standin.raw_get(mm.x[0], "LB") == 0.0


@pytest.mark.parametrize("case", [rename_all_during_conversion, dispose_during_attrlist_conversion],
                         ids=["names-rewritten", "model-disposed"])
def test_library_answers_are_copied_before_python_code_runs(propio, standin, mm, monkeypatch, case):
    case(propio, standin, mm, monkeypatch)


def test_threads_reading_and_writing_the_names(propio, mm, alongside):
    # Each read is one snapshot of the names, whatever the writer does meanwhile.
    old_names, new_names = ["a%d" % i * 40 for i in range(3)], ["b%d" % i * 40 for i in range(3)]
    turn = iter(range(10**9))

    def write():
        names = (old_names, new_names)[next(turn) % 2]
        propio._settypedattrlist(mm.x[0], "VarName", 3, [0, 1, 2], names)

    with alongside(write):
        reads = [propio._gettypedattrlist(mm.x[0], "VarName", 3, [0, 1, 2]) for _ in range(500)]
    assert [r for r in reads if r not in (old_names, new_names, NAMES)] == []


# ---------------------------------------------------------------- names the library would cut short

# (call, metadata queries made before the refusal: a value is judged after its attribute's
# data type is known, as every value is)
@pytest.mark.parametrize("call, queries", [
    (lambda p, m: p._setattr(m.x[0], "UB\0x", 3.0), 0),
    (lambda p, m: p._getattr(m.x[0], "UB\0"), 0),
    (lambda p, m: p._getattrinfo(m.x[0], "UB\0x"), 0),
    (lambda p, m: p._prefetchattr(m, "UB\0x", True), 0),
    (lambda p, m: p._gettypedattrlist(m.x[0], "UB\0", 2, [0]), 0),
    (lambda p, m: p._settypedattrlist(m.x[0], "UB\0", 2, [0], [1.0]), 0),
    (lambda p, m: p._setattr(m.x[0], "VarName", "a\0b"), 1),
    (lambda p, m: p._setattr(m, "ModelName", "a\0b", True), 1),
    (lambda p, m: p._settypedattrlist(m.x[0], "VarName", 3, [0, 1], ["a", "b\0"]), 0),
], ids=["set-name", "get-name", "info-name", "prefetch-name", "list-get-name", "list-set-name",
        "value", "model-value", "list-value"])
def test_embedded_nul_is_refused_before_the_library(propio, standin, mm, call, queries):
    standin.reset_counters()
    with pytest.raises(ValueError, match="embedded null character"):
        call(propio, mm)
    assert library_calls(standin) == ({"QVRgetattrinfo": 1} if queries else {})
    assert standin.raw_get(mm.x[0], "UB") == QVR.INFINITY and standin.raw_get(mm.x[0], "VarName") == "x0"
