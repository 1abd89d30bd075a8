"""The refcount checks themselves: each kind of leak they exist to find is found."""
import ctypes
import functools
import types

import numpy as np
import pytest

import refcheck

pytestmark = pytest.mark.skipif(not refcheck.COUNTING, reason="loops cut short: nothing is counted in this run")


class Made:
    pass


_hoard = []


def keeps_a_reference(o):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(o))


def keeps_an_object(o):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(Made()))


def keeps_a_list(o):
    _hoard.append([o])


@pytest.mark.parametrize("leak", [keeps_a_reference, keeps_an_object, keeps_a_list])
def test_a_leak_in_every_call_is_caught(leak):
    try:
        with pytest.raises(AssertionError, match="grow with the calls"):
            refcheck.assert_flat(leak, Made(), types=(Made,))
    finally:
        _hoard.clear()


def test_a_clean_call_passes():
    refcheck.assert_flat(lambda o: [o, Made()], Made(), types=(Made,))


class Plain:
    def __init__(self, operand):
        self.operand = operand


def object_array(o):
    """A 2x3 object array holding o at [1, 2] and None elsewhere."""
    a = np.full((2, 3), None, dtype=object)
    a[1, 2] = o
    return a


# holder -> make(use, operand): a call, and its arguments, that reach the operand through that
# holder alone and pass it to use()
HOLDERS = {
    "closure": lambda use, o: (lambda: use(o),),
    "default": lambda use, o: (lambda operand=o: use(operand),),
    "module global": lambda use, o: (eval("lambda: use(operand)", {"use": use, "operand": o}),),
    "bound method self": lambda use, o: (types.MethodType(use, o),),
    "partial argument": lambda use, o: (functools.partial(use, o),),
    "partial keyword": lambda use, o: (functools.partial(lambda *, operand: use(operand), operand=o),),
    "partial's function": lambda use, o: (functools.partial(lambda: use(o)),),
    "namespace attribute": lambda use, o: (lambda ns: use(ns.operand), types.SimpleNamespace(operand=o)),
    "instance attribute": lambda use, o: (lambda p: use(p.operand), Plain(o)),
    "callable in a list": lambda use, o: (lambda calls: [c() for c in calls], [lambda: use(o)]),
    "object array": lambda use, o: (lambda a: use(a[1, 2]), object_array(o)),
    "object array view": lambda use, o: (lambda a: use(a[0, 0]), object_array(o)[::-1, ::-2]),
    "object array attribute": lambda use, o: (lambda p: use(p.operand[1, 2]), Plain(object_array(o))),
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_leak_of_what_the_call_holds_is_caught(holder):
    call, *args = HOLDERS[holder](keeps_a_reference, Made())
    with pytest.raises(AssertionError, match="refcount of watched.*a Made"):
        refcheck.assert_flat(call, *args)


@pytest.mark.parametrize("holder", HOLDERS)
def test_what_the_call_holds_stays_flat_without_a_leak(holder):
    refcheck.assert_flat(*HOLDERS[holder](lambda o: [o, Made()], Made()), types=(Made,))


# holder -> (call, argument): a call that hands back an item of its argument, counted by the walk
RESULT_HOLDERS = {
    "list": lambda o: (lambda a: a[-1], [o]),
    "object array": lambda o: (lambda a: a[1, 2], object_array(o)),
}


@pytest.mark.parametrize("holder", RESULT_HOLDERS)
def test_a_result_the_walk_holds_passes(holder):
    # the walk's own reference to it is there before the result is first counted
    refcheck.assert_flat(*RESULT_HOLDERS[holder](Made()))


class AsksClass:
    """Counts the reads of its __class__, which isinstance() makes and type() does not."""
    reads = 0

    @property
    def __class__(self):
        AsksClass.reads += 1
        return int


@pytest.mark.parametrize("holder", RESULT_HOLDERS)
def test_the_checks_read_no_class_attribute(holder):
    AsksClass.reads = 0
    refcheck.assert_flat(*RESULT_HOLDERS[holder](AsksClass()))
    assert AsksClass.reads == 0
