"""Index arrays of matrix handles read each element's index attribute (and, for a list call,
its model) as Python's attribute lookup does, whatever the elements' classes do to it, even
while the loop runs: Python's own `[e._colno for e in arr.flat]` is the oracle."""
import numpy as np
import pytest

from quovrapy._nucleus import Var
from quovrapy._tensorkit import MVar


class Plain(Var):
    pass


def ignored(self, value):
    pass


class Computed(Var):
    _colno = property(lambda self: 40, ignored)


class Shadowed(Var):
    __slots__ = ("_colno",)  # a slot of its own, shadowing the base class's


class Redirected(Var):
    def __getattribute__(self, name):
        return 50 if name == "_colno" else object.__getattribute__(self, name)


class Reshaping(Var):
    """Reading its index changes the class Plain, as any Python code in a getter may."""

    def reshape_plain(self):
        Plain._colno = property(lambda self: 60)
        return 41

    _colno = property(reshape_plain, ignored)


def var(cls, index):
    v = cls(None, -1)
    v._colno = index
    return v


def read_pristine(read):
    """read() with Plain as defined above, restored afterwards."""
    try:
        return read()
    finally:
        if "_colno" in vars(Plain):
            del Plain._colno


def oracle(arr):
    return np.array([e._colno for e in arr.flat], dtype=np.int32).reshape(arr.shape)


MIXES = {
    "one class": [Var, Var, Var, Var],
    "subclasses": [Var, Plain, Plain, Var],
    "properties": [Var, Computed, Var, Computed],
    "own slot": [Shadowed, Var, Shadowed, Plain],
    "own lookup": [Var, Redirected, Var, Redirected],
    "class changed by a getter": [Plain, Reshaping, Plain, Var],
}


@pytest.mark.parametrize("mix", MIXES)
def test_index_arrays_follow_attribute_lookup(mix):
    arr = np.array([var(cls, k) for k, cls in enumerate(MIXES[mix])], dtype=object)
    got = read_pristine(lambda: MVar(arr)._idxarr())
    want = read_pristine(lambda: oracle(arr))
    assert got.dtype == np.int32 and got.tolist() == want.tolist()
    assert len(set(want.tolist())) > 1 or mix == "one class"


def test_unset_and_odd_indices():
    unset = Var.__new__(Var)  # no __init__: the slot holds nothing
    with pytest.raises(AttributeError) as ours:
        MVar(np.array([Var(None, 1), unset], dtype=object))._idxarr()
    with pytest.raises(AttributeError) as theirs:
        unset._colno
    assert str(ours.value) == str(theirs.value)
    odd = Var(None, 1)
    odd._colno = np.int64(7)  # not an int: NumPy converts it
    assert MVar(np.array([odd, Var(None, 2)], dtype=object))._idxarr().tolist() == [7, 2]
    odd._colno = 2**31
    # NumPy's own conversion decides: OverflowError from NumPy 2 on, a wrapped value before.
    want = np.empty(1, np.int32)
    try:
        want.flat[:] = [2**31]
    except OverflowError:
        with pytest.raises(OverflowError):
            MVar(np.array([odd], dtype=object))._idxarr()
    else:
        assert MVar(np.array([odd], dtype=object))._idxarr().tolist() == want.tolist()


class Wide:
    __slots__ = tuple("s%d" % i for i in range(200))  # its last slot lies far past a small object


# Descriptors of another class, put on an element's class under the names the handles read:
# Python's __get__ refuses them (TypeError); used directly they would read past the element
# or misread it.
FOREIGN = {
    "slot": Wide.__dict__["s199"],
    "getter": type.__dict__["__qualname__"],
}
READS = {
    "index array": ("_colno", lambda h: h._idxarr()),
    "getAttr": ("_cmodel", lambda h: h.getAttr("LB")),
    "prefetchAttr": ("_cmodel", lambda h: h.prefetchAttr("LB")),
}


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("descriptor", FOREIGN)
def test_a_descriptor_of_another_class_is_refused_as_python_does(model, read, descriptor):
    x = model.addMVar(2)
    model.update()
    name, call = READS[read]
    namespace = {"__slots__": (), "_cmodel": x._cmodel, "_colno": 1, name: FOREIGN[descriptor]}
    foreign = type("Foreign", (), namespace)()
    with pytest.raises(TypeError) as theirs:
        getattr(foreign, name)
    with pytest.raises(TypeError) as ours:
        call(MVar(np.array([x._vararr[0], foreign], dtype=object)))
    assert str(ours.value) == str(theirs.value)
