// errors.cpp - the caught error and chaining, C-string refusal and the assertion switch.
#include "errors.h"

#include <cstring>

namespace rt {

CaughtError::CaughtError() noexcept {
    PyErr_Fetch(&type_, &value_, &tb_);
    PyErr_NormalizeException(&type_, &value_, &tb_);
    if (tb_ && value_) PyException_SetTraceback(value_, tb_);
}

CaughtError::~CaughtError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(tb_);
}

void CaughtError::restore() noexcept {
    PyErr_Restore(type_, value_, tb_);
    type_ = value_ = tb_ = nullptr;
}

// exc.__context__ = context, first cutting any link back to exc in context's own chain, as
// the interpreter does when it chains, so that the chain never loops.
static void set_context(PyObject *exc, PyObject *context) {
    if (exc == context) return;
    PyObject *o = context, *slow = context;
    for (bool step_slow = false;; step_slow = !step_slow) {
        PyObject *next = PyException_GetContext(o);
        if (!next) break;
        Py_DECREF(next);  // still held through `context`
        if (next == exc) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = next;
        if (step_slow) {
            PyObject *s = PyException_GetContext(slow);
            Py_DECREF(s);
            slow = s;
        }
        if (o == slow) break;  // a loop of its own, not through exc
    }
    PyException_SetContext(exc, Py_NewRef(context));
}

void CaughtError::chain_pending() noexcept {
    if (!value_) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (v) set_context(v, value_);
    PyErr_Restore(t, v, tb);
}

void CaughtError::raise_in_except(Ref raised) {
    if (!PyExceptionInstance_Check(raised.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        chain_pending();
        rt::raise();
    }
    if (value_) set_context(raised.get(), value_);
    PyObject *type = Py_NewRef((PyObject *)Py_TYPE(raised.get()));
    PyErr_Restore(type, raised.release(), nullptr);
    rt::raise();
}

void CaughtError::raise_from(PyObject *exc, PyObject *text_or_value) {
    Ref raised;
    try {
        raised = Ref::borrow(exc)(text_or_value);
    } catch (const PyErr &) {  // the constructor's own error, raised while handling this one
        chain_pending();
        throw;
    }
    if (value_ && PyExceptionInstance_Check(raised.get())) PyException_SetCause(raised.get(), Py_NewRef(value_));
    raise_in_except(std::move(raised));
}

void raise_in_except(PyObject *exc, PyObject *text, CaughtError &caught) {
    caught.raise_in_except(Ref::borrow(exc)(text));
}

void raise_from_pending(PyObject *exc, PyObject *text_or_value) {
    CaughtError caught;
    caught.raise_from(exc, text_or_value);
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
