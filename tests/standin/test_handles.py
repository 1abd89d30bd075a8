# Tests of the element handles (native types of the stand-in) and the model's bulk calls on
# them: attributes that behave as slots, repr, identity semantics, copies, weak references,
# the collector's view, and handles made, named, refreshed and listed in bulk, with the
# refusals of bad arguments and reference counts that stay flat.
import copy
import gc
import pickle
import sys
import weakref

import numpy as np
import pytest

import refcheck

from quovrapy import _standin, _standin_native as native
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import Constr, GenConstr, LinExpr, QConstr, SOS, TempConstr, Var
from quovrapy._problem import Model
from quovrapy._qvr import QVR

KINDS = [(Var, "_colno", "colno", 1, "C"), (Constr, "_rowno", "rowno", 2, "R"), (SOS, "_sosno", "sosno", 3, "R"),
         (QConstr, "_qconstrno", "qconstrno", 4, "R"), (GenConstr, "_genconstrno", "genconstrno", 5, "R")]


@pytest.mark.parametrize("cls,index,keyword,number,prefix", KINDS, ids=lambda v: getattr(v, "__name__", None))
def test_fields_construction_and_repr(cls, index, keyword, number, prefix):
    h = cls()
    assert (h._cmodel, getattr(h, index), h._name, h._id, h.__cindex__()) == (None, -1, None, None, -1)
    assert (cls._typename, cls._typeenum, h._typename, h._typeenum) == (cls.__name__, number, cls.__name__, number)
    assert cls.__module__ == "quovrapy._nucleus" and repr(h) == "<%s %s-1>" % (cls.__name__, prefix)
    g = cls("cm", name="n", **{keyword: 7})
    assert (g._cmodel, getattr(g, index), g.__cindex__(), g._name, repr(g)) == ("cm", 7, 7, "n", "<%s n>" % cls.__name__)
    g._name = ""
    assert repr(g) == "<%s %s7>" % (cls.__name__, prefix)
    # Fields hold any value and can be deleted, as slots; there are no other attributes.
    setattr(g, index, "i")
    del g._cmodel
    with pytest.raises(AttributeError, match="_cmodel"):
        g._cmodel
    with pytest.raises(AttributeError, match="_cmodel"):
        del g._cmodel
    with pytest.raises(AttributeError):
        g.other = 1
    assert getattr(g, index) == "i" and g.__cindex__() == "i"


def test_repr_of_a_var_without_index_or_name_fields():
    v = Var(name="v")
    del v._colno
    assert repr(v) == "<Var v>"
    del v._name
    assert repr(v) == "<Var C-1>"
    c = Constr()
    del c._name
    with pytest.raises(AttributeError, match="_name"):
        repr(c)


@pytest.mark.parametrize("cls", [k[0] for k in KINDS], ids=lambda c: c.__name__)
def test_identity_hashing_and_weak_references(cls):
    a, b = cls(), cls()
    assert hash(a) == object.__hash__(a) and {a: 1, b: 2}[a] == 1
    assert weakref.ref(a)() is a
    if cls is Var:
        assert type(a == b) is TempConstr and (a != b) is True and (a != a) is False
    else:
        assert (a == a) is True and (a == b) is False and (a != b) is True


@pytest.mark.parametrize("clone", [copy.copy, lambda h: pickle.loads(pickle.dumps(h))], ids=["copy", "pickle"])
def test_copies_are_new_handles_with_the_same_fields(clone):
    h = QConstr(None, 4, "q")
    h._id = 12
    c = clone(h)
    assert c is not h and type(c) is QConstr and (c._cmodel, c._qconstrno, c._name, c._id) == (None, 4, "q", 12)


def test_subclasses_keep_the_behaviour():
    class Named(Var):
        pass

    v = Named(name="n")
    v.extra = 1
    e = v * 2.0 + 1
    assert type(e) is LinExpr and e._vars == [v] and repr(v) == "<Var n>" and gc.is_tracked(v)


def test_atomic_handles_are_untracked_and_cycles_through_fields_are_collected(model):
    class Marker:
        pass

    x = model.addVar(name="x")
    assert not gc.is_tracked(x) and not gc.is_tracked(Var(name="v"))
    v, m = Var(), Marker()
    ref = weakref.ref(m)
    v._name = [v, m]
    assert gc.is_tracked(v)
    del v, m
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("kind,shape,names,expected", [
    (1, (), "x", ["x"]),
    (2, (2, 2), "c", ["c[0,0]", "c[0,1]", "c[1,0]", "c[1,1]"]),
    (5, (3,), ["a", "", None], ["a", None, None]),
    (4, (2,), "", [None, None]),
    (3, (2,), "s", ["s[0]", "s[1]"]),   # SOS elements keep their names on the handle only
])
def test_new_handles_are_named_pending_and_stored(model, kind, shape, names, expected):
    store = model._handles[kind]
    status, handles = native.add_handles(model._cmodel, kind, store, shape, names)
    assert status == 0 and len(handles) == len(expected)
    assert all(h.__cindex__() == -1 and h._cmodel is model._cmodel and store[h._id] is h for h in handles)
    name_attr = {1: "VarName", 2: "ConstrName", 4: "QCName", 5: "GenConstrName"}.get(kind)
    if name_attr:
        assert [_standin.raw_get(h, name_attr) for h in handles] == expected
    else:
        assert [h._name for h in handles] == expected
    model.update()
    assert [h.__cindex__() for h in handles] == list(range(len(handles)))


def test_handles_of_elements_without_them_are_made_once_in_index_order(model):
    xs = [model.addVar() for _ in range(3)]
    model.update()
    model.remove(xs[1])
    model.update()
    model._handles[1].clear()        # as for a model loaded from buffers
    vs = model.getVars()
    assert [v._colno for v in vs] == [0, 1] and [v._id for v in vs] == [xs[0]._id, xs[2]._id]
    assert vs[0] is not xs[0] and vs[0]._name is None and vs[0]._cmodel is model._cmodel
    again = model.getVars()
    assert all(a is b for a, b in zip(again, vs)) and len(again) == 2


def test_library_refusals_become_model_errors():
    m = Model()
    cm = m._cmodel
    m.dispose()
    m._cmodel = cm                    # the freed model's handle
    for call in (m.addVar, m.getVars, m.update):
        with pytest.raises(QuovraError):
            call()


@pytest.mark.parametrize("call,exc", [
    (lambda m: native.add_handles(m._cmodel, 9, {}, (2,), None), ValueError),
    (lambda m: native.add_handles(m._cmodel, 1, [], (2,), None), TypeError),
    (lambda m: native.add_handles(m._cmodel, 1, {}, (2, -1), None), ValueError),
    (lambda m: native.add_handles(m._cmodel, 1, {}, [2], None), TypeError),
    (lambda m: native.add_handles(m._cmodel, 1, {}, (2,), ["a"]), ValueError),
    (lambda m: native.add_handles(m._cmodel, 1, {}, (2,), 5), TypeError),
    (lambda m: native.add_handles(m._cmodel, 1, {}, (2 ** 40, 2 ** 40), None), OverflowError),
    (lambda m: native.add_handles(m._cmodel, 1, {}, (1,), [b"x\0"]), ValueError),
    (lambda m: native.refresh_handles(m._cmodel, 1, {1: Constr()}), TypeError),
    (lambda m: native.refresh_handles(m._cmodel, 1, {"a": Var()}), TypeError),
    (lambda m: native.committed_handles(m._cmodel, 0, {}), ValueError),
    (lambda m: native.raw_set_cells(m._cmodel, [Var()], "LB", "d", [1.0], None), TypeError),
    (lambda m: native.raw_set_cells(m._cmodel, [5], "LB", "d", [1.0], None), TypeError),
    (lambda m: native.raw_set_cells(m._cmodel, [m.addVar()], "LB", "d", [1.0, 2.0], None), ValueError),
    (lambda m: native.raw_set_cells(m._cmodel, [m.addVar()], "LB", "d", np.zeros(2), None), ValueError),
    (lambda m: native.raw_set_cells(m._cmodel, [m.addVar()], "VType", "c", ["CC"], None), ValueError),
    (lambda m: native.raw_set_cells(m._cmodel, [m.addVar()], "LB", "d", np.zeros(1), "a"), TypeError),
])
def test_bulk_calls_refuse_bad_arguments(model, call, exc):
    with pytest.raises(exc):
        call(model)


def test_raw_values_skip_the_defaults(model):
    xs = model._new_elements(1, (3,))
    model._set_raw_all(xs, "UB", "d", np.array([1.0, QVR.INFINITY, -2.0]), QVR.INFINITY)
    model._set_raw_all(xs, "VType", "c", ["B", "C", 73], "C")
    assert [_standin.raw_get(x, "UB") for x in xs] == [1.0, QVR.INFINITY, -2.0]
    assert [_standin.raw_get(x, "VType") for x in xs] == ["B", "C", "I"]


def flat_over_repeats(call, watched, n=100):
    """Live allocations and the reference counts of `watched` and of all that the call reaches
    (refcheck.reached) do not grow over n calls."""
    for _ in range(5):
        call()
    watched = refcheck.reached([call, *watched])
    counts, blocks = [sys.getrefcount(o) for o in watched], sys.getallocatedblocks()
    for _ in range(n):
        call()
    return [sys.getrefcount(o) for o in watched] == counts and sys.getallocatedblocks() - blocks < n // 2


def refused(call, exc):
    def run():
        try:
            call()
        except exc:
            return
        raise AssertionError("not refused")
    return run


def test_reference_counts_stay_flat(model):
    x, y = model.addVar(name="x"), model.addVar()
    model.update()
    le, q = 2 * x + 1, x * y + x
    store, handles = model._handles[1], model.getVars()
    calls = [
        lambda: native.add_handles(model._cmodel, 2, {}, (2, 2), "c"),
        lambda: native.refresh_handles(model._cmodel, 1, store),
        lambda: native.committed_handles(model._cmodel, 1, store),
        lambda: native.raw_set_cells(model._cmodel, handles, "Obj", "d", np.ones(2), 0.0),
        lambda: native.raw_set_cells(model._cmodel, handles, "VType", "c", ["B", "C"], "C"),
        refused(lambda: native.add_handles(model._cmodel, 1, {}, (2,), [1, 2]), TypeError),
        refused(lambda: native.raw_set_cells(model._cmodel, handles, "VType", "c", ["B", "xy"], None), ValueError),
        refused(lambda: native.refresh_handles(model._cmodel, 1, {1: le}), TypeError),
        lambda: (x * 2.0, 2.0 - x, x + y, x - le, x * le, x * y, -x, x / 4),
        lambda: (le + le, le - x, le * le, le * y, q + le, le - q, q - x, q * 2, -q, q / 2, LinExpr(2.0) * q),
        lambda: [e._flatten() for e in (le.copy(), q.copy())],
        refused(lambda: x / 0, ZeroDivisionError),
        refused(lambda: le * 10 ** 400, OverflowError),
        refused(lambda: q * le, TypeError),
    ]
    grew = [k for k, call in enumerate(calls) if not flat_over_repeats(call, [x, y, le, q, model._cmodel, store])]
    assert grew == []
