"""The refcount checks themselves: each kind of leak they exist to find is found."""
import ctypes
import functools
import types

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
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_a_leak_of_what_the_call_holds_is_caught(holder):
    call, *args = HOLDERS[holder](keeps_a_reference, Made())
    with pytest.raises(AssertionError, match="refcount of watched.*a Made"):
        refcheck.assert_flat(call, *args)


@pytest.mark.parametrize("holder", HOLDERS)
def test_what_the_call_holds_stays_flat_without_a_leak(holder):
    refcheck.assert_flat(*HOLDERS[holder](lambda o: [o, Made()], Made()), types=(Made,))
