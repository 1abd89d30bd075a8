# List reads and writes of the attribute bridge: one library call per list whatever its
# form or length, the index and value conversions, the infinity mapping, the error forms,
# and that values are judged before the model is touched.
import numpy as np
import pytest

from quovrapy._errkit import QuovraError
from quovrapy._qvr import QVR

INF = float("inf")
GET = {0: "QVRgetcharattrlist", 1: "QVRgetintattrlist", 2: "QVRgetdblattrlist", 3: "QVRgetstrattrlist"}
SET = {0: "QVRsetcharattrlist", 1: "QVRsetintattrlist", 2: "QVRsetdblattrlist", 3: "QVRsetstrattrlist"}

# (attribute, data type code, values written to x2, x0, x1, values read back)
TYPED = [
    ("VType", 0, ["B", b"I", "S"], ["B", "I", "S"]),
    ("Priority", 1, [5, -2**31, 2**31 - 1], [5, -2**31, 2**31 - 1]),
    ("Priority", 1, [2.9, -2.9, np.int16(4)], [2, -2, 4]),
    ("UB", 2, [INF, 2.5, -INF], [INF, 2.5, -INF]),
    ("VarName", 3, ["a", "", "ccc"], ["a", "", "ccc"]),
]


@pytest.mark.parametrize("name, code, values, back", TYPED)
def test_list_write_then_read_one_call_each(propio, standin, m, name, code, values, back):
    ind = [2, 0, 1]
    assert propio._settypedattrlist(m.x[0], name, code, ind, values) is None
    assert standin.calls(SET[code]) == 1
    got = propio._gettypedattrlist(m.x[0], name, code, ind)
    assert standin.calls(GET[code]) == 1
    assert got == back and [type(v) for v in got] == [type(v) for v in back]
    # value i went to index i
    assert [propio._getattr(m.x[i], name) for i in ind] == back


@pytest.mark.parametrize("code", [0, 1, 2, 3])
def test_empty_lists_still_call_the_library(propio, standin, m, code):
    name = {0: "VType", 1: "Priority", 2: "UB", 3: "VarName"}[code]
    assert propio._gettypedattrlist(m.x[0], name, code, []) == []
    assert propio._settypedattrlist(m.x[0], name, code, (), []) is None
    assert standin.calls(GET[code]) == standin.calls(SET[code]) == 1


def test_double_list_read_mapping(propio, standin, m):
    for v, raw in zip(m.x, [QVR.UNDEFINED, 2e50, -2e50]):
        standin.raw_set(v, "Start", raw)
    standin.raw_set(m.c[0], "RHS", 1.25)
    assert propio._gettypedattrlist(m.x[0], "Start", 2, [0, 1, 2]) == [QVR.UNDEFINED, INF, -INF]
    assert propio._gettypedattrlist(m.c[0], "RHS", 2, [0]) == [1.25]


@pytest.mark.parametrize("values", [
    [INF, -INF, 2.5],
    (np.float64(INF), np.float64(-INF), np.float64(2.5)),
    np.array([INF, -INF, 2.5]),
    np.array([INF, 0, -INF, 0, 2.5, 0], dtype=np.float32)[::2],
])
def test_double_list_write_mapping(propio, standin, m, values):
    propio._settypedattrlist(m.x[0], "Obj", 2, [0, 1, 2], values)
    assert [standin.raw_get(v, "Obj") for v in m.x] == [QVR.INFINITY, -QVR.INFINITY, 2.5]


def test_double_list_write_compares_with_python_equality(propio, standin, m):
    class Inf:
        def __eq__(self, other):
            return other == INF

        def __float__(self):
            raise AssertionError("not converted when equal to inf")

    propio._settypedattrlist(m.x[0], "UB", 2, [1, 2], [Inf(), 7])
    assert [standin.raw_get(v, "UB") for v in m.x[1:]] == [QVR.INFINITY, 7.0]
    with pytest.raises(TypeError):
        propio._settypedattrlist(m.x[0], "UB", 2, [1], ["7"])


def test_string_list_read_of_unset_strings(propio, standin, m):
    standin.raw_set(m.x[1], "VarName", None)
    assert propio._gettypedattrlist(m.x[0], "VarName", 3, [1, 0]) == ["", "x0"]


@pytest.mark.parametrize("indices", [
    [2, 0],
    (2, 0),
    [np.int32(2), np.int64(0)],
    [2.9, 0.5],
    np.array([2, 0], dtype=np.int32),
    np.array([2, 0], dtype=np.uint8),
    np.array([2, 1, 0], dtype=np.int64)[::2],
    np.array([2.9, 0.1]),
    {0: 2, 1: 0},   # anything sized and indexable by int
])
def test_index_forms(propio, standin, m, indices):
    propio._settypedattrlist(m.x[0], "Obj", 2, [0, 1, 2], [0.0, 1.0, 2.0])
    assert propio._gettypedattrlist(m.x[0], "Obj", 2, indices) == [2.0, 0.0]
    propio._settypedattrlist(m.x[0], "Obj", 2, indices, np.array([7.0, 8.0]))
    assert [standin.raw_get(v, "Obj") for v in m.x] == [8.0, 1.0, 7.0]


@pytest.mark.parametrize("indices, exc, text", [
    ([0, 2**31], OverflowError, "value too large to convert to int"),
    ([-2**31 - 1], OverflowError, "value too large to convert to int"),
    (np.array([0, 2**31], dtype=np.int64), OverflowError, "value too large to convert to int"),
    (np.array([2**32], dtype=np.uint64), OverflowError, "value too large to convert to int"),
    (["1"], TypeError, "an integer is required"),
    ([None], TypeError, "an integer is required"),
    ([float("nan")], ValueError, None),
    (5, TypeError, None),                      # no len()
])
def test_index_conversion_errors_call_nothing(propio, standin, m, indices, exc, text):
    with pytest.raises(exc, match=text):
        propio._gettypedattrlist(m.x[0], "UB", 2, indices)
    with pytest.raises(exc, match=text):
        propio._settypedattrlist(m.x[0], "UB", 2, indices, [1.0, 1.0])
    assert standin.calls(GET[2]) == standin.calls(SET[2]) == 0


def test_list_longer_than_32_bits_raises_before_anything_happens(propio, standin, m):
    class Huge:
        def __len__(self):
            return 2**31

        def __getitem__(self, i):
            raise AssertionError("read before the length was judged")

    for call in (lambda: propio._gettypedattrlist(m.x[0], "UB", 2, Huge()),
                 lambda: propio._settypedattrlist(m.x[0], "UB", 2, Huge(), Huge())):
        with pytest.raises(OverflowError):
            call()
    assert standin.calls(GET[2]) == standin.calls(SET[2]) == 0


def test_library_refusals(propio, standin, m):
    # The library judges the indices: a read raises QuovraError(status, obj) ...
    with pytest.raises(QuovraError) as e:
        propio._gettypedattrlist(m.x[0], "UB", 2, [0, 3])
    assert e.value.args[0] == QVR.ERROR_INDEX_OUT_OF_RANGE and e.value.args[1] is m.x[0]
    # ... a write raises AttributeError with the model's last message.
    standin.fail_next("QVRsetstrattrlist", QVR.ERROR_INVALID_ARGUMENT, "list write refused")
    with pytest.raises(AttributeError) as e:
        propio._settypedattrlist(m.x[0], "VarName", 3, [0], ["n"])
    assert e.value.args == ("list write refused",)
    assert propio._getattr(m.x[0], "VarName") == "x0"


def test_pending_and_removed_indices_are_left_to_the_library(propio, m):
    with pytest.raises(QuovraError) as e:
        propio._gettypedattrlist(m.x[0], "UB", 2, [0, -1])
    assert e.value.args[0] == QVR.ERROR_INDEX_OUT_OF_RANGE
    with pytest.raises(AttributeError):
        propio._settypedattrlist(m.x[0], "UB", 2, [-2], [1.0])


def test_no_object_type_settable_or_state_checks(propio, standin, m, handle):
    # A constraint handle may read variable attributes by index; the library decides.
    assert propio._gettypedattrlist(m.c[0], "UB", 2, [0]) == [INF]
    h = handle(m._cmodel, cindex=-1, typename="Whatever", typeenum=99)
    assert propio._gettypedattrlist(h, "LB", 2, [1]) == [0.0]
    assert "__cindex__" not in h.reads
    with pytest.raises(AttributeError) as e:  # read-only: refused by the library, not here
        propio._settypedattrlist(h, "X", 2, [0], [1.0])
    assert e.value.args == (propio._geterrormsg(m),) and standin.calls(SET[2]) == 1


@pytest.mark.parametrize("code, values, exc, text", [
    (1, [1], IndexError, None),                                 # fewer values than indices
    (2, [1.0], IndexError, None),
    (0, ["B"], IndexError, None),
    (3, ["a"], IndexError, None),
    (0, ["B", "BI"], ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    (0, ["B", ""], ValueError, "got length 0"),
    (0, ["B", 5], TypeError, r"ord\(\) expected"),
    (0, ["B", b"II"], TypeError, r"ord\(\) expected a character"),
    (0, ["B", "\u0101"], ValueError, "codes from 0 to 255"),
    (1, [1, "2"], TypeError, "an integer is required"),
    (1, [1, 2**31], OverflowError, "value too large to convert to int"),
    (2, [1.0, None], TypeError, None),
    (3, ["a", 5], Exception, None),                             # the helper's own refusal
    (3, 7, TypeError, "not iterable"),
])
def test_value_errors_raise_before_the_model_is_touched(propio, standin, m, handle, code, values, exc, text):
    h = handle(m._cmodel, typename="Var")
    name = {0: "VType", 1: "Priority", 2: "UB", 3: "VarName"}[code]
    with pytest.raises(exc, match=text):
        propio._settypedattrlist(h, name, code, [0, 1], values)
    assert h.reads == [] and standin.calls(SET[code]) == 0


def test_string_values_are_all_converted_and_kept_alive(propio, standin, m, monkeypatch):
    seen = []

    def convert(s):
        seen.append(s)
        return bytearray(s.encode())  # only the bridge holds these

    monkeypatch.setattr(propio, "_stringtobytes", convert)
    propio._settypedattrlist(m.x[0], "VarName", 3, [1, 0], iter(["first", "second", "extra"]))
    assert seen == ["VarName", "first", "second", "extra"]
    assert [standin.raw_get(v, "VarName") for v in m.x[:2]] == ["second", "first"]


def test_string_helper_must_give_bytes(propio, standin, m, monkeypatch):
    monkeypatch.setattr(propio, "_stringtobytes", lambda s: s.encode() if s == "VarName" else s)
    with pytest.raises(TypeError):
        propio._settypedattrlist(m.x[0], "VarName", 3, [0], ["a"])
    assert standin.calls(SET[3]) == 0


def test_extra_values_are_ignored(propio, standin, m):
    propio._settypedattrlist(m.x[0], "Priority", 1, [1], [4, "never read"])
    propio._settypedattrlist(m.x[0], "UB", 2, np.array([1]), np.array([3.0, 9.0]))
    assert standin.raw_get(m.x[1], "Priority") == 4 and standin.raw_get(m.x[1], "UB") == 3.0


def test_attrtype_by_python_equality(propio, m):
    assert propio._gettypedattrlist(m.x[0], "LB", 2.0, [0]) == [0.0]
    assert propio._gettypedattrlist(m.x[0], "Priority", np.int8(1), [0]) == [0]


@pytest.mark.parametrize("attrtype", [4, -1, "2", None])
def test_unknown_attrtype_is_refused(propio, standin, m, attrtype):
    # A write with no library function would otherwise be dropped and reported as done.
    with pytest.raises(AttributeError, match="'UB' of data type .* cannot be set"):
        propio._settypedattrlist(m.x[0], "UB", attrtype, [0], [1.0])
    with pytest.raises(AttributeError, match="'UB' of data type .* cannot be read"):
        propio._gettypedattrlist(m.x[0], "UB", attrtype, [0])
    assert standin.raw_get(m.x[0], "UB") == QVR.INFINITY


def test_list_mutated_during_conversion(propio, standin, m):
    # A conversion may run Python code; a list shrunk meanwhile gives IndexError.
    ind = [0, 1, 2]

    class Shrinks:
        def __int__(self):
            ind.clear()
            return 0

    ind[0] = Shrinks()
    with pytest.raises(IndexError):
        propio._gettypedattrlist(m.x[0], "UB", 2, ind)


def test_large_list_round_trip(propio, standin, model):
    n = 2000
    xs = [model.addVar() for _ in range(n)]
    model.update()
    ind = np.arange(n, dtype=np.int32)[::-1]
    values = np.linspace(-1.0, 1.0, n)
    propio._settypedattrlist(xs[0], "Obj", 2, ind, values)
    got = propio._gettypedattrlist(xs[0], "Obj", 2, list(ind))
    np.testing.assert_array_equal(got, values)
    assert standin.calls(SET[2]) == standin.calls(GET[2]) == 1
