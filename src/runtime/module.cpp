// module.cpp - init guard, version check, capsule tables, type import, namespace binding.
#include "module.h"


#include <cstdio>
#include <cstring>
#include <frameobject.h>  // PyFrame_New (not in Python.h from 3.11 on)

namespace rt {

// The C++ runtime sets up a thread's exception state (thread-local storage of a library
// loaded at run time) at that thread's first throw, and the C library aborts the process
// when that allocation fails. One throw while the module loads, on the importing thread,
// takes that cost up front, so a first error under memory exhaustion still reaches Python
// as MemoryError.
[[gnu::noinline]] static void throw_once() { throw PyErr{}; }

static void prime_exception_state() noexcept {
    try {
        throw_once();
    } catch (const PyErr &) {
    }
}

// Py_mod_create: refuses a second interpreter and hands back the already initialised
// module object on a repeated import.
PyObject *module_create(ModuleInfo &g, PyObject *spec) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g.interp_id == -1) {
        g.interp_id = id;
    } else if (id != g.interp_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (g.module) {
        Py_INCREF(g.module);
        return g.module;
    }
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

int module_exec(ModuleInfo &g, PyObject *m) {
    if (g.module) {
        if (g.module == m) return 0;  // already initialised: nothing runs again
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", g.short_name);
        return -1;
    }
    Py_INCREF(m);
    g.module = m;
    prime_exception_state();
    try {
        check_runtime_version(g.full_name, g.expect_major, g.expect_minor);
        g.body(m);
        return 0;
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module initialisation failed");
    }
    // The partly built module is discarded; a later import starts over.
    char buf[256];
    snprintf(buf, sizeof buf, "init %s", g.full_name);
    add_traceback(buf, g.full_name, 1);
    Py_CLEAR(g.module);
    return -1;
}

PyObject *module_init(ModuleInfo &info, void *create_slot, void *exec_slot) {
    if (!info.def.m_slots) {
        info.slots[0] = {Py_mod_create, create_slot};
        info.slots[1] = {Py_mod_exec, exec_slot};
        info.slots[2] = {0, nullptr};
        info.def.m_slots = info.slots;
    }
    return PyModuleDef_Init(&info.def);
}

void check_runtime_version(const char *full_name, int major, int minor) {
    const char *v = Py_GetVersion();  // "3.11.7 (main, ...)"
    int maj = 0, min = 0;
    if (sscanf(v, "%d.%d", &maj, &min) != 2) return;
    if (maj == major && min == minor) return;
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                           "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", major,
                           minor, full_name, "does not match", maj, min));
}

void add_traceback(const char *funcname, const char *filename, int lineno) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // PyFrame_New must not run with an exception set
    PyCodeObject *code = PyCode_NewEmpty(filename, funcname, lineno);
    PyObject *globals = PyDict_New();
    PyFrameObject *frame = (code && globals) ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

void export_function(PyObject *module, const char *name, void *fp, const char *sig) {
    Ref m = Ref::borrow(module);
    PyObject *d = PyObject_GetAttrString(module, QUOVRAPY_CAPI_ATTR);
    Ref table = Ref::steal_or_null(d);
    if (!table) {
        if (!catch_if(PyExc_AttributeError)) raise();
        table = Ref::steal(PyDict_New());
        m.setattr(RT_STR(QUOVRAPY_CAPI_ATTR), table);
    }
    // The signature must outlive the capsule: callers pass string literals.
    Ref cap = Ref::steal(PyCapsule_New(fp, sig, nullptr));
    check(PyDict_SetItemString(table.get(), name, cap.get()));
}

void *import_function(const char *module_name, const char *name, const char *sig) {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    Ref table = module.attr(QUOVRAPY_CAPI_ATTR);  // AttributeError passes
    PyObject *cap = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;  // borrowed
    if (!cap) raisef(PyExc_ImportError, "%.200s does not export expected C function %.200s", module_name, name);
    if (!PyCapsule_IsValid(cap, sig)) {
        const char *got = PyCapsule_CheckExact(cap) ? PyCapsule_GetName(cap) : nullptr;
        raisef(PyExc_TypeError, "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
               module_name, name, sig, got ? got : "(null)");
    }
    return PyCapsule_GetPointer(cap, sig);
}

PyTypeObject *import_type(const char *module_name, const char *class_name, size_t size) {
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    Ref t = module.attr(class_name);  // AttributeError passes
    if (!PyType_Check(t.get())) raisef(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    Py_ssize_t basicsize = ((PyTypeObject *)t.get())->tp_basicsize;
    const char *fmt =
        "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject";
    if ((size_t)basicsize < size) raisef(PyExc_ValueError, fmt, module_name, class_name, (Py_ssize_t)size, basicsize);
    if ((size_t)basicsize > size)
        check(PyErr_WarnFormat(PyExc_RuntimeWarning, 0, fmt, module_name, class_name, (Py_ssize_t)size, basicsize));
    return (PyTypeObject *)t.release();  // kept for the life of the process
}

void bind(PyObject *module, const char *name, PyObject *value) {
    check(PyModule_AddObjectRef(module, name, value));
}

void bind_function(PyObject *module, FuncDef &def, PyObject *kwdefaults) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    Ref f = Ref::steal(make_function(&def, name.get(), nullptr, nullptr, kwdefaults));
    bind(module, def.name, f.get());
}

void import_from(PyObject *module, const char *module_name, std::initializer_list<const char *> names) {
    // The import statement's own path, so errors read as they would in Python.
    Ref fromlist = Ref::steal(PyList_New(0));
    for (const char *n : names) check(PyList_Append(fromlist.get(), from(n).get()));
    Ref globals = Ref::borrow(PyModule_GetDict(module));
    Ref mod = Ref::steal(PyImport_ImportModuleLevel(module_name, globals.get(), nullptr, fromlist.get(), 0));
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.get(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
            PyErr_Clear();
            // The text `from m import n` gives for a missing name.
            Ref text = Ref::steal(PyUnicode_FromFormat("cannot import name '%s' from '%s'", n, module_name));
            Ref modname = from(module_name);
            PyErr_SetImportError(text.get(), modname.get(), nullptr);
            raise();
        }
        Ref value = Ref::steal(v);
        bind(module, n, value.get());
    }
}

Ref Globals::ref(PyObject *name) const {
    PyObject *v = dict_ ? PyDict_GetItemWithError(dict_, name) : nullptr;
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        raise();
    }
    return Ref::borrow(v);
}

}  // namespace rt
