// function.h - the function object that carries every member and module-level function.
//
// Owns: FuncDef (a declarative "def": name, parameter list, C++ body, docstring), the
// Function type (closures included) (vectorcall, method-descriptor binding, __name__, __qualname__, __module__,
// __doc__, __defaults__, __kwdefaults__, __signature__) and argument parsing with
// Python's own TypeError texts. Does not own class creation (classbuild.h).
#pragma once
#include "ref.h"

namespace rt {

constexpr int kMaxParams = 24;
struct Function;

// Parsed arguments handed to a body. v[i] are borrowed, in declaration order: the
// positional-or-keyword parameters, then the keyword-only ones.
struct Args {
    PyObject *const *v;
    PyObject *varargs;  // tuple when the def has *name, else nullptr
    PyObject *varkw;    // dict when the def has **name, else nullptr
    Function *func;
    int count = -1;     // entries of v (the def's parameters); -1 when the caller did not say
    // Debug builds and the sanitizer build (RT_DEBUG_CHECKS) check every access against the
    // function's parameter count.
    PyObject *operator[](int i) const {
#if RT_DEBUG_CHECKS
        if (i < 0 || (count >= 0 && i >= count)) out_of_range(i);
#endif
        return v[i];
    }
    // SystemError naming the function: a body read a parameter its def does not have.
    [[noreturn]] void out_of_range(int i) const;
};
using Impl = PyObject *(*)(const Args &);  // new reference; or NULL / throw rt::PyErr with an error set

// One function, written like a Python `def`. `params` uses Python syntax with literal
// defaults: "self, offset=0, axis1=0, axis2=1", "self, *shape, order='C'", "*, check=True".
// Defaults that are not literals are supplied when the function object is made.
struct FuncDef {
    const char *name;
    const char *params;
    Impl impl;
    const char *doc = nullptr;
    // filled on first use by prepare()
    int npos = -1, nkwonly = 0;
    bool varargs = false, varkw = false;
    PyObject *names[kMaxParams + 2] = {};  // interned; [npos+nkwonly] = *name, next = **name
    PyObject *literal_defaults = nullptr;    // tuple of the positional defaults written in params
    PyObject *literal_kwdefaults = nullptr;  // dict of the keyword-only defaults written in params
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FuncDef *def;
    PyObject *name, *qualname, *module, *doc;
    PyObject *defaults;    // tuple or NULL
    PyObject *kwdefaults;  // dict or NULL
    PyObject *dict;
    PyObject *annotations;
    PyObject *signature;  // assigned __signature__, else built on demand
    PyObject *weakreflist;
    PyObject *closure;    // tuple of the values captured by make_closure, else NULL
};

extern PyTypeObject FunctionType;
int ready_function_type();  // PyType_Ready; once per module exec

// A new function object. `qualname` NULL means the bare name. The defaults written in the
// parameter list are used unless `defaults` / `kwdefaults` (borrowed) are given.
PyObject *make_function(FuncDef *def, PyObject *module_name, const char *qualname = nullptr,
                        PyObject *defaults = nullptr, PyObject *kwdefaults = nullptr);

// A function that carries values captured when it was made, as a nested `def` does: its
// body reads them as `a.func->closure` (a tuple, owned by the function).
PyObject *make_closure(FuncDef *def, PyObject *module_name, const char *qualname, PyObject *closure);

inline bool is_function(PyObject *o) { return Py_TYPE(o) == &FunctionType; }
// Whether `method` (as `self.name` reads it) is a method bound to `self` whose function is one
// of this module's function objects running `impl`: the member as the module defined it.
inline bool is_bound_body(PyObject *method, PyObject *self, Impl impl) {
    if (!PyMethod_Check(method) || PyMethod_GET_SELF(method) != self) return false;
    PyObject *f = PyMethod_GET_FUNCTION(method);
    return is_function(f) && reinterpret_cast<Function *>(f)->def->impl == impl;
}

// Inside a catch block at a C boundary: the exception in flight as a set Python error
// (rt::PyErr keeps the pending one, std::bad_alloc becomes MemoryError); returns NULL.
PyObject *translate_current() noexcept;

}  // namespace rt
