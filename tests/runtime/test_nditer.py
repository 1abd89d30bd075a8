"""Element loops through NumPy's C iterator, held against numpy.nditer run from Python on the
same operands: chunks, visiting order, written results and errors must be the same."""
import sys

import numpy as np
import pytest

import refcheck

import quovrapy._rtprobe as probe


def python_trace(ops, kwargs, modes, fail_at=-1):
    """What probe.trace does, through numpy.nditer in Python."""
    chunks, k = [], 0
    with np.nditer(ops, **kwargs) as it:
        operands = it.operands
        for chunk in it:
            chunk = chunk if isinstance(chunk, tuple) else (chunk,)
            n = chunk[0].size
            if 0 <= fail_at < k + n:
                raise ValueError("requested failure")
            record = [n]
            for cells, mode in zip(chunk, modes):
                record.append(cells.reshape(-1).tolist() if "r" in mode else None)
                if "w" in mode:
                    values = np.arange(k, k + n)
                    if cells.dtype == bool:
                        values = values % 2
                    cells[...] = values.astype(cells.dtype).reshape(cells.shape)
            k += n
            chunks.append(record)
    return chunks, operands


def arr(shape, dtype=float):
    return np.arange(int(np.prod(shape))).astype(dtype).reshape(shape)


def read_only(a):
    a.flags.writeable = False
    return a


EXT = ["external_loop"]
READ_WRITE = [["readonly"], ["readwrite"]]

LOOPS = {
    "1-d": (lambda: [arr(7)], dict(flags=EXT), "r"),
    "2-d, one cell per step": (lambda: [arr((3, 4))], {}, "r"),
    "transposed, memory order": (lambda: [arr((3, 4)).T], dict(flags=EXT), "r"),
    "transposed, C order": (lambda: [arr((3, 4)).T], dict(flags=EXT, order="C"), "r"),
    "transposed, F order": (lambda: [arr((3, 4))], dict(flags=EXT, order="F"), "r"),
    "negative strides": (lambda: [arr(6)[::-1]], dict(flags=EXT), "r"),
    "strided objects written": (lambda: [arr((6, 7), object)[::2, 1::3]],
                                dict(flags=EXT + ["refs_ok"], op_flags=[["readwrite"]]), "w"),
    "short chunks of fresh object cells": (lambda: [np.empty((5, 3), object)[:, :2]],
                                           dict(flags=EXT + ["refs_ok"], op_flags=[["writeonly"]]), "w"),
    "broadcast into an allocated operand": (
        lambda: [arr((3, 1)), arr((1, 4), np.int32), None],
        dict(flags=EXT, op_flags=[["readonly"], ["readonly"], ["writeonly", "allocate"]]), ["r", "r", "w"]),
    "buffered cast": (lambda: [arr(13, np.int32)], dict(flags=EXT + ["buffered"], op_dtypes=["float64"], buffersize=5),
                      "r"),
    "buffered cast written back": (
        lambda: [arr((3, 5), np.int32).T],
        dict(flags=EXT + ["buffered"], op_flags=[["readwrite"]], op_dtypes=["float64"], casting="unsafe",
             buffersize=4), ["rw"]),
    "objects written through a buffer into float64": (
        lambda: [np.zeros((3, 4)).T],
        dict(flags=EXT + ["buffered", "refs_ok"], op_flags=[["readwrite"]], op_dtypes=[object], casting="unsafe",
             buffersize=5),
        ["rw"]),
    "buffered objects": (lambda: [arr((4, 3), object).T], dict(flags=EXT + ["buffered", "refs_ok"], buffersize=5), "r"),
    "one op_dtypes for all operands": (lambda: [arr(5, np.int32), arr(5, np.int16)],
                                       dict(flags=EXT + ["buffered"], op_dtypes="float64"), "rr"),
    "common dtype": (lambda: [arr(6, np.int32), arr(6)], dict(flags=EXT + ["buffered", "common_dtype"]), "rr"),
    "byte-swapped, native in the buffer": (
        lambda: [arr(6, ">f8")], dict(flags=EXT + ["buffered"], op_flags=[["readonly", "nbo", "aligned"]]), "r"),
    "growing inner loop of bools": (lambda: [np.arange(20) % 3 == 0],
                                    dict(flags=EXT + ["buffered", "grow_inner"], buffersize=4), "r"),
    "buffered reduction with op_axes": (
        lambda: [arr((2, 3, 4)), np.zeros(3)],
        dict(flags=EXT + ["buffered", "reduce_ok"], op_flags=READ_WRITE, op_axes=[None, [-1, 0, -1]]), ["r", "rw"]),
    "reduction over the outer axis": (
        lambda: [arr((5, 2), object), np.zeros(2, object)],
        dict(flags=EXT + ["reduce_ok", "refs_ok"], op_flags=READ_WRITE, op_axes=[None, [-1, 0]]), ["r", "rw"]),
    "zero-size": (lambda: [arr((0, 3)), None],
                  dict(flags=EXT + ["zerosize_ok"], op_flags=[["readonly"], ["writeonly", "allocate"]]), "rw"),
    "0-d": (lambda: [np.array(5.0)], dict(flags=EXT, op_flags=[["readwrite"]]), ["rw"]),
    "itershape": (lambda: [arr(3), None],
                  dict(flags=EXT, op_flags=[["readonly"], ["writeonly", "allocate"]], op_axes=[[-1, 0], [0, 1]],
                       itershape=(2, -1)), "rw"),
    "one op_flags list for all operands": (lambda: [arr(4), arr(4, np.int32)], dict(op_flags=["readwrite"]),
                                           ["rw", "rw"]),
    "operand given alone": (lambda: arr((2, 2)), dict(flags=EXT), "r"),
}


@pytest.mark.parametrize("make,kwargs,modes", LOOPS.values(), ids=LOOPS.keys())
def test_loop_matches_numpy_nditer(make, kwargs, modes):
    # The same loop over fresh, equal operands both ways; a mode 'w' of a read operand is
    # harmless, as it is only written where the flags say so in the cases above.
    modes = list(modes)
    chunks, operands = probe.trace(make(), kwargs, modes)
    expected_chunks, expected_operands = python_trace(make(), kwargs, modes)
    assert chunks == expected_chunks
    assert len(operands) == len(expected_operands)
    for got, want in zip(operands, expected_operands):
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tolist() == want.tolist()


ERRORS = {
    "zero-size not enabled": (lambda: [arr((0, 3))], {}),
    "casting rule": (lambda: [arr(3)], dict(op_dtypes=["int32"])),
    "cast failing in a later buffer": (lambda: [np.array([1, 2, 3, "x", 5], object)],
                                       dict(flags=EXT + ["buffered", "refs_ok"], op_dtypes=["float64"],
                                            casting="unsafe", buffersize=2)),
    "read-only operand written": (lambda: [read_only(arr(3))], dict(op_flags=[["readwrite"]])),
    "list operand written": (lambda: [[1, 2]], dict(op_flags=[["readwrite"]])),
    "references not enabled": (lambda: [arr(3, object)], {}),
    "reduction not enabled": (lambda: [arr(3), np.zeros((), object)],
                              dict(flags=["refs_ok"], op_flags=READ_WRITE)),
    "unknown global flag": (lambda: [arr(3)], dict(flags=["bogus"])),
    "global flag not a string": (lambda: [arr(3)], dict(flags=[1])),
    "global flags not a list": (lambda: [arr(3)], dict(flags="external_loop")),
    "unknown op flag": (lambda: [arr(3)], dict(op_flags=[["bogus"]])),
    "op flag not a string": (lambda: [arr(3)], dict(op_flags=[[1]])),
    "op_flags for fewer operands": (lambda: [arr(3), arr(3)], dict(op_flags=[["readonly"]])),
    "two access flags": (lambda: [arr(3)], dict(op_flags=[["readonly", "readwrite"]])),
    "op_dtypes for fewer operands": (lambda: [arr(3), arr(3)], dict(op_dtypes=["float64"])),
    "op_dtypes not a dtype": (lambda: [arr(3)], dict(op_dtypes=["nonsense"])),
    "op_axes for more operands": (lambda: [arr(3)], dict(op_axes=[[0], [0]])),
    "op_axes of different sizes": (lambda: [arr(3), arr(3)], dict(op_axes=[[0], [0, -1]])),
    "op_axes without a list": (lambda: [arr(3)], dict(op_axes=[None])),
    "op_axes and itershape disagree": (lambda: [arr(3)], dict(op_axes=[[0]], itershape=(3, 1))),
    "unknown keyword": (lambda: [arr(3)], dict(bogus=1)),
    "unknown order": (lambda: [arr(3)], dict(order="Z")),
    "unknown casting rule": (lambda: [arr(3)], dict(casting="Z")),
    "no operand": (lambda: [], {}),
}


@pytest.mark.parametrize("make,kwargs", ERRORS.values(), ids=ERRORS.keys())
def test_errors_match_numpy_nditer(make, kwargs):
    with pytest.raises(Exception) as expected:
        python_trace(make(), kwargs, "r" * 5)
    with pytest.raises(type(expected.value)) as got:
        probe.trace(make(), kwargs, "r" * len(make()))
    assert str(got.value) == str(expected.value)


class ReportsObject(np.ndarray):
    """Float data that claims, at the Python level, to hold objects."""

    @property
    def dtype(self):
        return np.dtype(object)


@pytest.mark.parametrize("a,elem,expected", [
    (np.arange(3.0), "float64", [0.0, 1.0, 2.0]),
    (np.arange(4.0).reshape(2, 2).T, "float64", [0.0, 2.0, 1.0, 3.0]),
    (np.arange(3.0).view(ReportsObject), "float64", [0.0, 1.0, 2.0]),
    (np.arange(3.0).view(ReportsObject), "object", "holds float64 elements, not object"),
    (np.array([1, None], object), "object", [1, None]),
    (np.empty(2, object), "object", [None, None]),
    (np.arange(3, dtype=np.int32), "int32", [0, 1, 2]),
    (np.arange(3, dtype=np.int64), "int32", "holds int64 elements, not int32"),
    (np.arange(3, dtype=np.uint32), "int32", "holds uint32 elements, not int32"),
    (np.arange(3, dtype=">f8"), "float64", "holds >f8 elements, not float64"),
    (np.zeros(3, np.float32), "float64", "holds float32 elements, not float64"),
    (np.array([True, False]), "bool", [True, False]),
    (np.zeros(2, np.uint8), "bool", "holds uint8 elements, not bool"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_typed_loops_read_only_their_element_type(a, elem, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError, match="^iterator operand 0 " + expected + "$"):
            probe.read_as(a, elem)
    else:
        assert probe.read_as(a, elem) == expected


def test_failing_loop_body_closes_the_iterator_as_a_with_block_does():
    kwargs = dict(flags=EXT + ["buffered"], op_flags=[["readwrite"]], op_dtypes=["float64"], casting="unsafe",
                  buffersize=4)
    ours, theirs = np.full((3, 5), -1, np.int32).T, np.full((3, 5), -1, np.int32).T
    before = sys.getrefcount(ours)
    for _ in range(3):
        with pytest.raises(ValueError, match="^requested failure$"):
            probe.trace([ours], kwargs, ["w"], 6)
    with pytest.raises(ValueError, match="^requested failure$"):
        python_trace([theirs], kwargs, ["w"], 6)
    assert ours.tolist() == theirs.tolist() != np.full((5, 3), -1).tolist()  # the first buffer came back
    assert sys.getrefcount(ours) == before


SWAPPED = ">" if sys.byteorder == "little" else "<"


@pytest.mark.parametrize("dtype,expected", [
    ("f8", "float64"), ("i4", "int32"), ("O", "object"), ("?", "bool"), ("=f8", "float64"),
    (SWAPPED + "f8", None), (SWAPPED + "i4", None),
])
def test_chunks_of_swapped_bytes_match_no_native_type(dtype, expected):
    assert probe.chunk_type(np.ones(3, dtype)) == expected


@pytest.mark.parametrize("case", ["buffered cast written back", "broadcast into an allocated operand",
                                  "objects written through a buffer into float64", "casting rule",
                                  "cast failing in a later buffer", "unknown op flag"])
def test_loops_and_their_errors_hold_no_reference(case):
    import gc
    make, kwargs, modes = LOOPS[case] if case in LOOPS else (*ERRORS[case], "r")
    ops = make()
    flags = kwargs.get("op_flags") or []

    def once():
        try:
            probe.trace(ops, kwargs, list(modes))
        except (TypeError, ValueError):
            pass
        refs = sum(sys.getrefcount(o) for o in ops + flags if o is not None)
        gc.collect()
        return refs, len(gc.get_objects())  # a tuple of ints: untracked by the next collection

    once()
    with refcheck.only_new_objects():
        counts = [once() for _ in range(10)]
    assert counts == counts[:1] * 10
