"""Bulk attribute access of MConstr, MQConstr and MGenConstr: one metadata query and one list
call per read or write, the classes' own messages, the element check of general constraints,
empty handles, the attribute hooks and dir()."""
import types

import numpy as np
import pytest

import quovrapy._standin as standin
import quovrapy._tensorkit as tk
from quovrapy._errkit import QuovraError
from quovrapy._qvr import QVR
from handle_cases import CONSTR_KINDS, add_constr_elements

# kind -> (a settable double or string attribute, the names its dir() lists, messages of
# getAttr and setAttr for an attribute of variables)
ATTRS = {
    "MConstr": ("RHS", {"RHS", "Pi", "Sense", "ConstrName"}, "'quovrapy.Constr'", "'quovrapy.Constr'"),
    "MQConstr": ("QCRHS", {"QCRHS", "QCPi", "QCSense", "QCName"}, "'quovrapy.MQConstr'", "'quovrapy.MQConstr'"),
    "MGenConstr": ("GenConstrName", {"GenConstrName", "GenConstrType", "IISGenConstrForce"},
                   "'quovrapy.GenConstr'", "'quovrapy.MGenConstr'"),
}
LIST_CALLS = ("QVRgetdblattrlist", "QVRsetdblattrlist", "QVRgetstrattrlist", "QVRsetstrattrlist",
              "QVRgetintattrlist", "QVRsetintattrlist", "QVRgetcharattrlist", "QVRsetcharattrlist")


def list_calls():
    return sum(standin.calls(f) for f in LIST_CALLS)


def raw(h, name):
    return [standin.raw_get(e, name) for e in h.tolist()[0] + h.tolist()[1]]


def test_reads_and_writes_in_element_order(kind, h23):
    name = ATTRS[kind][0]
    values = (np.arange(6.0) if name != "GenConstrName" else np.array(list("abcdef"), dtype=object)).reshape(2, 3)
    standin.reset_counters()
    setattr(h23, name, values)
    assert list_calls() == 1 and standin.calls("QVRgetattrinfo") == 1
    assert raw(h23, name) == values.ravel().tolist()
    got = getattr(h23, name)
    assert list_calls() == 2
    assert got.shape == (2, 3) and got.dtype == values.dtype and got.tolist() == values.tolist()
    assert h23[1, 2].getAttr(name).shape == ()


def test_attribute_of_another_kind_and_unknown_names(kind, h23):
    _, _, get_prefix, set_prefix = ATTRS[kind]
    with pytest.raises(AttributeError, match=f"^{get_prefix} object has no attribute 'UB'$"):
        h23.UB
    with pytest.raises(AttributeError, match=f"^{set_prefix} object has no attribute 'UB'$"):
        h23.UB = 1.0
    with pytest.raises(AttributeError, match=f"^'quovrapy.{kind}' object has no attribute 'Foo'$"):
        h23.getAttr("Foo")
    with pytest.raises(AttributeError, match=f"^'quovrapy.{kind}' object has no attribute 'shape'$"):
        h23.shape = (3, 2)  # a solver attribute write like any other name
    assert h23.shape == (2, 3)


@pytest.mark.parametrize("kind", ["MConstr", "MQConstr"])
def test_pending_and_removed_elements_go_to_the_library(model, kind):
    name = ATTRS[kind][0]
    committed = add_constr_elements(model, kind, 1)
    model.update()
    h = getattr(tk, kind)(np.array(committed + add_constr_elements(model, kind, 1), dtype=object))
    with pytest.raises(QuovraError) as e:
        h.getAttr(name)
    assert e.value.args[1] is h and standin.calls("QVRgetdblattrlist") == 1
    with pytest.raises(AttributeError, match="^Index -1 out of range"):
        h.setAttr(name, 1.0)


def test_general_constraints_refuse_elements_not_in_the_model(model):
    committed = add_constr_elements(model, "MGenConstr", 2)
    model.update()
    pending = add_constr_elements(model, "MGenConstr", 1)
    model.remove(committed[1])
    cases = [(committed[:1] + pending, "GenConstr has not yet been added to the model"),
             (committed, "GenConstr was removed from the model"),
             (committed + pending, "GenConstr has not yet been added to the model")]
    standin.reset_counters()
    for elements, text in cases:
        h = tk.MGenConstr(np.array(elements, dtype=object))
        for call in (lambda: h.GenConstrName, lambda: h.setAttr("GenConstrName", "g")):
            with pytest.raises(QuovraError) as e:
                call()
            assert e.value.args == (QVR.Error.NOT_IN_MODEL, text)
        with pytest.raises(AttributeError, match="^Use scalar or ndarray to set attribute$"):
            h.setAttr("GenConstrName", None)  # the value's form is judged first
    assert list_calls() == 0


def test_prefetch(kind, h23):
    standin.reset_counters()
    if kind == "MGenConstr":
        with pytest.raises(AttributeError, match="^'quovrapy.MGenConstr' object has no attribute 'prefetchAttr'$"):
            h23.prefetchAttr
        assert "prefetchAttr" not in dir(h23)
        return
    assert h23.prefetchAttr(ATTRS[kind][0]) is None and standin.calls("QVRprefetchattr") == 1
    with pytest.raises(AttributeError, match=f"^'quovrapy.{kind}' object has no attribute 'UB'$"):
        h23.prefetchAttr("UB")


@pytest.mark.parametrize("shape", [(0,), (2, 0)])
def test_empty_handles_make_no_call(kind, shape):
    h = getattr(tk, kind)(np.empty(shape, dtype=object))
    standin.reset_counters()
    for got in (h.getAttr("Foo"), h.Whatever):
        assert got.dtype == np.float64 and got.shape == shape
    assert h.setAttr("Foo", object()) is None
    h.Whatever = None
    if kind != "MGenConstr":
        assert h.prefetchAttr("Foo") is None
    assert {"getAttr", "shape", "_cmodel"} <= set(dir(h))
    assert sum(standin.calls(f) for f in ("QVRgetattrinfo", "QVRprefetchattr", "QVRgetnumattributes")) == 0
    assert list_calls() == 0


def test_hooks_and_dir(kind, h23):
    with pytest.raises(AttributeError, match=f"^'quovrapy.{kind}' object has no attribute '_foo'$"):
        h23._foo
    sub = type("Sub", (getattr(tk, kind),), {})(getattr(h23, CONSTR_KINDS[kind]["array"]))
    with pytest.raises(AttributeError, match="^'quovrapy.Sub' object has no attribute '_foo'$"):
        sub._foo
    standin.reset_counters()
    h23._foo = 1
    assert h23._foo == 1 and standin.calls("QVRgetattrinfo") == 0
    listing = dir(h23)
    assert listing == sorted(set(listing))
    assert {"getAttr", "shape", "_cmodel", "_foo"} | ATTRS[kind][1] <= set(listing)
    others = set().union(*(names for k, (_, names, _, _) in ATTRS.items() if k != kind)) | {"UB", "NumConstrs"}
    assert not others & set(listing)


# value -> values written to the three elements of a one-dimensional handle, or the error
FORMS = [
    ([1, 2, 3], [1.0, 2.0, 3.0]),
    ((1, 2), "Shape mismatch"),
    ([5], [5.0] * 3),
    ((5,), [5.0] * 3),
    ({5}, [5.0] * 3),
    ((float(v) for v in (7, 8, 9)), [7.0, 8.0, 9.0]),
    (np.array([5.0]), [5.0] * 3),
    (np.array([[5.0]]), [5.0] * 3),
    (np.arange(4), "Shape mismatch"),
    (np.arange(3), [0.0, 1.0, 2.0]),
    (2, [2.0] * 3),
    (None, "Use scalar or ndarray to set attribute"),
]


# A generator's repr holds its address: the id names its type instead, the same in every process.
@pytest.mark.parametrize("value, expected", FORMS,
                         ids=lambda v: "generator" if isinstance(v, types.GeneratorType) else repr(v))
def test_value_forms_on_a_one_dimensional_handle(model, value, expected):
    h = tk.MConstr(np.array(add_constr_elements(model, "MConstr", 3), dtype=object))
    model.update()
    if isinstance(expected, str):
        with pytest.raises(AttributeError, match=f"^{expected}$"):
            h.RHS = value
        expected = [1.0] * 3
    else:
        h.RHS = value
    assert [standin.raw_get(e, "RHS") for e in h.tolist()] == expected


def test_nested_lists_do_not_match_two_dimensional_handles_and_ints_arrive_as_ints(model, h23, kind):
    with pytest.raises(AttributeError, match="^Shape mismatch$"):
        h23.setAttr(ATTRS[kind][0], [[1, 2, 3], [4, 5, 6]])
    if kind == "MGenConstr":
        h23.IISGenConstrForce = 1  # converted with float(), written as the int 1
        assert raw(h23, "IISGenConstrForce") == [1] * 6


def test_a_negative_size_is_refused(h23, kind):
    odd = type("Odd", (getattr(tk, kind),), {"size": property(lambda self: -1)})(
        getattr(h23, CONSTR_KINDS[kind]["array"]))
    with pytest.raises(ValueError, match="^size must not be negative, got -1$"):
        odd.setAttr(ATTRS[kind][0], "1" if kind == "MGenConstr" else 1.0)


def test_access_after_the_model_was_disposed_says_so(kind):
    from quovrapy._problem import Model
    gone = Model()
    h = getattr(tk, kind)(np.array(add_constr_elements(gone, kind, 3), dtype=object))
    gone.update()
    gone.dispose()
    attr = ATTRS[kind][0]
    text = f"^Cannot access attribute '{attr}': the model of this {kind} was disposed$"
    for access in (lambda: getattr(h, attr), lambda: h.setAttr(attr, "1"), lambda: setattr(h, attr, "1")):
        with pytest.raises(AttributeError, match=text):
            access()
    assert not hasattr(h, attr)
