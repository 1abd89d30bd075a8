"""MConstr, MQConstr and MGenConstr as arrays: construction, indexing (NumPy's on the element
array is the oracle), list conversion, element indices, the representation's notes and the
model-size members. Every test runs for the three classes (the `kind` fixture)."""
import numpy as np
import pytest

import quovrapy._nucleus as nucleus
import quovrapy._standin as standin
import quovrapy._tensorkit as tk
from handle_cases import CONSTR_KINDS, add_constr_elements


def cls_of(kind):
    return getattr(tk, kind)


def test_construction_keeps_the_array_and_the_first_model(model, kind, h23):
    arr = getattr(h23, CONSTR_KINDS[kind]["array"])
    again = cls_of(kind)(arr)
    assert list(vars(again)) == ["_cmodel", CONSTR_KINDS[kind]["array"]]
    assert getattr(again, CONSTR_KINDS[kind]["array"]) is arr and again._cmodel is arr.flat[0]._cmodel
    assert (again.shape, again.size, again.ndim) == ((2, 3), 6, 2)
    assert (again._typename, again._typeenum) == (kind, CONSTR_KINDS[kind]["typeenum"])
    by_keyword = cls_of(kind)(**{CONSTR_KINDS[kind]["arg"]: arr[:0]})
    assert by_keyword._cmodel is None and by_keyword.shape == (0, 3)
    with pytest.raises(AssertionError):
        cls_of(kind)(arr.tolist())


def test_construction_without_assertions_takes_anything(run_fresh):
    out = run_fresh("""
        from quovrapy._tensorkit import MConstr
        try:
            MConstr([1])
        except AttributeError as e:
            print(e)
        print(MConstr(type("A", (), {"size": 0})())._cmodel)
    """, "-O")
    assert out.split("\n")[:2] == ["'list' object has no attribute 'size'", "None"]


KEYS = [1, (1, 2), (slice(None), 1), slice(0, 1), Ellipsis, None, [0, 0], (1, [2, 0]),
        np.array([[True, False, True], [False, False, True]]), (np.int64(-1), slice(None, None, -2))]


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_indexing_follows_numpy(kind, h23, key):
    arr = getattr(h23, CONSTR_KINDS[kind]["array"])
    got = h23[key]
    want = arr[key]
    assert type(got) is cls_of(kind)
    assert got.tolist() == (want.tolist() if isinstance(want, np.ndarray) else want)
    assert got.shape == np.shape(want)
    if isinstance(want, np.ndarray) and np.shares_memory(want, arr):
        assert np.shares_memory(getattr(got, CONSTR_KINDS[kind]["array"]), arr)  # a view stays a view
    with pytest.raises(IndexError):
        h23[2]


def test_single_elements_iteration_and_no_length(kind, h23):
    row = h23[1]
    e = row[2]
    assert e.shape == () and e.size == 1 and e.ndim == 0
    element = getattr(nucleus, CONSTR_KINDS[kind]["element"])
    assert type(e.item()) is element and e.item() is e.tolist()
    assert [x.item() for x in row] == row.tolist() and list(e) == []
    with pytest.raises(TypeError):
        len(row)
    with pytest.raises(ValueError):
        row.item()
    with pytest.raises(TypeError):
        row[0] = row[1]


def test_subclasses(kind, h23):
    sub = type("Sub", (cls_of(kind),), {})
    s = sub.fromlist(h23.tolist())
    assert type(s) is sub and type(s[0]) is cls_of(kind)


def test_fromlist(model, kind, h23):
    spec = CONSTR_KINDS[kind]
    f = cls_of(kind).fromlist
    flat = h23.tolist()[0] + h23.tolist()[1]
    assert f(**{spec["listarg"]: [flat[:2], flat[2:4]]}).shape == (2, 2)
    empty = f([])
    assert empty.shape == (0,) and empty._cmodel is None and empty.tolist() == []
    for bad, shown in ((5, "5"), ("x", "x")):
        with pytest.raises(ValueError, match=rf"^{kind}\.fromlist expects a list of {spec['element']}s, "
                                             rf"'{shown}' is not valid input$"):
            f([flat[0], bad])


def test_index_arrays_read_the_elements_each_time(model, kind, h23):
    spec = CONSTR_KINDS[kind]
    transposed = cls_of(kind)(getattr(h23, spec["array"]).T)
    idx = transposed._idxarr()
    assert idx.dtype == np.int32 and idx.shape == (3, 2) and idx.flags.f_contiguous  # empty_like keeps the order
    assert idx.tolist() == [[getattr(e, spec["index"]) for e in row] for row in transposed.tolist()]
    model.remove(h23[0, 0].item())
    model.update()
    assert h23._idxarr().tolist() == [[-2, 0, 1], [2, 3, 4]]
    assert cls_of(kind)(np.empty((2, 0), dtype=object))._idxarr().shape == (2, 0)


def test_model_size_members(model, kind, h23):
    count = CONSTR_KINDS[kind]["count"]
    if count is None:
        assert not {"_numrows", "_numqconstrs"} & set(dir(type(h23)))
        return
    member = getattr(h23, count)
    assert member() == 6 and type(member()) is int
    assert getattr(cls_of(kind)(np.empty(0, dtype=object)), count)() is None
    standin.fail_next("QVRgetintattr", 10005, "refused")
    assert member() == 0  # a failed read counts as 0
    h23.__dict__["_cmodel"] = "not a pointer"
    with pytest.raises(TypeError):
        member()


def test_representation_notes(model, kind):
    cls = cls_of(kind)
    committed = add_constr_elements(model, kind, 3)
    model.update()
    pending = add_constr_elements(model, kind, 2)
    assert repr(cls(np.array(committed, dtype=object))) == f"<{kind} (3,)>"
    assert repr(cls(np.array(committed[:1] + pending[:1], dtype=object))) == f"<{kind} (2,) *awaiting model update*>"
    model.remove(committed[0])
    both = cls(np.array([pending[0], committed[0]], dtype=object))
    assert repr(both) == f"<{kind} (2,) *awaiting model update* (some removed)>"
    assert repr(cls(np.array(committed[1:], dtype=object))[0]) == f"<{kind} ()>"
    standin.reset_counters()
    assert repr(cls(np.empty(0, dtype=object))) == f"<{kind} (0,)>"
    assert standin.calls("QVRgetintattr") == 0


@pytest.mark.parametrize("kind", ["MConstr", "MQConstr", "MGenConstr"])
def test_representation_after_the_model_was_disposed(kind):
    # The handles keep the model's pointer; the library no longer knows it, and the count read
    # fails: that is no pending update.
    from quovrapy._problem import Model
    gone = Model()
    h = cls_of(kind)(np.array(add_constr_elements(gone, kind, 3), dtype=object))
    gone.update()
    one = h[0]
    gone.dispose()
    if kind == "MGenConstr":  # no count, no library call: the indices say nothing is amiss
        assert (repr(h), repr(one)) == ("<MGenConstr (3,)>", "<MGenConstr ()>")
        return
    assert (repr(h), repr(one)) == (f"<{kind} (3,) *model disposed*>", f"<{kind} () *model disposed*>")


@pytest.mark.parametrize("kind", ["MConstr", "MQConstr"])
def test_indices_beyond_the_count_await_an_update(model, kind):
    committed = add_constr_elements(model, kind, 3)
    model.update()
    h = tk.__dict__[kind](np.array(committed, dtype=object))
    index = CONSTR_KINDS[kind]["index"]
    setattr(committed[0], index, 3)  # equal to the count: no note
    assert repr(h) == f"<{kind} (3,)>"
    setattr(committed[0], index, 4)
    assert repr(h) == f"<{kind} (3,) *awaiting model update*>"
    setattr(committed[0], index, 1)
    standin.fail_next("QVRgetintattr", 10005, "refused")  # the count is then 0: index 1 is beyond it
    assert repr(h) == f"<{kind} (3,) *awaiting model update*>"


def test_general_constraints_note_only_pending_elements(model):
    committed = add_constr_elements(model, "MGenConstr", 2)
    model.update()
    committed[0]._genconstrno = 99
    standin.reset_counters()
    assert repr(tk.MGenConstr(np.array(committed, dtype=object))) == "<MGenConstr (2,)>"
    assert standin.calls("QVRgetintattr") == 0


def test_class_texts():
    assert tk.MConstr.__doc__ == ("Matrix constraint handle, acting as an array of Constr objects.\n"
                                  "    Usually you don't create such objects directly, but receive them as a\n"
                                  "    result of Model.addConstr(MLinExpr).\n    ")
    assert tk.MQConstr.__doc__.split("\n")[0] == ("Matrix quadratic constraint handle, acting as an array of "
                                                  "QConstr objects.")
    assert tk.MQConstr.__doc__.endswith("result of Model.addConstr(MQuadExpr ...).\n    ")
    assert tk.MGenConstr.shape.__doc__ == "The shape of the matrix general constraint, as a tuple of ints "
    assert tk.MQConstr.size.__doc__ == ("The number of QConstr objects encapsulated by this matrix quadratic\n"
                                        "        constraint")
    assert tk.MGenConstr.item.__doc__.startswith("If this matrix general constraint contains exactly one GenConstr")
    assert tk.MConstr.item.__doc__ is None
    assert "promoted" in tk.MGenConstr.setAttr.__doc__ and "broadcast" in tk.MQConstr.setAttr.__doc__
    assert "Request the values of a quadratic constraint attribute." in tk.MQConstr.getAttr.__doc__
    members = [n for n in vars(tk.MGenConstr) if not n.startswith("__") or n in (
        "__init__", "__dir__", "__repr__", "__getitem__", "__getattr__", "__setattr__")]
    assert members == ["__init__", "__dir__", "__repr__", "shape", "size", "ndim", "item", "tolist", "fromlist",
                       "_typename", "_typeenum", "__getitem__", "_idxarr", "getAttr", "setAttr", "__getattr__",
                       "__setattr__"]
    assert [n for n in vars(tk.MQConstr) if n in ("_numqconstrs", "tolist", "fromlist", "prefetchAttr")] == [
        "_numqconstrs", "tolist", "fromlist", "prefetchAttr"]
    assert type(vars(tk.MConstr)["fromlist"]) is classmethod
