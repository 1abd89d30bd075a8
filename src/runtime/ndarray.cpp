// ndarray.cpp - the array helpers of ndarray.h over NumPy's C API.
//
// One of the two units that call NumPy's C API (with nditer.cpp); its API table is loaded at
// the first call, so importing a module never imports NumPy.
#include "ndarray.h"

#include <numpy/arrayobject.h>

// Lets new_array hand a vector of Py_ssize_t to NumPy as npy_intp dimensions through a pointer
// cast, and lets sizes and strides be read into Py_ssize_t fields unchanged.
static_assert(std::is_same_v<npy_intp, Py_ssize_t>, "dimensions are read as Py_ssize_t");

namespace rt {

// The helpers below that touch the API table call this first; when loading fails, the pending
// exception is thrown as rt::PyErr.
static void load_numpy_api() {
    if (PyArray_ImportNumPyAPI() < 0) raise();
}

static PyArrayObject *arr(PyObject *o) { return reinterpret_cast<PyArrayObject *>(o); }

// Whether NumPy is imported (asked of sys.modules until it is; it stays), its API then loaded.
static bool numpy_loaded() {
    // This flag never goes back to false, so sys.modules is searched only until NumPy has been
    // seen once.
    static bool loaded = false;
    if (!loaded) {
        // PyImport_GetModule gives NULL with no error set when numpy is simply absent from
        // sys.modules; an error is set only when the lookup itself failed, which is why the two
        // cases are split below.
        Ref numpy = Ref::steal_or_null(PyImport_GetModule(RT_STR("numpy")));
        if (!numpy) {
            if (PyErr_Occurred()) raise();
            return false;
        }
        load_numpy_api();
        loaded = true;
    }
    return true;
}

// While NumPy is not imported this gives null, so a caller comparing Py_TYPE(o) against it never
// matches, and no import happens.
PyTypeObject *ndarray_type() { return numpy_loaded() ? &PyArray_Type : nullptr; }

PyTypeObject *float64_type() { return numpy_loaded() ? &PyDoubleArrType_Type : nullptr; }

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
    // The type must be one of NumPy's own numbers rather than a user-defined dtype, and must need
    // no reference counting, which rules out object and structured dtypes holding objects; cells
    // of such an array are raw bytes.
    return !PyTypeNum_ISUSERDEF(d->type_num) && !PyDataType_REFCHK(d);
}

Ref ravel(PyObject *array) {
    load_numpy_api();
    if (!PyArray_Check(array)) raise(PyExc_TypeError, "ravel needs an ndarray");
    // NPY_CORDER flattens row by row, so a 2x3 array gives its cells in the order [0,0], [0,1],
    // [0,2], [1,0], and so on.
    return Ref::steal(PyArray_Ravel(arr(array), NPY_CORDER));
}

bool shape_dims(PyObject *shape, std::vector<Py_ssize_t> &dims) {
    // The tuple is checked before dims is cleared, so this first refusal leaves the caller's
    // vector untouched; a later refusal may leave it partly filled. For example, (2, -1) gives
    // false with dims holding [2].
    if (!PyTuple_CheckExact(shape) || PyTuple_GET_SIZE(shape) > NPY_MAXDIMS) return false;
    dims.clear();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); i++) {
        PyObject *d = PyTuple_GET_ITEM(shape, i);
        if (!PyLong_CheckExact(d)) return false;
        // For an int too large, PyLong_AsSsize_t gives -1 and sets OverflowError, so 2**70 is
        // refused here. A negative int such as -3 comes back as-is with no error, and the
        // PyErr_Clear call below then does nothing.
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
    // The cast only drops const, because NumPy's macros take a non-const pointer; NumPy reads the
    // dimensions and does not write them. A fortran flag of 0 makes the new array C-ordered.
    npy_intp *d = const_cast<npy_intp *>(dims.data());
    int nd = (int)dims.size();
    return Ref::steal(zeroed ? PyArray_ZEROS(nd, d, type_num, 0) : PyArray_EMPTY(nd, d, type_num, 0));
}

Ref empty_array(const std::vector<Py_ssize_t> &dims, int type_num) { return new_array(dims, type_num, false); }
Ref zeros_array(const std::vector<Py_ssize_t> &dims, int type_num) { return new_array(dims, type_num, true); }
// The braces build a one-element dimension vector, so n = 5 gives shape (5,).
Ref empty_array(Py_ssize_t n, int type_num) { return new_array({n}, type_num, false); }

// Neither loads the API table nor checks the type: it relies on the array having come from the
// constructors above, which already loaded it.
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
    // A single dimension of -1 lets NumPy infer the length from the cell count, so a 3x4 array
    // becomes 12 cells.
    PyArray_Dims shape = {&minus_one, 1};
    return Ref::steal(PyArray_Newshape(arr(array), &shape, NPY_CORDER));
}

Ref concatenate(PyObject *arrays) {
    load_numpy_api();
    if (!PyList_CheckExact(arrays) && !PyTuple_CheckExact(arrays)) return Ref();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(arrays);
    // An empty sequence is refused rather than joined, so the caller's Python-level call raises
    // NumPy's own error for it.
    if (n == 0) return Ref();
    bool flat_objects = true;
    npy_intp total = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *a = PySequence_Fast_GET_ITEM(arrays, i);
        if (!PyArray_CheckExact(a)) return Ref();
        // Once one operand is not a one-dimensional object array the flag stays false and total
        // stops counting, but the remaining items are still checked for being exact ndarrays.
        flat_objects &= PyArray_NDIM(arr(a)) == 1 && PyArray_TYPE(arr(a)) == NPY_OBJECT;
        if (flat_objects) total += PyArray_DIM(arr(a), 0);
    }
    if (!flat_objects) return Ref::steal(PyArray_Concatenate(arrays, 0));
    // One-dimensional arrays of objects, the joined variable arrays of the matrix classes: the
    // cells copied (empty ones as they are) into the array NumPy's concatenation makes.
    Ref out = Ref::steal(PyArray_SimpleNew(1, &total, NPY_OBJECT));
    // The output is contiguous, so it is walked by pointer; each source is walked by its own
    // stride, so sliced views are read correctly. With lengths 2 and 3, total is 5 and cells 0 to
    // 4 are filled in order.
    auto *to = reinterpret_cast<PyObject **>(PyArray_BYTES(arr(out.get())));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyArrayObject *a = arr(PySequence_Fast_GET_ITEM(arrays, i));
        const char *from = PyArray_BYTES(a);
        for (npy_intp k = 0, len = PyArray_DIM(a, 0); k < len; k++, from += PyArray_STRIDE(a, 0)) {
            PyObject *o;
            // The cell is read with memcpy because a strided view need not be pointer-aligned.
            // Py_XINCREF also accepts a NULL cell, and the new array owns one reference to each
            // object.
            memcpy(&o, from, sizeof o);
            Py_XINCREF(o);
            *to++ = o;
        }
    }
    return out;
}

bool is_writeable_object_array(PyObject *a) {
    load_numpy_api();
    // These three conditions are the ones under which numpy.require returns its argument unchanged
    // instead of making a converted copy.
    return PyArray_CheckExact(a) && PyArray_TYPE(arr(a)) == NPY_OBJECT && PyArray_ISWRITEABLE(arr(a));
}

Ref first_object(PyObject *array) {
    load_numpy_api();
    if (!PyArray_CheckExact(array) || PyArray_TYPE(arr(array)) != NPY_OBJECT || PyArray_SIZE(arr(array)) == 0)
        raise(PyExc_SystemError, "first_object needs a non-empty array of objects");
    // Reads the cell at the data start, which is the first cell in any layout, and gives a new
    // reference.
    return Ref::steal(PyArray_GETITEM(arr(array), PyArray_BYTES(arr(array))));
}

bool array_holds(PyObject *array, int type_num) {
    load_numpy_api();
    if (!PyArray_Check(array)) raise(PyExc_SystemError, "array_holds needs an ndarray");
    // ISNBO accepts native, '=' and '|' byte orders, so a '>f8' array on a little-endian machine
    // answers false even though it holds doubles.
    return PyArray_TYPE(arr(array)) == type_num && PyArray_ISNBO(PyArray_DESCR(arr(array))->byteorder);
}

ElemType elem_of_descr(PyObject *descr) {
    load_numpy_api();  // the descriptor's layout depends on the NumPy in use
    auto *d = reinterpret_cast<PyArray_Descr *>(descr);
    Py_ssize_t itemsize = PyDataType_ELSIZE(d);
    // Only the legacy built-in type numbers report a kind; other descriptors report '\0'. A
    // descriptor counts as native unless its byte order is explicitly the opposite one.
    bool builtin = d->type_num >= 0 && d->type_num < NPY_NTYPES_LEGACY;
    bool native = d->byteorder != NPY_OPPBYTE;
    return ElemType{d->type_num, builtin ? d->kind : '\0', d->type, d->byteorder, itemsize, builtin, native};
}

bool in_place_cells(PyObject *array, InPlaceCells &out) {
    load_numpy_api();
    if (!PyArray_CheckExact(array) || PyArray_NDIM(arr(array)) != 1) return false;
    PyArrayObject *a = arr(array);
    ElemType elem = elem_of_descr(reinterpret_cast<PyObject *>(PyArray_DESCR(a)));
    // As a buffer export reports it: a contiguous array's stride is its item size (the stride
    // NumPy keeps for fewer than two cells may be any).
    Py_ssize_t stride = PyArray_IS_C_CONTIGUOUS(a) ? elem.itemsize : PyArray_STRIDE(a, 0);
    // The writeable flag is a bit mask, so it is turned into a bool.
    out = InPlaceCells{PyArray_BYTES(a), PyArray_DIM(a, 0), stride, elem, PyArray_ISWRITEABLE(a) != 0};
    return true;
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
    // The base is borrowed from the array, so it is valid only while the array lives.
    return PyArray_BASE(arr(array));
}

Ref full_view(PyObject *array) {
    if (!is_exact_ndarray(array)) raise(PyExc_SystemError, "full_view needs an ndarray");
    // With a null dtype and a null type, the view keeps both the array's dtype and its type.
    return Ref::steal(PyArray_View(arr(array), nullptr, nullptr));
}

int is_integer_dtype(PyObject *d) {
    load_numpy_api();
    if (!PyArray_DescrCheck(d)) return -1;
    // Tested against the scalar type's class hierarchy, as issubdtype is: int8 through uint64
    // answer 1, while bool and float64 answer 0.
    return PyType_IsSubtype(reinterpret_cast<PyArray_Descr *>(d)->typeobj, &PyIntegerArrType_Type) ? 1 : 0;
}

int is_float64_dtype(PyObject *d) {
    load_numpy_api();
    if (!PyArray_DescrCheck(d)) return -1;
    // A new float64 descriptor is made only for the comparison and released right after it.
    PyArray_Descr *f8 = PyArray_DescrFromType(NPY_DOUBLE);
    int same = PyArray_EquivTypes(reinterpret_cast<PyArray_Descr *>(d), f8) ? 1 : 0;
    Py_DECREF(f8);
    return same;
}

}  // namespace rt
