// errors.h - error helpers shared by the module bodies.
//
// Owns: the pending error taken out of the interpreter and handed back (CaughtError, the one
// place that fetches, normalises and restores it), exception chaining as Python's `except:`
// and `raise ... from` do it, the refusal of C strings with an embedded NUL, assertions that
// run only when Python's own assertions do, and the pending-error save/restore guard.
#pragma once
#include "ref.h"

#include <utility>

namespace rt {

// The pending error, taken out of the interpreter as an `except:` clause takes it
// (normalised, its traceback attached), so the handler can run Python code. Dropped at the
// end of the scope unless handed back or chained to a new error.
class CaughtError {
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;

public:
    CaughtError() noexcept;
    ~CaughtError();
    CaughtError(const CaughtError &) = delete;
    CaughtError &operator=(const CaughtError &) = delete;

    PyObject *value() const noexcept { return value_; }  // NULL when nothing was pending
    // The three as an exit(type, value, traceback) call takes them: None where missing.
    PyObject *type_or_none() const noexcept { return type_ ? type_ : Py_None; }
    PyObject *value_or_none() const noexcept { return value_ ? value_ : Py_None; }
    PyObject *traceback_or_none() const noexcept { return tb_ ? tb_ : Py_None; }

    // Makes it pending again, as it was.
    void restore() noexcept;
    // The error pending now was raised while handling this one: it becomes the new one's
    // __context__ (Python's implicit chaining); this one is dropped.
    void chain_pending() noexcept;
    // `except: raise raised`: this error becomes raised.__context__. The new error is set as
    // it is, so the context holds also when the caller is itself handling an exception
    // (PyErr_SetObject would put that one in its place).
    [[noreturn]] void raise_in_except(Ref raised);
    // `except ... as e: raise exc(text_or_value) from e`: __cause__ and __context__ both e.
    [[noreturn]] void raise_from(PyObject *exc, PyObject *text_or_value);
};

// The free forms of the two raises, as the member bodies spell them.
[[noreturn]] inline void raise_in_except(Ref raised, CaughtError &caught) { caught.raise_in_except(std::move(raised)); }
// `except: raise exc(text)`.
[[noreturn]] void raise_in_except(PyObject *exc, PyObject *text, CaughtError &caught);

// `raise exc(text_or_value) from <the pending error>`, then throws PyErr.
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
    CaughtError held_;

public:
    ErrorGuard() noexcept = default;
    ~ErrorGuard() {
        if (held_.value()) {
            PyErr_Clear();
            held_.restore();
        }
    }
    bool had_error() const noexcept { return held_.value() != nullptr; }
    ErrorGuard(const ErrorGuard &) = delete;
    ErrorGuard &operator=(const ErrorGuard &) = delete;
};

}  // namespace rt
