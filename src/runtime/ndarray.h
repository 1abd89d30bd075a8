// ndarray.h - NumPy arrays tested, made and joined through NumPy's C API.
//
// Owns: the array type tests, new arrays, the flat view, concatenation, the dtype tests and
// the first cell of an object array, each giving what NumPy's Python-level call gives for the
// operands it accepts. Those are exact ndarrays (a subclass may override any method) and
// exact tuples of ints for shapes; anything else is refused (an empty Ref or false, nothing
// raised) and the caller makes the Python-level call. Does not own element loops (nditer.h).
#pragma once
#include "buffer.h"
#include "ref.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace rt {

// NumPy's types as its C API gives them (numpy.ndarray; numpy.float64, the double scalar, a
// float subclass that holds its value as a float does); null while NumPy is not imported, when
// none of their objects can exist: a type test through them never imports NumPy.
PyTypeObject *ndarray_type();
PyTypeObject *float64_type();
// Whether `o` is an ndarray (its C-level type, subclasses included; nothing Python-level asked).
bool is_ndarray(PyObject *o);
// Whether `o` is exactly an ndarray, no subclass.
bool is_exact_ndarray(PyObject *o);
// Whether `o` is exactly an ndarray (no subclass) of one of NumPy's own element types that
// holds no object references: reading its cells runs no Python code.
bool is_plain_ndarray(PyObject *o);
// The one-dimensional C-order form of an ndarray (numpy.ravel): a view when the layout
// allows one, else a copy.
Ref ravel(PyObject *array);

// The dimensions of an exact tuple of exact non-negative ints; false for anything else.
bool shape_dims(PyObject *shape, std::vector<Py_ssize_t> &dims);
// numpy.empty(dims) / numpy.zeros(dims) of a NumPy type number (NPY_DOUBLE, NPY_INT32, ...).
Ref empty_array(const std::vector<Py_ssize_t> &dims, int type_num);
Ref zeros_array(const std::vector<Py_ssize_t> &dims, int type_num);
Ref empty_array(Py_ssize_t n, int type_num);  // one dimension
// Cell data of an array made above (C-contiguous, aligned, of the type asked for).
char *array_data(PyObject *array);
// The same typed by the C type that names a NumPy type (double, int32_t, int64_t): a new
// one-dimensional array of n cells, one holding `values`, and the cells of one made so.
template <class T>
Ref empty_of(Py_ssize_t n);
template <>
Ref empty_of<double>(Py_ssize_t n);
template <>
Ref empty_of<int32_t>(Py_ssize_t n);
template <>
Ref empty_of<int64_t>(Py_ssize_t n);
template <class T>
T *cells_of(PyObject *array) {
    return reinterpret_cast<T *>(array_data(array));
}
template <class T>
Ref array_of(std::initializer_list<T> values) {
    Ref a = empty_of<T>((Py_ssize_t)values.size());
    std::copy(values.begin(), values.end(), cells_of<T>(a.get()));
    return a;
}

// array.reshape(-1) of an exact ndarray (a view when the layout allows one, as the method).
Ref reshape_flat(PyObject *array);
// numpy.concatenate(arrays) for a list or tuple of exact ndarrays; empty for anything else.
Ref concatenate(PyObject *arrays);
// Whether numpy.require(a, dtype="O", requirements="W") gives `a` itself, as it does for a
// writeable exact ndarray of objects.
bool is_writeable_object_array(PyObject *a);
// arr.flat[0] of a non-empty exact ndarray of objects (None for an empty cell).
Ref first_object(PyObject *array);
// Whether an ndarray's cells are of the NumPy type number given (NPY_DOUBLE, ...) in the
// machine's byte order.
bool array_holds(PyObject *array, int type_num);
// The element type of a NumPy descriptor, by the rule of buffer.h.
ElemType elem_of_descr(PyObject *descr);
// The cells of an exact one-dimensional ndarray, read in place without exporting a buffer (an
// export costs as much as a short kernel), the stride as an export reports it: for a kernel
// that reads or writes them with no Python code running meanwhile, the array held by the
// caller, so that nothing can free, move or resize it. False, nothing raised, for anything else.
struct InPlaceCells {
    char *data = nullptr;
    Py_ssize_t size = 0, stride = 0;
    ElemType elem{};
    bool writeable = false;
};
bool in_place_cells(PyObject *array, InPlaceCells &out);
// The number of dimensions of an ndarray.
int array_ndim(PyObject *array);
// The number of cells of an ndarray.
Py_ssize_t array_size(PyObject *array);
// The array whose memory an ndarray views (its `base`, borrowed; null for one that owns it).
PyObject *array_base(PyObject *array);
// A new view of all of an exact ndarray (array[...]: same cells, `base` the owner).
Ref full_view(PyObject *array);

// numpy.issubdtype(d, numpy.integer) for a dtype object d: 1 or 0, or -1 when d is not one.
int is_integer_dtype(PyObject *d);
// d == numpy.dtype("float64") for a dtype object d: 1 or 0, or -1 when d is not one.
int is_float64_dtype(PyObject *d);

}  // namespace rt
