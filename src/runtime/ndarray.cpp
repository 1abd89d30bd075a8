// ndarray.cpp - the array helpers of ndarray.h over NumPy's C API.
//
// One of the two units that call NumPy's C API (with nditer.cpp); its API table is loaded at
// the first call, so importing a module never imports NumPy.
#include "ndarray.h"

#include <numpy/arrayobject.h>

static_assert(std::is_same_v<npy_intp, Py_ssize_t>, "dimensions are read as Py_ssize_t");

namespace rt {

static void load_numpy_api() {
    if (PyArray_ImportNumPyAPI() < 0) raise();
}

static PyArrayObject *arr(PyObject *o) { return reinterpret_cast<PyArrayObject *>(o); }

bool is_ndarray(PyObject *o) {
    load_numpy_api();
    return PyArray_Check(o);
}

bool is_exact_ndarray(PyObject *o) {
    load_numpy_api();
    return PyArray_CheckExact(o);
}

bool is_plain_ndarray(PyObject *o) {
    load_numpy_api();
    if (!PyArray_CheckExact(o)) return false;
    PyArray_Descr *d = PyArray_DESCR(arr(o));
    return !PyTypeNum_ISUSERDEF(d->type_num) && !PyDataType_REFCHK(d);
}

Ref ravel(PyObject *array) {
    load_numpy_api();
    if (!PyArray_Check(array)) raise(PyExc_TypeError, "ravel needs an ndarray");
    return Ref::steal(PyArray_Ravel(arr(array), NPY_CORDER));
}

bool shape_dims(PyObject *shape, std::vector<Py_ssize_t> &dims) {
    if (!PyTuple_CheckExact(shape) || PyTuple_GET_SIZE(shape) > NPY_MAXDIMS) return false;
    dims.clear();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); i++) {
        PyObject *d = PyTuple_GET_ITEM(shape, i);
        if (!PyLong_CheckExact(d)) return false;
        Py_ssize_t v = PyLong_AsSsize_t(d);
        if (v < 0) {
            PyErr_Clear();  // NumPy's own refusal comes from the caller's Python-level call
            return false;
        }
        dims.push_back(v);
    }
    return true;
}

static Ref new_array(const std::vector<Py_ssize_t> &dims, int type_num, bool zeroed) {
    load_numpy_api();
    npy_intp *d = const_cast<npy_intp *>(dims.data());
    int nd = (int)dims.size();
    return Ref::steal(zeroed ? PyArray_ZEROS(nd, d, type_num, 0) : PyArray_EMPTY(nd, d, type_num, 0));
}

Ref empty_array(const std::vector<Py_ssize_t> &dims, int type_num) { return new_array(dims, type_num, false); }
Ref zeros_array(const std::vector<Py_ssize_t> &dims, int type_num) { return new_array(dims, type_num, true); }
Ref empty_array(Py_ssize_t n, int type_num) { return new_array({n}, type_num, false); }

char *array_data(PyObject *array) { return PyArray_BYTES(arr(array)); }

template <>
Ref empty_of<double>(Py_ssize_t n) {
    return empty_array(n, NPY_DOUBLE);
}
template <>
Ref empty_of<int32_t>(Py_ssize_t n) {
    return empty_array(n, NPY_INT32);
}
template <>
Ref empty_of<int64_t>(Py_ssize_t n) {
    return empty_array(n, NPY_INT64);
}

Ref reshape_flat(PyObject *array) {
    if (!is_exact_ndarray(array)) return Ref();
    npy_intp minus_one = -1;
    PyArray_Dims shape = {&minus_one, 1};
    return Ref::steal(PyArray_Newshape(arr(array), &shape, NPY_CORDER));
}

Ref concatenate(PyObject *arrays) {
    load_numpy_api();
    if (!PyList_CheckExact(arrays) && !PyTuple_CheckExact(arrays)) return Ref();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(arrays);
    if (n == 0) return Ref();
    for (Py_ssize_t i = 0; i < n; i++)
        if (!PyArray_CheckExact(PySequence_Fast_GET_ITEM(arrays, i))) return Ref();
    return Ref::steal(PyArray_Concatenate(arrays, 0));
}

bool is_writeable_object_array(PyObject *a) {
    load_numpy_api();
    return PyArray_CheckExact(a) && PyArray_TYPE(arr(a)) == NPY_OBJECT && PyArray_ISWRITEABLE(arr(a));
}

Ref first_object(PyObject *array) {
    load_numpy_api();
    if (!PyArray_CheckExact(array) || PyArray_TYPE(arr(array)) != NPY_OBJECT || PyArray_SIZE(arr(array)) == 0)
        raise(PyExc_SystemError, "first_object needs a non-empty array of objects");
    return Ref::steal(PyArray_GETITEM(arr(array), PyArray_BYTES(arr(array))));
}

bool array_holds(PyObject *array, int type_num) {
    load_numpy_api();
    if (!PyArray_Check(array)) raise(PyExc_SystemError, "array_holds needs an ndarray");
    return PyArray_TYPE(arr(array)) == type_num && PyArray_ISNBO(PyArray_DESCR(arr(array))->byteorder);
}

int array_ndim(PyObject *array) {
    load_numpy_api();
    if (!PyArray_Check(array)) raise(PyExc_SystemError, "array_ndim needs an ndarray");
    return PyArray_NDIM(arr(array));
}

Py_ssize_t array_size(PyObject *array) {
    load_numpy_api();
    if (!PyArray_Check(array)) raise(PyExc_SystemError, "array_size needs an ndarray");
    return PyArray_SIZE(arr(array));
}

PyObject *array_base(PyObject *array) {
    load_numpy_api();
    if (!PyArray_Check(array)) raise(PyExc_SystemError, "array_base needs an ndarray");
    return PyArray_BASE(arr(array));
}

Ref full_view(PyObject *array) {
    if (!is_exact_ndarray(array)) raise(PyExc_SystemError, "full_view needs an ndarray");
    return Ref::steal(PyArray_View(arr(array), nullptr, nullptr));
}

int is_integer_dtype(PyObject *d) {
    load_numpy_api();
    if (!PyArray_DescrCheck(d)) return -1;
    return PyType_IsSubtype(reinterpret_cast<PyArray_Descr *>(d)->typeobj, &PyIntegerArrType_Type) ? 1 : 0;
}

int is_float64_dtype(PyObject *d) {
    load_numpy_api();
    if (!PyArray_DescrCheck(d)) return -1;
    PyArray_Descr *f8 = PyArray_DescrFromType(NPY_DOUBLE);
    int same = PyArray_EquivTypes(reinterpret_cast<PyArray_Descr *>(d), f8) ? 1 : 0;
    Py_DECREF(f8);
    return same;
}

}  // namespace rt
