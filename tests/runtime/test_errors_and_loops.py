"""Error helpers and nditer-driven element loops."""
import numpy as np
import pytest

import quovrapy._rtprobe as probe


def test_exception_chaining():
    with pytest.raises(TypeError, match="^bad$") as e:
        probe.raise_from("x")
    assert isinstance(e.value.__cause__, ValueError) and e.value.__suppress_context__
    assert probe.raise_from("12") == 12


def test_assertions_follow_python(fresh):
    with pytest.raises(AssertionError) as e:
        probe.check_assert(False)
    assert e.value.args == ()
    probe.check_assert(True)
    out = fresh("""
        import quovrapy._rtprobe as p
        p.check_assert(False)
        print('skipped')
    """, "-O")
    assert out.strip() == "skipped"


@pytest.mark.parametrize("make", [
    lambda: np.empty((2, 3), dtype=object),
    lambda: np.empty((3, 2), dtype=object).T,
    lambda: np.empty((4, 6), dtype=object)[::2, 1::2],
    lambda: np.empty((0, 3), dtype=object),
    lambda: np.empty((), dtype=object),
])
def test_fill_follows_nditer_order(make):
    arr = make()
    probe.fill(arr)
    expected = make()  # same memory layout, filled by NumPy's own iterator
    with np.nditer(expected, flags=["refs_ok", "zerosize_ok"], op_flags=[["writeonly"]]) as it:
        for k, cell in enumerate(it):
            cell[...] = float(k)
    assert arr.tolist() == expected.tolist()


def test_fill_refuses_non_object_arrays():
    with pytest.raises(TypeError, match="expected an object array"):
        probe.fill(np.zeros(3))


@pytest.mark.parametrize("shape,axes,res_shape", [
    ((2, 3), [-1, 0], (3,)),
    ((2, 3), [0, -1], (2,)),
    ((2, 3, 4), [-1, 0, -1], (3,)),
    ((0, 3), [-1, 0], (3,)),
])
@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_reduction_with_op_axes_matches_numpy(shape, axes, res_shape, buffered):
    values = np.arange(int(np.prod(shape)), dtype=float).reshape(shape)
    arr = values.astype(object)
    res = np.zeros(res_shape, dtype=object)
    probe.sum_into(arr, res, axes, buffered)
    summed = tuple(i for i, a in enumerate(axes) if a == -1)
    np.testing.assert_array_equal(res.astype(float), values.sum(axis=summed))


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_error_inside_a_loop_releases_everything(refcheck, buffered):
    arr = np.array([1, "x", 2], dtype=object)
    res = np.zeros((), dtype=object)
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'int' and 'str'"):
        probe.sum_into(arr, res, [-1], buffered)
    # The iterator was closed on the way out: what was summed before the error is written back,
    # and nothing is left holding the operands or their cells.
    assert res[()] == 1 and res.flags.writeable
    refcheck(probe.sum_into, arr, res, [-1], buffered, raises=TypeError)
