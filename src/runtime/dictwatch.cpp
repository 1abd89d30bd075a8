// dictwatch.cpp - DictWatch through the interpreter's dict watchers, or dict versions (3.10,
// 3.11).
//
// Dict watchers: one watcher id per module (the runtime is linked into each), taken at the
// first record; every watch that holds a dict is listed, and the callback marks those of the
// modified dict stale. A dict stays watched while some watch holds it. Without a watcher id
// (the interpreter has 8) nothing is armed: every question is answered "read again".
#include "dictwatch.h"

#include <algorithm>
#include <new>
#include <vector>

namespace rt {

#if PY_VERSION_HEX >= 0x030C0000

struct DictWatchRegistry {
    static constexpr int kUntried = -2;
    int id = kUntried;                 // -1: none to be had
    std::vector<DictWatch *> holding;  // every watch that holds a dict

    static DictWatchRegistry &get() {
        static DictWatchRegistry *registry = new DictWatchRegistry;  // kept for the process
        return *registry;
    }

    static int on_event(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
        for (DictWatch *w : get().holding)
            if (w->dict_.get() == dict) w->armed_ = false;
        return 0;
    }

    int watcher() {
        if (id == kUntried) {
            id = PyDict_AddWatcher(on_event);
            if (id < 0) PyErr_Clear();
        }
        return id;
    }

    bool held_elsewhere(const DictWatch *w) const {
        return std::any_of(holding.begin(), holding.end(),
                           [&](const DictWatch *o) { return o != w && o->dict_.get() == w->dict_.get(); });
    }
};

bool DictWatch::unchanged(PyObject *dict) const noexcept { return armed_ && dict_.get() == dict; }

void DictWatch::record(PyObject *dict) noexcept {
    DictWatchRegistry &registry = DictWatchRegistry::get();
    armed_ = false;
    if (dict_.get() != dict) {
        forget();
        try {
            registry.holding.push_back(this);
        } catch (const std::bad_alloc &) {
            return;  // left unarmed: always read again
        }
        dict_ = Ref::borrow(dict);
    }
    int id = registry.watcher();
    if (id < 0) return;
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return;
    }
    armed_ = true;
}

void DictWatch::forget() noexcept {
    if (!dict_) return;
    DictWatchRegistry &registry = DictWatchRegistry::get();
    if (registry.id >= 0 && !registry.held_elsewhere(this) && PyDict_Unwatch(registry.id, dict_.get()) < 0)
        PyErr_Clear();
    registry.holding.erase(std::remove(registry.holding.begin(), registry.holding.end(), this), registry.holding.end());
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
