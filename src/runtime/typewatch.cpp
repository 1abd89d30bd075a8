// typewatch.cpp - TypeWatch through the interpreter's type watchers, or its version tags checked
// against what is never reissued (3.10, 3.11).
//
// Type watchers as watchers.h shares them with DictWatch. The interpreter calls a watcher only
// for a class holding a valid version tag, and clears the tag as it does: one call for a series
// of modifications. So each record watches the class again (which gives it a tag) and is armed
// only when the class then holds one. A class left without a tag (3.13 gives each at most about
// a thousand), or a record without a watcher id (the interpreter has 8), keeps its MRO and
// namespace versions instead, as 3.10 and 3.11 do.
#include "typewatch.h"

#include "watchers.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace rt {

// The namespace's version: every change gives it a new one from one process-wide counter.
// Deprecated from 3.12 (for dict watchers) but kept and still counted through 3.13.
static uint64_t namespace_version(PyDictObject *d) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return d->ma_version_tag;
#pragma GCC diagnostic pop
}

bool TypeWatch::same_namespaces() const noexcept {
    for (const auto &ns : namespaces_)
        if (namespace_version(ns.first) != ns.second) return false;
    return true;
}

bool TypeWatch::take_namespaces(PyTypeObject *tp) noexcept {
    PyObject *mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            namespaces_.clear();
            return false;
        }
        // Built-in static types, immutable, keep their namespace outside tp_dict from 3.12 on.
        if (PyType_HasFeature(reinterpret_cast<PyTypeObject *>(base), Py_TPFLAGS_IMMUTABLETYPE)) continue;
        PyObject *dict = reinterpret_cast<PyTypeObject *>(base)->tp_dict;
        bool kept = dict && PyDict_Check(dict);
        if (kept) {
            auto *d = reinterpret_cast<PyDictObject *>(dict);  // never replaced; its class holds it
            try {
                namespaces_.emplace_back(d, namespace_version(d));
            } catch (const std::bad_alloc &) {
                kept = false;
            }
        }
        if (!kept) {
            namespaces_.clear();
            return false;
        }
    }
    mro_ = Ref::borrow(mro);
    return true;
}

#if PY_VERSION_HEX >= 0x030C0000

// The interpreter calls the watchers of a class only while it holds a version tag (3.13 no
// longer keeps the flag that used to say so; a tag of 0 is none).
static bool has_valid_tag(PyTypeObject *tp) { return tp->tp_version_tag != 0; }

using Registry = Watchers<TypeWatch>;

static int on_modified(PyTypeObject *tp) {
    Registry::get().modified(reinterpret_cast<PyObject *>(tp));
    return 0;
}

static int add_watcher() { return PyType_AddWatcher(on_modified); }

bool TypeWatch::unchanged(PyTypeObject *tp) const noexcept {
    if (type_.get() != reinterpret_cast<PyObject *>(tp)) return false;
    return armed_ || (mro_ && tp->tp_mro == mro_.get() && same_namespaces());
}

void TypeWatch::record(PyTypeObject *tp) noexcept {
    Registry &registry = Registry::get();
    armed_ = false;
    mro_ = Ref();
    namespaces_.clear();
    if (type_.get() != reinterpret_cast<PyObject *>(tp)) {
        forget();
        if (!registry.join(this)) return;  // left unarmed: always compared in full
        type_ = Ref::borrow(reinterpret_cast<PyObject *>(tp));
    }
    int id = registry.id(add_watcher);
    if (id >= 0) {
        if (PyType_Watch(id, type_.get()) < 0)
            PyErr_Clear();
        else
            armed_ = has_valid_tag(tp);
    }
    if (!armed_) (void)take_namespaces(tp);  // when it fails: always compared in full
}

void TypeWatch::forget() noexcept {
    if (!type_) return;
    Registry::get().leave(this, PyType_Unwatch);
    type_ = Ref();
    mro_ = Ref();
    namespaces_.clear();
    armed_ = false;
}

#else

static bool has_valid_tag(PyTypeObject *tp) {
    return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag != 0;
}

void TypeWatch::record(PyTypeObject *tp) noexcept {
    Ref held = Ref::borrow(reinterpret_cast<PyObject *>(tp));  // taken before the old one goes
    forget();
    type_ = std::move(held);
    // A lookup gives the class a version tag when it has none; it runs no Python code.
    static PyObject *name = nullptr;
    if (!name && !(name = PyUnicode_InternFromString("__doc__"))) {
        PyErr_Clear();
        return;
    }
    (void)_PyType_Lookup(tp, name);
    if (has_valid_tag(tp) && take_namespaces(tp)) tag_ = tp->tp_version_tag;  // else always compared in full
}

void TypeWatch::forget() noexcept {
    type_ = Ref();
    mro_ = Ref();
    namespaces_.clear();
    tag_ = 0;
}

#endif

TypeWatch::~TypeWatch() { forget(); }

namespace {

// Names written into a class's namespace as caches (see ClassSnapshot).
constexpr const char *kCacheNames[] = {"__slotnames__", "__annotations__"};

bool is_cache_name(PyObject *key) {
    if (!PyUnicode_Check(key)) return false;
    for (const char *name : kCacheNames)
        if (PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
    return false;
}

// The entries of a namespace that are no such cache (str keys: runs no Python code).
Py_ssize_t entries_but_caches(PyObject *dict) {
    Py_ssize_t n = PyDict_GET_SIZE(dict);
    for (const char *name : kCacheNames)
        if (PyDict_GetItemString(dict, name)) n--;
    return n;
}

}  // namespace

void ClassSnapshot::take(PyTypeObject *tp) {
    std::vector<std::pair<Ref, Ref>> taken;
    Ref mro = Ref::borrow(tp->tp_mro);  // held: an allocation below may run a finaliser that replaces it
    bool comparable = mro && PyTuple_Check(mro.get());
    for (Py_ssize_t i = 0; comparable && i < PyTuple_GET_SIZE(mro.get()); i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_Check((PyObject *)base) || PyType_HasFeature(base, Py_TPFLAGS_IMMUTABLETYPE) || !base->tp_dict)
            continue;
        Ref copy = Ref::steal(PyDict_New());
        // Tested after the allocation, which may run Python code, and copied with none run in
        // between: str keys into a dict of str keys.
        if (!str_keys_only(base->tp_dict)) {
            comparable = false;
            break;
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(base->tp_dict, &pos, &key, &value))
            if (!is_cache_name(key)) rt::check(PyDict_SetItem(copy.get(), key, value));
        taken.emplace_back(Ref::borrow((PyObject *)base), std::move(copy));
    }
    if (!comparable) taken.clear();
    namespaces_ = std::move(taken);
    mro_ = mro ? mro : Ref::borrow(Py_None);
    comparable_ = comparable;
}

bool ClassSnapshot::same(PyTypeObject *tp, const char *ignored) const noexcept {
    PyObject *mro = tp->tp_mro, *then = mro_.get();
    if (!comparable_) return false;
    if (mro != then) {  // the same classes in a new tuple are the same MRO
        if (!mro || !PyTuple_Check(mro) || !PyTuple_Check(then) || PyTuple_GET_SIZE(mro) != PyTuple_GET_SIZE(then))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++)
            if (PyTuple_GET_ITEM(mro, i) != PyTuple_GET_ITEM(then, i)) return false;
    }
    // The copies hold str keys only; the namespaces now must too, or a lookup could run Python code.
    if (!mro_str_keys_only(tp)) return false;
    return same_namespaces(ignored) || same_lookups(ignored);
}

namespace {

bool is_ignored(PyObject *key, const char *ignored) {
    return ignored && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, ignored) == 0;
}

}  // namespace

bool ClassSnapshot::same_namespaces(const char *ignored) const noexcept {
    for (const auto &[cls, copy] : namespaces_) {
        PyObject *now = reinterpret_cast<PyTypeObject *>(cls.get())->tp_dict;
        if (!now || entries_but_caches(now) != PyDict_GET_SIZE(copy.get())) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(copy.get(), &pos, &key, &value)) {
            PyObject *current = PyDict_GetItemWithError(now, key);  // str keys: runs no Python code
            if (!current) {
                PyErr_Clear();
                return false;
            }
            if (current != value && !is_ignored(key, ignored)) return false;
        }
    }
    return true;
}

// Namespaces that differ can still resolve every name alike, from each class of the MRO on
// (which super() calls start from): `C.m = C.m` of an inherited m, the idiom that saves a
// method, replaces it and assigns it back, binds in C the very object a base binds (a built-in
// base's too).
bool ClassSnapshot::same_lookups(const char *ignored) const noexcept {
    PyObject *mro = mro_.get();
    if (!PyTuple_Check(mro)) return false;
    Py_ssize_t size = PyTuple_GET_SIZE(mro);
    // Each class of the MRO with its copy (null: a class Python code cannot change, read as it is).
    std::vector<PyObject *> copies;
    try {
        copies.assign((size_t)size, nullptr);
    } catch (const std::bad_alloc &) {
        return false;  // compared again at the next use
    }
    size_t next = 0;
    for (Py_ssize_t k = 0; k < size && next < namespaces_.size(); k++)
        if (PyTuple_GET_ITEM(mro, k) == namespaces_[next].first.get()) copies[(size_t)k] = namespaces_[next++].second.get();
    if (next != namespaces_.size()) return false;
    auto lookup = [&](Py_ssize_t from, PyObject *key, bool then) -> PyObject * {
        for (Py_ssize_t k = from; k < size; k++) {
            auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, k));
            PyObject *found;
            if (PyObject *copy = copies[(size_t)k]) {
                PyObject *dict = then ? copy : base->tp_dict;
                found = dict ? PyDict_GetItemWithError(dict, key) : nullptr;
            } else {
#if PY_VERSION_HEX >= 0x030C0000
                // Built-in static types keep their namespace outside tp_dict from 3.12 on.
                Ref dict = Ref::steal_or_null(PyType_GetDict(base));
#else
                Ref dict = Ref::borrow(base->tp_dict);
#endif
                found = dict ? PyDict_GetItemWithError(dict.get(), key) : nullptr;  // its class holds it
            }
            if (found) return found;
        }
        PyErr_Clear();
        return nullptr;
    };
    for (Py_ssize_t i = 0; i < size; i++) {
        if (!copies[(size_t)i]) continue;
        PyObject *now = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!now) return false;
        for (PyObject *dict : {copies[(size_t)i], now}) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(dict, &pos, &key, &value))
                if (!PyUnicode_CheckExact(key) || (!is_cache_name(key) && !is_ignored(key, ignored) &&
                                                   lookup(i, key, true) != lookup(i, key, false)))
                    return false;
        }
    }
    return true;
}

void WatchedClass::take(PyTypeObject *tp) {
    watch_.record(tp);  // first: a change made while the copies are taken is seen at the next use
    snapshot_.take(tp);
}

bool WatchedClass::compare(PyTypeObject *tp, const char *ignored) {
    if (!snapshot_.taken()) snapshot_.take(tp);
    if (!snapshot_.same(tp, ignored)) return false;
    watch_.record(tp);
    return true;
}

bool str_keys_only(PyObject *dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

bool mro_str_keys_only(PyTypeObject *tp) noexcept {
    PyObject *mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return false;
#if PY_VERSION_HEX >= 0x030C0000
        // Built-in static types keep their namespace outside tp_dict from 3.12 on.
        Ref dict = Ref::steal_or_null(PyType_GetDict(reinterpret_cast<PyTypeObject *>(base)));
#else
        Ref dict = Ref::borrow(reinterpret_cast<PyTypeObject *>(base)->tp_dict);
#endif
        if (!dict || !PyDict_Check(dict.get()) || !str_keys_only(dict.get())) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

PyObject *find_in_mro(PyTypeObject *tp, PyObject *name, Py_ssize_t from) noexcept {
    PyObject *mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;  // not ready
    for (Py_ssize_t i = from; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
#if PY_VERSION_HEX >= 0x030C0000
        // Built-in static types keep their namespace outside tp_dict from 3.12 on.
        Ref dict = Ref::steal_or_null(PyType_GetDict(reinterpret_cast<PyTypeObject *>(base)));
#else
        Ref dict = Ref::borrow(reinterpret_cast<PyTypeObject *>(base)->tp_dict);
#endif
        if (!dict) continue;
        PyObject *found = PyDict_GetItemWithError(dict.get(), name);  // borrowed: the class holds it
        if (found) return found;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace rt
