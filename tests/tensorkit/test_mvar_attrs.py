"""Bulk attribute access of MVar: one metadata query and one list call per read or write."""
import numpy as np
import pytest

import quovrapy._standin as standin
from quovrapy._errkit import QuovraError
from quovrapy._qvr import QVR
from quovrapy._tensorkit import MVar

DEFAULT_UB = QVR.INFINITY  # a new variable's upper bound, as the library holds it


def ub(x):
    return np.array([standin.raw_get(v, "UB") for v in x._vararr.flat]).reshape(x.shape)


def test_reads_in_logical_order(model, x23):
    for k, v in enumerate(x23._vararr.flat):
        standin.raw_set(v, "LB", float(k))
    standin.reset_counters()
    lb = x23.T.LB
    assert lb.dtype == np.float64 and lb.shape == (3, 2)
    np.testing.assert_array_equal(lb, np.arange(6.0).reshape(2, 3).T)
    assert standin.calls("QVRgetdblattrlist") == 1
    assert x23.VType.dtype == np.dtype("U1") and x23.VType[0, 0] == "C"
    assert x23.Priority.dtype == np.int32
    assert x23.VarName.dtype == object
    assert x23.getAttr("UB")[0, 0] == np.inf


VALUES = [
    (5, np.full((2, 3), 5.0)),
    (np.array([7]), np.full((2, 3), 7.0)),
    (np.arange(6.0).reshape(2, 3), np.arange(6.0).reshape(2, 3)),
    ([1], np.full((2, 3), 1.0)),
    (iter([4.0]), np.full((2, 3), 4.0)),
    ({2.0}, np.full((2, 3), 2.0)),
]


@pytest.mark.parametrize("value,expected", VALUES)
def test_write_forms(model, x23, value, expected):
    standin.reset_counters()
    x23.UB = value
    assert standin.calls("QVRsetdblattrlist") == 1
    np.testing.assert_array_equal(ub(x23), expected)


def test_one_dimensional_lists_and_strings(model):
    x = model.addMVar(3)
    model.update()
    x.setAttr("UB", (1.0, 2.0, 3.0))
    np.testing.assert_array_equal(ub(x), [1.0, 2.0, 3.0])
    x.VarName = "v"
    assert list(x.VarName) == ["v", "v", "v"]
    x.VarName = ["a", "b", "c"]
    assert list(x.getAttr("VarName")) == ["a", "b", "c"]


BAD_VALUES = [
    (np.zeros((3, 2)), AttributeError, "^Shape mismatch$"),
    ([1.0, 2.0], AttributeError, "^Shape mismatch$"),
    (object(), AttributeError, "^Use scalar or ndarray to set attribute$"),
    (np.array(["abc"]), ValueError, None),
]


@pytest.mark.parametrize("value,exc,text", BAD_VALUES)
def test_refused_values_write_nothing(model, x23, value, exc, text):
    standin.reset_counters()
    with pytest.raises(exc, match=text):
        x23.UB = value
    assert standin.calls("QVRsetdblattrlist") == 0


def test_iterables_only_match_one_dimensional_handles(model):
    x = model.addMVar((3, 1))
    model.update()
    with pytest.raises(AttributeError, match="^Shape mismatch$"):
        x.UB = [1.0, 2.0, 3.0]


def test_attribute_errors(model, x23):
    with pytest.raises(AttributeError, match="^'quovrapy.Var' object has no attribute 'RHS'$"):
        x23.RHS
    with pytest.raises(AttributeError, match="^'quovrapy.Var' object has no attribute 'RHS'$"):
        x23.RHS = 1
    with pytest.raises(AttributeError, match="^Attribute 'X' cannot be set$"):
        x23.setAttr("X", object())
    with pytest.raises(AttributeError, match="MVar"):
        x23.Foo  # the bridge's message for a name the solver lacks
    with pytest.raises(AttributeError, match="^'quovrapy.MVar' object has no attribute '_private'$"):
        x23._private
    x23._private = 3
    assert x23._private == 3 and x23.__dict__["_private"] == 3
    with pytest.raises(AttributeError):
        x23.shape = (3, 2)  # a solver attribute name like any other: unknown to the solver


def test_pending_elements_reach_the_library(model):
    x = model.addMVar(2)  # no update: indices -1, judged by the library
    standin.reset_counters()
    with pytest.raises(QuovraError) as e:
        x.UB
    assert standin.calls("QVRgetdblattrlist") == 1
    assert e.value.errno == QVR.Error.INDEX_OUT_OF_RANGE and e.value.message is x
    assert standin.model_errormsg(model) == "Index -1 out of range for attribute 'UB' (0 elements)"


@pytest.mark.parametrize("shape", [(0,), (2, 0)])
def test_empty_handles_make_no_call(model, shape):
    x = MVar(np.empty(shape, dtype=object))
    standin.reset_counters()
    got = x.getAttr("Foo")
    assert got.dtype == np.float64 and got.shape == shape
    x.UB = 3
    x.prefetchAttr("UB")
    assert x.Whatever.shape == shape
    assert "getAttr" in dir(x) and "_cmodel" in dir(x)
    assert sum(standin.calls(f) for f in ("QVRgetattrinfo", "QVRsetdblattrlist", "QVRprefetchattr",
                                          "QVRgetnumattributes", "QVRgetattrname")) == 0


def test_zero_d_handle(model, x23):
    e = x23[1, 1]
    e.UB = np.array([3.0])
    assert e.UB.shape == () and e.UB == 3.0
    e.VarName = ["only"]
    assert e.VarName == "only"


def test_prefetch_and_dir(model, x23):
    standin.reset_counters()
    x23.prefetchAttr("X")
    assert standin.calls("QVRprefetchattr") == 1
    listing = dir(x23)
    assert listing == sorted(set(listing))
    assert {"getAttr", "_cmodel", "_vararr", "LB", "UB", "X"} <= set(listing)
    assert "RHS" not in listing and "NumVars" not in listing


# ---------------------------------------------------------------- elements of one model

@pytest.fixture
def other():
    """A second model with three committed variables and a solution."""
    from quovrapy._problem import Model
    m = Model()
    m.w = m.addMVar(3)
    m.update()
    m._set_solution(X=[10.0, 20.0, 30.0])
    yield m
    m.dispose()


MIXED_TEXT = "^MVar holds elements of more than one model$"


@pytest.mark.parametrize("access", [
    lambda x: x.X,
    lambda x: x.getAttr("UB"),
    lambda x: x.setAttr("UB", 4.0),
    lambda x: setattr(x, "UB", np.array([4.0, 5.0])),
    lambda x: x.prefetchAttr("UB"),
], ids=["X", "getAttr", "setAttr", "hook", "prefetch"])
def test_elements_of_two_models_are_refused_before_the_list_call(model, other, access):
    x = model.addMVar(3)
    model.update()
    model._set_solution(X=[1.0, 2.0, 3.0])
    mixed = MVar(np.array([x[0].item(), other.w[0].item()], dtype=object))
    standin.reset_counters()
    with pytest.raises(QuovraError, match=MIXED_TEXT) as e:
        access(mixed)
    assert e.value.errno == QVR.Error.NOT_IN_MODEL
    assert sum(standin.calls(f) for f in ("QVRgetdblattrlist", "QVRsetdblattrlist", "QVRprefetchattr")) == 0
    assert ub(x).tolist() == [DEFAULT_UB] * 3 and ub(other.w).tolist() == [DEFAULT_UB] * 3


def test_a_handle_and_elements_of_another_model_are_refused(model, other):
    # _cmodel is set once at construction; elements put in afterwards must be of that model.
    x = model.addMVar(3)
    model.update()
    x._vararr = other.w._vararr
    with pytest.raises(QuovraError, match=MIXED_TEXT):
        x.UB = 1.0
    assert ub(other.w).tolist() == [DEFAULT_UB] * 3


def test_the_same_model_under_another_wrapper_is_one_model(model, x23):
    v = x23[0, 1].item()
    wrapper = type(model._cmodel)(model._cmodel.address)
    assert wrapper is not model._cmodel
    v._cmodel = wrapper
    x23.UB = np.arange(6.0).reshape(2, 3)
    assert x23.UB.tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]



@pytest.mark.parametrize("access", [
    lambda x: x.X,
    lambda x: x.getAttr("X"),
    lambda x: x.setAttr("X", 1.0),
    lambda x: setattr(x, "X", 1.0),
    lambda x: x.prefetchAttr("X"),
    lambda x: x[1].X,
], ids=["hook", "getAttr", "setAttr", "set hook", "prefetch", "0-d"])
def test_access_after_the_model_was_disposed_says_so(access):
    from quovrapy._problem import Model
    gone = Model()
    x = gone.addMVar(2)
    gone.update()
    gone._set_solution(X=[1.0, 2.0])
    gone.dispose()
    with pytest.raises(AttributeError, match="^Cannot access attribute 'X': the model of this MVar was disposed$"):
        access(x)
