// errors.cpp - exception chaining, assertion switch and the lazily imported modules.
#include "errors.h"

namespace rt {

void raise_from_pending(PyObject *exc, PyObject *text_or_value) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    PyObject *nv = PyObject_CallOneArg(exc, text_or_value);
    if (!nv) {
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        raise();
    }
    if (v) {
        Py_INCREF(v);
        PyException_SetCause(nv, v);   // steals
        PyException_SetContext(nv, v); // steals
    }
    PyErr_SetObject(exc, nv);
    Py_DECREF(nv);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    raise();
}

bool assertions_enabled() {
    // sys.flags.optimize is fixed at start-up; read it once.
    static int enabled = -1;
    if (enabled < 0) {
        enabled = 1;
        PyObject *flags = PySys_GetObject("flags");  // borrowed
        if (flags) {
            PyObject *opt = PyObject_GetAttrString(flags, "optimize");
            if (opt) {
                enabled = PyLong_AsLong(opt) == 0;
                Py_DECREF(opt);
            }
            PyErr_Clear();
        }
    }
    return enabled == 1;
}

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
