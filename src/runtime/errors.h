// errors.h - error helpers shared by the module bodies.
//
// Owns: exception chaining ("raise X from the pending error"), the refusal of C strings with
// an embedded NUL, assertions that run only when Python's own assertions do, and the
// pending-error save/restore guard.
#pragma once
#include "ref.h"

namespace rt {

// Sets a new exception whose __cause__ and __context__ are the pending one
// (Python's `raise exc(text) from err`), then throws PyErr.
[[noreturn]] void raise_from_pending(PyObject *exc, PyObject *text_or_value);

// Python's `raise cls(args...)`: builds the exception object by calling the class (so a
// Python-level exception class such as QuovraError runs its own __init__) and raises it.
template <class... A>
[[noreturn]] void raise_new(const Ref &cls, const A &...args) {
    Ref exc = cls(args...);
    if (!PyExceptionInstance_Check(exc.get())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject((PyObject *)Py_TYPE(exc.get()), exc.get());
    raise();
}
template <class... A>
[[noreturn]] void raise_new(PyObject *cls, const A &...args) {
    raise_new(Ref::borrow(cls), args...);
}

// The library takes names and texts as C strings, which end at the first NUL: one with an
// embedded NUL would silently address something else, so it is refused with
// ValueError "embedded null character in <what>".
void refuse_embedded_nul(const char *s, Py_ssize_t n, const char *what);

// True when `assert` statements run (python without -O).
bool assertions_enabled();

// `assert cond`: a bare AssertionError when assertions are enabled and cond is false.
inline void check_assert(bool cond) {
    if (!cond && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        raise();
    }
}

// Keeps the pending error across cleanup code that may call into Python (Python's
// `finally:`). A new error raised by the cleanup is dropped in favour of the first one.
class ErrorGuard {
    PyObject *type_, *value_, *tb_;

public:
    ErrorGuard() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~ErrorGuard() {
        if (type_) {
            PyErr_Clear();
            PyErr_Restore(type_, value_, tb_);
        }
    }
    bool had_error() const noexcept { return type_ != nullptr; }
    ErrorGuard(const ErrorGuard &) = delete;
    ErrorGuard &operator=(const ErrorGuard &) = delete;
};

}  // namespace rt
