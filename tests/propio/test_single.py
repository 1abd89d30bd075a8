# Metadata, error texts, single reads and writes, prefetch and attribute-name lists of the
# attribute bridge, against the stand-in library (raw_get/raw_set show what was sent).
import numpy as np
import pytest

from quovrapy._errkit import QuovraError
from quovrapy._qvr import QVR

INF = float("inf")


# ---------------------------------------------------------------- _geterrormsg

def test_geterrormsg_of_model_env_and_neither(propio, m, standin):
    from quovrapy._nucleus import Env
    standin.fail_next("QVRgetdblattrelement", QVR.ERROR_INDEX_OUT_OF_RANGE, "model text")
    with pytest.raises(AttributeError):
        propio._getattr(m.x[0], "LB")
    assert propio._geterrormsg(m) == propio._geterrormsg(m.x[0]) == "model text"
    env = Env()
    try:
        both = type("Both", (), {"_cmodel": m._cmodel, "_cenv": env._cenv})()
        assert propio._geterrormsg(both) == "model text"
        assert propio._geterrormsg(env) == standin.env_errormsg(env)
    finally:
        env.dispose()
    assert propio._geterrormsg(object()) == ""


def test_geterrormsg_only_attributeerror_counts_as_absence(propio, m):
    class Probe:
        def __init__(self, exc):
            self.exc = exc

        @property
        def _cmodel(self):
            raise self.exc

        _cenv = None

    assert propio._geterrormsg(Probe(AttributeError("no"))) == ""  # env branch, null env
    with pytest.raises(ValueError, match="boom"):
        propio._geterrormsg(Probe(ValueError("boom")))


# ---------------------------------------------------------------- _getattrinfo

@pytest.mark.parametrize("name, info", [
    ("UB", (2, 1, 1)), ("X", (2, 1, 0)), ("VType", (0, 1, 1)), ("Priority", (1, 1, 1)),
    ("VarName", (3, 1, 1)), ("RHS", (2, 2, 1)), ("NumVars", (1, 0, 0)), ("ModelName", (3, 0, 1)),
])
def test_getattrinfo_reports_codes_whatever_the_object(propio, m, name, info):
    # A constraint attribute asked through a variable is reported, not refused.
    got = propio._getattrinfo(m.x[0], name)
    assert got == info and all(type(v) is int for v in got)


def test_getattrinfo_unknown_name_names_the_object_type(propio, m, handle):
    h = handle(m._cmodel, typename="MVar")
    with pytest.raises(AttributeError) as e:
        propio._getattrinfo(h, "Foo")
    assert e.value.args == ("'quovrapy.MVar' object has no attribute 'Foo'",)


@pytest.mark.parametrize("call", [
    lambda p, v: p._getattrinfo(v, "UB"),
    lambda p, v: p._getattr(v, "UB"),
    lambda p, v: p._setattr(v, "UB", 1.0),
    lambda p, v: p._prefetchattr(v, "UB"),
], ids=["_getattrinfo", "_getattr", "_setattr", "_prefetchattr"])
def test_an_element_of_a_disposed_model_says_so(propio, call):
    # The element keeps its model's pointer, which the library no longer knows.
    from quovrapy._problem import Model
    gone = Model()
    v = gone.addVar()
    gone.update()
    gone.dispose()
    with pytest.raises(AttributeError) as e:
        call(propio, v)
    assert e.value.args == ("Cannot access attribute 'UB': the model of this Var was disposed",)


@pytest.mark.parametrize("convert, exc", [
    (lambda s: s, TypeError),                      # a str is not bytes
    (lambda s: 1 / 0, ZeroDivisionError),          # the helper's own error passes
])
def test_name_conversion_errors(propio, m, monkeypatch, convert, exc):
    monkeypatch.setattr(propio, "_stringtobytes", convert)
    with pytest.raises(exc):
        propio._getattrinfo(m.x[0], "UB")


def test_bytearray_names_are_accepted(propio, m, monkeypatch):
    monkeypatch.setattr(propio, "_stringtobytes", lambda s: bytearray(s, "ascii"))
    propio._setattr(m.x[1], "UB", 7.0)
    assert propio._getattr(m.x[1], "UB") == 7.0


def test_typename_that_is_not_a_str_raises_typeerror(propio, m, handle):
    with pytest.raises(TypeError):
        propio._getattrinfo(handle(m._cmodel, typename=3), "Foo")


# ---------------------------------------------------------------- single reads and writes

# (target, attribute, written value, value read back, raw value stored)
ROUNDTRIPS = [
    ("x", "UB", 2.5, 2.5, 2.5),
    ("x", "LB", -INF, -INF, -QVR.INFINITY),
    ("x", "UB", INF, INF, QVR.INFINITY),
    ("x", "Obj", np.float32(0.5), 0.5, 0.5),
    ("x", "Priority", -7, -7, -7),
    ("x", "Priority", True, 1, 1),
    ("x", "Priority", 2**31 - 1, 2**31 - 1, 2**31 - 1),
    ("x", "Priority", -2**31, -2**31, -2**31),
    ("x", "VType", "BI", "B", "B"),
    ("x", "VarName", "name one", "name one", "name one"),
    ("c", "RHS", 3.0, 3.0, 3.0),
    ("c", "Sense", ">", ">", ">"),
    ("c", "ConstrName", "", "", ""),
    ("m", "ObjCon", 4.25, 4.25, 4.25),
    ("m", "ObjCon", -INF, -INF, -QVR.INFINITY),
    ("m", "ModelSense", -1, -1, -1),
    ("m", "ModelName", "mine", "mine", "mine"),
]


@pytest.mark.parametrize("target, name, value, back, raw", ROUNDTRIPS)
def test_write_then_read(propio, standin, m, target, name, value, back, raw):
    obj, is_model = {"x": (m.x[1], False), "c": (m.c[1], False), "m": (m, True)}[target]
    assert propio._setattr(obj, name, value, is_model) is None
    assert standin.raw_get(obj, name) == raw
    got = propio._getattr(obj, name, is_model=is_model)
    assert got == back and type(got) is type(back)


@pytest.mark.parametrize("raw, expected", [
    (QVR.UNDEFINED, QVR.UNDEFINED),   # the marker stays, although beyond INFINITY
    (QVR.INFINITY, INF), (2e50, INF), (-QVR.INFINITY, -INF), (-1e60, -INF),
    (9.9e49, 9.9e49), (-0.0, -0.0),
])
def test_double_read_mapping(propio, standin, m, raw, expected):
    standin.raw_set(m.x[0], "Start", raw)
    standin.raw_set(m, "ObjCon", raw)
    assert propio._getattr(m.x[0], "Start") == expected
    assert propio._getattr(m, "ObjCon", True) == expected


def test_double_write_of_nan_sends_nan(propio, standin, m):
    propio._setattr(m.x[0], "Obj", float("nan"))
    assert np.isnan(standin.raw_get(m.x[0], "Obj"))


def test_default_start_is_the_undefined_marker(propio, m):
    assert propio._getattr(m.x[2], "Start") == QVR.UNDEFINED


def test_null_strings_read_as_empty(propio, standin, m):
    assert standin.raw_get(m, "ModelName") is None
    assert propio._getattr(m, "ModelName", is_model=True) == ""
    standin.raw_set(m.c[0], "ConstrName", None)
    assert propio._getattr(m.c[0], "ConstrName") == ""


def test_latin1_character_reads(propio, standin, m):
    standin.raw_set(m.x[0], "VType", 0xE9)  # stored as one byte
    assert propio._getattr(m.x[0], "VType") == "\xe9"
    assert propio._gettypedattrlist(m.x[0], "VType", 0, [0, 1]) == ["\xe9", "C"]


@pytest.mark.parametrize("cindex, text", [
    (-1, "Var has not yet been added to the model"),
    (-2, "Var was removed from the model"),
    (-9, "Var was removed from the model"),
])
def test_element_state_errors_come_before_the_type_check(propio, m, handle, cindex, text):
    h = handle(m._cmodel, cindex, typename="Var", typeenum=1)
    for call in (lambda: propio._getattr(h, "RHS"), lambda: propio._setattr(h, "RHS", "bad")):
        with pytest.raises(QuovraError) as e:
            call()
        assert e.value.args == (0, text)


def test_pending_and_removed_model_elements(propio, m):
    v = m.addVar()
    with pytest.raises(QuovraError, match="has not yet been added"):
        propio._getattr(v, "UB")
    m.remove(m.x[2])
    with pytest.raises(QuovraError, match="was removed"):
        propio._setattr(m.x[2], "UB", 1.0)


def test_wrong_object_type_at_element_level_only(propio, m):
    for call in (lambda: propio._getattr(m.x[0], "RHS"), lambda: propio._setattr(m.x[0], "RHS", 1.0)):
        with pytest.raises(AttributeError) as e:
            call()
        assert e.value.args == ("'quovrapy.Var' object has no attribute 'RHS'",)
    # At model level the kinds are not compared: the library judges (and refuses) it.
    with pytest.raises(AttributeError) as e:
        propio._getattr(m, "RHS", is_model=True)
    assert e.value.args == (propio._geterrormsg(m),)


def test_settable_refusal(propio, standin, m):
    with pytest.raises(AttributeError) as e:
        propio._setattr(m.x[0], "X", "not even a number")
    assert e.value.args == ("Attribute 'X' cannot be set",)
    standin.reset_counters()
    with pytest.raises(AttributeError) as e:  # model level: the library refuses
        propio._setattr(m, "NumVars", 5, is_model=True)
    assert e.value.args == (propio._geterrormsg(m),) and standin.calls("QVRsetintattr") == 1


@pytest.mark.parametrize("name, value, text", [
    ("Priority", 2.0, "Attribute 'Priority' takes integer value"),
    ("Priority", np.int64(2), "Attribute 'Priority' takes integer value"),
    ("UB", "1.0", "Attribute 'UB' takes double value"),
    ("UB", None, "Attribute 'UB' takes double value"),
    ("VType", b"C", "Attribute 'VType' takes character value"),
    ("VarName", b"name", "Attribute 'VarName' takes string value"),
])
def test_value_type_errors(propio, standin, m, name, value, text):
    with pytest.raises(AttributeError) as e:
        propio._setattr(m.x[0], name, value)
    assert e.value.args == (text,)


@pytest.mark.parametrize("name, value, exc, text", [
    ("Priority", 2**31, OverflowError, "value too large to convert to int"),
    ("Priority", -2**31 - 1, OverflowError, "value too large to convert to int"),
    ("VType", "", IndexError, "string index out of range"),
    ("VType", "\u0100", ValueError, "codes from 0 to 255"),
    ("UB", complex(1, 2), TypeError, None),   # a number without a float conversion
])
def test_value_conversion_errors_send_nothing(propio, standin, m, name, value, exc, text):
    standin.reset_counters()
    with pytest.raises(exc, match=text):
        propio._setattr(m.x[0], name, value)
    assert sum(standin.calls(f) for f in ("QVRsetintattrelement", "QVRsetcharattrelement",
                                          "QVRsetdblattrelement")) == 0


def test_latin1_character_write_reaches_the_library(propio, standin, m):
    # The stand-in accepts only its type letters: the refusal shows the byte was sent.
    standin.reset_counters()
    with pytest.raises(AttributeError) as e:
        propio._setattr(m.x[0], "VType", "\xe9")
    assert standin.calls("QVRsetcharattrelement") == 1 and e.value.args == (propio._geterrormsg(m),)


def test_optimisation_in_progress(propio, m):
    m._set_busy(True)
    with pytest.raises(AttributeError) as e:
        propio._getattr(m.x[0], "UB")
    assert e.value.args == ("Attribute 'UB' cannot be queried while optimization is in progress",)
    with pytest.raises(AttributeError, match="cannot be queried while optimization"):
        propio._getattr(m, "ObjCon", True)
    with pytest.raises(AttributeError) as e:  # writes report the library's message
        propio._setattr(m.x[0], "UB", 1.0)
    assert e.value.args == (propio._geterrormsg(m),)
    assert "cannot be queried" not in e.value.args[0]


def test_other_read_failures_report_the_library_message(propio, standin, m):
    with pytest.raises(AttributeError) as e:
        propio._getattr(m.x[0], "X")  # no solution yet
    assert e.value.args == (propio._geterrormsg(m),) and e.value.args[0]
    standin.fail_next("QVRgetstrattr", QVR.ERROR_DATA_NOT_AVAILABLE, "string refused")
    with pytest.raises(AttributeError, match="^string refused$"):
        propio._getattr(m, "ModelName", True)


def test_solution_values_read(propio, m):
    m._set_solution(X=[1.5, 2e50, -3.0], ObjVal=QVR.UNDEFINED)
    assert [propio._getattr(v, "X") for v in m.x] == [1.5, INF, -3.0]
    assert propio._getattr(m, "ObjVal", is_model=True) == QVR.UNDEFINED


def test_unknown_name_raises_before_is_model_is_tested(propio, m):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("is_model was tested")

    for f in (propio._getattr, propio._prefetchattr):
        with pytest.raises(AttributeError, match="'quovrapy.Model' object has no attribute 'Foo'"):
            f(m, "Foo", NoTruth())
    with pytest.raises(AttributeError, match="no attribute 'Foo'"):
        propio._setattr(m, "Foo", 1, NoTruth())


# ---------------------------------------------------------------- attribute kinds without a function

def test_model_level_character_attribute_is_refused(propio, standin, m):
    # There is no model-level character function: neither a silent no-op write nor an
    # invented read value.
    standin.reset_counters()
    with pytest.raises(AttributeError, match="'VType' of data type 0 cannot be set at model level"):
        propio._setattr(m, "VType", "B", is_model=True)
    with pytest.raises(AttributeError, match="'VType' of data type 0 cannot be read at model level"):
        propio._getattr(m, "VType", is_model=True)
    assert standin.calls("QVRsetcharattrelement") == standin.calls("QVRgetcharattrelement") == 0


@pytest.mark.parametrize("is_model", [False, True])
def test_unknown_data_type_code_is_refused(propio, m, monkeypatch, is_model):
    monkeypatch.setattr(propio, "_getattrinfo", lambda obj, name: (7, 1, 1))
    obj = m if is_model else m.x[0]
    with pytest.raises(AttributeError, match="'UB' of data type 7 cannot be read"):
        propio._getattr(obj, "UB", is_model)
    with pytest.raises(AttributeError, match="'UB' of data type 7 cannot be set"):
        propio._setattr(obj, "UB", 1.0, is_model)


def test_getattrinfo_result_is_unpacked_like_python(propio, m, monkeypatch):
    monkeypatch.setattr(propio, "_getattrinfo", lambda obj, name: (2, 1))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        propio._getattr(m.x[0], "UB")
    monkeypatch.setattr(propio, "_getattrinfo", lambda obj, name: iter([2, 1, 1]))
    assert propio._getattr(m.x[0], "UB") == INF


def test_null_model_never_reaches_the_library(propio, standin, handle):
    # An empty matrix handle carries None: answered as a null-argument refusal, uncalled.
    h = handle(None)
    with pytest.raises(AttributeError, match="'quovrapy.MVar' object has no attribute 'UB'"):
        propio._getattr(h, "UB")
    with pytest.raises(QuovraError) as e:
        propio._gettypedattrlist(h, "UB", 2, [])
    assert e.value.args == (QVR.ERROR_NULL_ARGUMENT, h)
    with pytest.raises(AttributeError) as e:
        propio._settypedattrlist(h, "UB", 2, [], [])
    assert e.value.args == ("",)
    assert all(standin.calls(f) == 0 for f in ("QVRgetattrinfo", "QVRgetdblattrlist", "QVRsetdblattrlist"))


# ---------------------------------------------------------------- _prefetchattr

def test_prefetch(propio, standin, m, handle):
    propio._prefetchattr(m.x[0], "X")
    assert standin.calls("QVRprefetchattr") == 1 and standin.prefetch_count(m, "X") == 1
    h = handle(m._cmodel, cindex=-1, typename="MVar", typeenum=1)
    with pytest.raises(AttributeError) as e:
        propio._prefetchattr(h, "Pi")  # a constraint attribute on a variable handle
    assert e.value.args == ("'quovrapy.MVar' object has no attribute 'Pi'",)
    assert standin.calls("QVRprefetchattr") == 1
    assert "__cindex__" not in h.reads  # neither the element state nor its index matter
    propio._prefetchattr(m, "Pi", is_model=True)  # kinds not compared at model level
    assert standin.calls("QVRprefetchattr") == 2


def test_prefetch_failure_reports_the_library_message(propio, standin, m):
    standin.fail_next("QVRprefetchattr", QVR.ERROR_DATA_NOT_AVAILABLE, "no prefetch")
    with pytest.raises(AttributeError) as e:
        propio._prefetchattr(m, "X", True)
    assert e.value.args == ("no prefetch",)


# ---------------------------------------------------------------- _attrlist

def test_attrlist_filters_in_library_order(propio, m):
    # Oracle: the metadata of every name, asked one by one.
    every = [n for t in range(6) for n in propio._attrlist(m._cmodel, t)]
    for t in (0, 1, 2):
        expected = [n for n in every if propio._getattrinfo(m, n)[1] == t]
        assert sorted(propio._attrlist(m._cmodel, t)) == sorted(expected)
    assert propio._attrlist(m._cmodel, 1) == ["LB", "UB", "Obj", "Start", "X", "VType", "VarName", "Priority"]
    assert propio._attrlist(m._cmodel, 2) == ["Pi", "RHS", "Sense", "ConstrName"]
    assert propio._attrlist(m._cmodel, 1.0) == propio._attrlist(m._cmodel, 1)
    assert propio._attrlist(m._cmodel, 99) == [] and propio._attrlist(m._cmodel, "1") == []


def test_attrlist_of_no_model_calls_nothing(propio, standin):
    assert propio._attrlist(None, 1) == []
    assert standin.calls("QVRgetnumattributes") == 0 and standin.calls("QVRgetattrname") == 0


@pytest.mark.parametrize("function", ["QVRgetattrname", "QVRgetattrinfo"])
def test_attrlist_skips_an_index_the_library_does_not_answer(propio, standin, m, function):
    standin.fail_next(function, QVR.ERROR_INDEX_OUT_OF_RANGE, "")
    assert propio._attrlist(m._cmodel, 0)[0] == "NumConstrs"  # NumVars, index 0, skipped
