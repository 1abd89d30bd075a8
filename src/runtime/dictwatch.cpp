// dictwatch.cpp - DictWatch through the interpreter's dict watchers, or dict versions (3.10,
// 3.11).
//
// Dict watchers as watchers.h shares them with TypeWatch. Without a watcher id (the
// interpreter has 8) nothing is armed: every question is answered "read again".
#include "dictwatch.h"

#include "watchers.h"

namespace rt {

#if PY_VERSION_HEX >= 0x030C0000

using Registry = Watchers<DictWatch>;

static int on_event(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
    Registry::get().modified(dict);
    return 0;
}

static int add_watcher() { return PyDict_AddWatcher(on_event); }

void DictWatch::record(PyObject *dict) noexcept {
    Registry &registry = Registry::get();
    armed_ = false;
    if (dict_.get() != dict) {
        forget();
        if (!registry.join(this)) return;  // left unarmed: always read again
        dict_ = Ref::borrow(dict);
    }
    int id = registry.id(add_watcher);
    if (id < 0) return;
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return;
    }
    armed_ = true;
}

void DictWatch::forget() noexcept {
    if (!dict_) return;
    Registry::get().leave(this, PyDict_Unwatch);
    dict_ = Ref();
    armed_ = false;
}

#else

void DictWatch::record(PyObject *dict) noexcept {
    dict_ = Ref::borrow(dict);
    version_ = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

void DictWatch::forget() noexcept {
    dict_ = Ref();
    version_ = 0;
}

#endif

DictWatch::~DictWatch() { forget(); }

}  // namespace rt
