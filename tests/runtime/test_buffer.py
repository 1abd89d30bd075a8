"""Buffer views: the element type an export's format names, held against NumPy's own reading of
the same export; typed cells read in place; the export released on every exit."""
import array
import ctypes

import numpy as np
import pytest

import quovrapy._rtprobe as probe

TYPES = ["object", "bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
         "float32", "float64"]

EXPORTS = {
    "float64": np.arange(3.0),
    "float32": np.arange(3, dtype=np.float32),
    "int32 strided": np.arange(6, dtype=np.int32)[::2],
    "uint16": np.arange(3, dtype=np.uint16),
    "bool": np.array([True, False]),
    "object": np.array([1, "x"], dtype=object),
    "float64 byte-swapped": np.arange(3.0).astype(np.dtype(np.float64).newbyteorder()),
    "int32 byte-swapped": np.arange(3, dtype=np.int32).astype(np.dtype(np.int32).newbyteorder()),
    "float16": np.zeros(2, np.float16),
    "complex128": np.zeros(2, np.complex128),
    "record": np.zeros(2, dtype=[("a", "f8"), ("b", "i4")]),
    "array l": array.array("l", [1, 2]),
    "array B": array.array("B", [1, 2]),
    "bytearray": bytearray(b"abc"),
    "ctypes double": (ctypes.c_double * 2)(),                # '<d' on little-endian machines
    "ctypes int32": (ctypes.c_int32 * 2)(),
    "ctypes big-endian double": (ctypes.c_double.__ctype_be__ * 2)(),
    "ctypes little-endian double": (ctypes.c_double.__ctype_le__ * 2)(),
}


@pytest.mark.parametrize("obj", EXPORTS.values(), ids=EXPORTS.keys())
def test_element_type_is_the_one_numpy_reads_from_the_format(obj):
    fmt, kind, itemsize, native, shape, strides, held = probe.buffer_view(obj)
    dt = np.asarray(memoryview(obj)).dtype  # NumPy parses the same format string
    assert fmt == memoryview(obj).format
    assert itemsize == dt.itemsize and shape == memoryview(obj).shape and strides == memoryview(obj).strides
    assert held == [t for t in TYPES if dt == np.dtype(t)]
    if dt.kind in "biufO" and dt.fields is None:
        assert (kind, native) == (dt.kind, dt.isnative)
    else:
        assert kind == ""


@pytest.mark.parametrize("obj, flags", [
    (bytearray(b"ab"), "plain"),              # no format asked: the buffer protocol's "B"
    (np.zeros((2, 3)), "contiguous"),         # no strides asked: C order
    (np.zeros((3, 4))[:, ::2], "strided"),
], ids=["no format", "no strides", "strided"])
def test_layout_without_format_or_strides(obj, flags):
    fmt, kind, itemsize, native, shape, strides, held = probe.buffer_view(obj, flags)
    view = memoryview(obj)
    assert (shape, strides) == (view.shape, view.strides)
    if flags == "plain":
        assert (fmt, held) == ("B", ["uint8"])


@pytest.mark.parametrize("arr", [
    np.arange(10.0)[::3],
    np.arange(10, dtype=np.int32)[::-2],
    np.array([None, 1, "x"], dtype=object),
    np.array([True, False, True])[::2],
    np.arange(5, dtype=np.uint64),
    np.zeros(0),
], ids=["float64 strided", "int32 reversed", "object", "bool strided", "uint64", "empty"])
def test_cells_are_read_in_place(arr):
    assert probe.buffer_cells(arr, arr.dtype.name) == arr.tolist()


@pytest.mark.parametrize("obj, text", [
    (np.zeros((2, 2)), "format 'd' and 2 dimension"),
    (np.zeros(3, np.dtype(np.float64).newbyteorder()), "format '[<>]d'"),
    (np.zeros(3, np.float32), "format 'f'"),
    (bytearray(8), "format 'B'"),
], ids=["two-dimensional", "byte-swapped", "float32", "bytes"])
def test_cells_of_another_type_or_shape_are_refused(obj, text):
    with pytest.raises(TypeError, match=text + r".* read as one-dimensional float64 cells"):
        probe.buffer_cells(obj, "float64")


@pytest.mark.parametrize("type", ["uint8", "float64"], ids=["read", "refused"])
def test_export_is_released_on_every_exit(type):
    data = bytearray(8)
    try:
        probe.buffer_cells(data, type)
    except TypeError:
        pass
    data.extend(b"x")  # BufferError while an export is still held
    assert len(data) == 9


@pytest.mark.parametrize("obj, type, raises", [
    (np.array([[1], "x", None], dtype=object), "object", None),
    (np.zeros((2, 2)), "float64", TypeError),
], ids=["read", "refused"])
def test_buffer_references_stay_flat(refcheck, obj, type, raises):
    refcheck(probe.buffer_cells, obj, type, raises=raises)
