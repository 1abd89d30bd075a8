// errors.cpp - exception chaining, C-string refusal and the assertion switch.
#include "errors.h"

#include <cstring>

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
        // Both setters steal a reference: the fetched one goes to __context__, a new one to
        // __cause__, so nothing of ours is left to release.
        Py_INCREF(v);
        PyException_SetCause(nv, v);
        PyException_SetContext(nv, v);
    }
    PyErr_SetObject(exc, nv);
    Py_DECREF(nv);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    raise();
}

void refuse_embedded_nul(const char *s, Py_ssize_t n, const char *what) {
    if (n > 0 && std::memchr(s, '\0', (size_t)n)) raisef(PyExc_ValueError, "embedded null character in %s", what);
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

}  // namespace rt
