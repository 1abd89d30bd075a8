// module.h - module initialisation and the package's C-level function tables.
//
// Owns: the multi-phase init guard (one module object per process, one interpreter, the
// version warning, a failed body discarded with an "init quovrapy.<name>" traceback
// entry), export and import of C functions through capsule tables, import of an extension
// type with its instance-size test, and the module namespace as members read it (Globals,
// the QuovraError raiser). Module bodies are plain functions `void body(PyObject *module)`
// that throw rt::PyErr on failure.
#pragma once
#include "errors.h"
#include "ref.h"

#include "capi.h"

#include <cstddef>
#include <cstdint>

#include "function.h"

namespace rt {

using ModuleBody = void (*)(PyObject *module);

struct ModuleInfo {
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    const char *short_name;     // "_tensorkit" (RuntimeError text)
    const char *full_name;      // "quovrapy._tensorkit" (warning, traceback entry)
    ModuleBody body;
    int expect_major, expect_minor;  // interpreter version the module was built for
    PyObject *module;           // the one initialised module object
    int64_t interp_id;          // interpreter that first created it
};

// The Py_mod_create and Py_mod_exec steps of a module; QUOVRAPY_MODULE wires them up.
PyObject *module_create(ModuleInfo &info, PyObject *spec);
int module_exec(ModuleInfo &info, PyObject *module);
// PyInit_<name> body: returns the module definition for multi-phase initialisation.
PyObject *module_init(ModuleInfo &info, void *create_slot, void *exec_slot);

#define QUOVRAPY_MODULE(NAME, BODY)                                                         \
    static ::rt::ModuleInfo NAME##_module_info{                                             \
        {PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr}, \
        {},                                                                                 \
        #NAME,                                                                              \
        "quovrapy." #NAME,                                                                  \
        BODY,                                                                               \
        PY_MAJOR_VERSION,                                                                   \
        PY_MINOR_VERSION,                                                                   \
        nullptr,                                                                            \
        -1};                                                                                \
    static PyObject *NAME##_create(PyObject *spec, PyModuleDef *) {                          \
        return ::rt::module_create(NAME##_module_info, spec);                               \
    }                                                                                       \
    static int NAME##_exec(PyObject *m) { return ::rt::module_exec(NAME##_module_info, m); } \
    PyMODINIT_FUNC PyInit_##NAME(void) {                                                    \
        return ::rt::module_init(NAME##_module_info, (void *)NAME##_create, (void *)NAME##_exec); \
    }

// RuntimeWarning when the running interpreter's major.minor differs from the expected one.
void check_runtime_version(const char *full_name, int major, int minor);

// Adds a frame named `funcname` to the traceback of the pending exception.
void add_traceback(const char *funcname, const char *filename, int lineno);

// ---- C-level function tables
void export_function(PyObject *module, const char *name, void *fp, const char *sig);
void *import_function(const char *module_name, const char *name, const char *sig);
template <class F>
F import_function(const char *module_name, const char *name, const char *sig) {
    return reinterpret_cast<F>(import_function(module_name, name, sig));
}
// The raw handle behind a wrapped pointer, through the helper module's _ptr. _ptr gives
// NULL both for None and on error; only a pending exception tells them apart.
inline void *unwrap(quovrapy_ptr_fn ptr, PyObject *wrapped) {
    void *p = ptr(wrapped);
    if (!p && PyErr_Occurred()) raise();
    return p;
}

// An extension type of `module_name` whose instances must be at least `size` bytes
// (smaller: ValueError; larger: RuntimeWarning). The reference is kept for the process.
PyTypeObject *import_type(const char *module_name, const char *class_name, size_t size);

// ---- module namespace
// Binds `value` under `name` in the module namespace (steals nothing).
void bind(PyObject *module, const char *name, PyObject *value);
// A module-level function made from `def` and bound under its name; `kwdefaults` (borrowed)
// replaces the keyword defaults written in the parameter list.
void bind_function(PyObject *module, FuncDef &def, PyObject *kwdefaults = nullptr);
template <size_t N>
void bind_functions(PyObject *module, FuncDef (&defs)[N]) {
    for (FuncDef &d : defs) bind_function(module, d);
}

// `from module_name import n1, n2, ...`: imports the module, then binds each name in order.
void import_from(PyObject *module, const char *module_name, std::initializer_list<const char *> names);

// Members look names up in their module's namespace when they run, so replacing a name
// in the module is seen by the next call. NameError when the name is gone.
class Globals {
    PyObject *dict_ = nullptr;  // the module's __dict__, borrowed for the process

public:
    void attach(PyObject *module) { dict_ = PyModule_GetDict(module); }
    PyObject *dict() const { return dict_; }
    // The value bound to `name` now, owned: Python code run later (a call, a conversion) may
    // rebind the name and so drop the module's reference. Spelled RT_GLOBAL(globals, "name").
    Ref ref(PyObject *name) const;
};
#define RT_GLOBAL(globals, lit) ((globals).ref(RT_STR(lit)))

// Python's `raise QuovraError(args...)` of a module that imported the package's error class:
// the class is read from the module namespace `g` when the error is raised.
template <class... A>
[[noreturn]] void raise_quovra(const Globals &g, const A &...args) {
    raise_new(RT_GLOBAL(g, "QuovraError"), args...);
}

}  // namespace rt
