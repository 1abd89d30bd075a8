// ref.cpp - the out-of-line parts of ref.h: tuple unpacking and the lazily imported modules.
#include "ref.h"

namespace rt {

// Only an exact tuple of exactly n items takes the borrowing fast path; anything else, a
// wrong-size tuple included, is iterated so the error texts get Python's counts.
std::vector<Ref> unpack(PyObject *o, size_t n) {
    std::vector<Ref> out;
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == (Py_ssize_t)n) {
        for (size_t i = 0; i < n; i++) out.push_back(Ref::borrow(PyTuple_GET_ITEM(o, (Py_ssize_t)i)));
        return out;
    }
    Ref it = Ref::steal_or_null(PyObject_GetIter(o));
    if (!it) {
        // Only a TypeError becomes the unpacking message; any other error from PyObject_GetIter
        // propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rt::raise();
        PyErr_Clear();
        rt::raisef(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
    }
    while (out.size() < n) {
        PyObject *item = PyIter_Next(it.get());
        if (!item) {
            if (PyErr_Occurred()) rt::raise();
            rt::raisef(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, out.size());
        }
        out.push_back(Ref::steal(item));
    }
    // One extra item is pulled to detect surplus: for n = 2 and a three-item list, the third
    // raises ValueError.
    PyObject *extra = PyIter_Next(it.get());
    if (extra) {
        Py_DECREF(extra);
        rt::raisef(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    }
    if (PyErr_Occurred()) rt::raise();
    return out;
}

// The slot is set only on success, so a failed import is retried at the next call.
PyObject *lazy_import(PyObject **slot, const char *name) {
    if (!*slot) *slot = check(PyImport_ImportModule(name));
    return *slot;
}

PyObject *numpy() {
    static PyObject *m;
    return lazy_import(&m, "numpy");
}

PyObject *scipy_sparse() {
    static PyObject *m;
    return lazy_import(&m, "scipy.sparse");
}

}  // namespace rt
