"""The refcount checks themselves: each kind of leak they exist to find is found."""
import ctypes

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
