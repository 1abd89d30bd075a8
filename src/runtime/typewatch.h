// typewatch.h - whether a class may have changed since a unit last compared it in full.
//
// Owns: find_in_mro (a class attribute as lookup finds it, read from the public namespaces),
// called_as_type (what no watch of the class sees: how its metaclass calls it), and TypeWatch,
// the one rule behind the caches that keep something read from a class (a copy of its
// namespace, a descriptor found on it) while the class stays as it was. A class is modified
// through PyType_Modified, which also modifies every subclass, so a modified base is seen on
// the classes below it. Where the interpreter has type watchers (3.12 and later) a watcher
// marks the watches of a modified class stale; before that, the class's version tag and its
// MRO tuple are compared, and on 3.10, which reissues tags, the version of each namespace in
// the MRO too. The MRO and the namespace versions also watch a class the watchers cannot (one
// that has run out of version tags, or with no watcher id left). The full comparison its
// users make whenever `unchanged` says no (then recording the class again) is ClassSnapshot's,
// for the caches of a class's members (WatchedClass joins the two); a cache of one descriptor
// looks it up again instead.
#pragma once
#include "ref.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace rt {

template <class Watch>
class Watchers;

// What the class or the first base in its method resolution order that has `name` holds under
// it (borrowed), as attribute lookup finds it on a class; null when none has it. `name` is an
// exact str, so the search runs no Python code; a failed search counts as not found. With
// `from`, the search starts at that position of the MRO (as a super() call's lookup does).
PyObject *find_in_mro(PyTypeObject *tp, PyObject *name, Py_ssize_t from = 0) noexcept;

// Whether every key of a namespace is an exact str. Only then does a lookup by a str key
// compare no key through __eq__ and run no Python code: a key of another kind, with the hash
// of a name (put into a class's namespace through its mapping's referent, or into a module's),
// could run any code during the lookup.
bool str_keys_only(PyObject *dict) noexcept;
// The same of every namespace of tp's MRO (false when one cannot be read).
bool mro_str_keys_only(PyTypeObject *tp) noexcept;

// Whether a call of the class is type's own (no metaclass __call__, added or swapped in): a
// native stand-in for the class call stands only for that. A change of the metaclass modifies
// the metaclass, not the class, so the class's watch does not see it; ask at every use.
inline bool called_as_type(PyTypeObject *tp) { return Py_TYPE(tp)->tp_call == PyType_Type.tp_call; }

// A class's namespaces as first taken: a copy of its own and of each base's that Python code
// can change, and its MRO. `same` says whether the class still has those bases and every name
// still resolves to the very object it resolved to then, looked up from each class of the MRO
// on (a name bound again in a subclass to what its base binds is no change), the name `ignored`
// aside (a switch the class reads when it runs). Caches the interpreter and the standard library write into a class's
// namespace, changing none of its behaviour, are no change either: copyreg's `__slotnames__`
// (at the first copy or pickle of an instance) and the empty `__annotations__` a read of that
// name creates. A class whose namespaces hold a key other than a str (its lookups could run
// Python code) is never the same. Runs no Python code but for `take`'s copies.
class ClassSnapshot {
public:
    void take(PyTypeObject *tp);  // raises (MemoryError), keeping nothing, when a copy fails
    bool taken() const { return bool(mro_); }
    bool same(PyTypeObject *tp, const char *ignored = nullptr) const noexcept;

private:
    bool same_namespaces(const char *ignored) const noexcept;  // every namespace as it was
    bool same_lookups(const char *ignored) const noexcept;     // or every lookup
    std::vector<std::pair<Ref, Ref>> namespaces_;  // class, copy of its namespace, in MRO order
    Ref mro_;
    bool comparable_ = false;  // every namespace held str keys only when taken
};

class TypeWatch {
public:
    TypeWatch() = default;
    ~TypeWatch();
    TypeWatch(const TypeWatch &) = delete;
    TypeWatch &operator=(const TypeWatch &) = delete;

    // True only when `tp` is the class last recorded and neither it nor a base has been
    // modified since. False means "compare in full": it may have changed (always false when
    // the interpreter gives no way to watch it).
    bool unchanged(PyTypeObject *tp) const noexcept;
    // Records `tp` as just compared in full: a later modification turns unchanged() false.
    // Runs no Python code and raises nothing.
    void record(PyTypeObject *tp) noexcept;

private:
    template <class> friend class Watchers;
    PyObject *held() const noexcept { return type_.get(); }
    void forget() noexcept;
    // Keeps tp's MRO and the version of each changeable namespace in it; false, keeping
    // nothing, when one cannot be read.
    bool take_namespaces(PyTypeObject *tp) noexcept;
    bool same_namespaces() const noexcept;

    Ref type_;  // the class last recorded (held, so its address is never reused)
    // A change made from Python replaces the MRO or changes a namespace in it, and namespace
    // versions (one process-wide counter) are never reissued: two loads per class that Python
    // code can change (immutable ones are left out). Empty when not taken.
    Ref mro_;  // held, so compared by identity; it holds the classes
    std::vector<std::pair<PyDictObject *, uint64_t>> namespaces_;
#if PY_VERSION_HEX >= 0x030C0000
    // Watched since the last record; a modification clears it. The interpreter calls no
    // watcher for a class without a version tag, and a class gets at most about a thousand
    // (3.13): such a class is watched by its namespaces instead.
    bool armed_ = false;
#else
    // The tag alone is not enough on 3.10, which restarts the numbering when the type cache is
    // cleared, so a modified class can get its old tag back: the namespaces are compared too.
    // 3.11 never reissues a tag, and a modification clears the tags of the class's subclasses
    // as well: the tag and the MRO say it all.
    unsigned int tag_ = 0;  // its version tag when recorded (0: none)
#endif
};

// A class a cache of its members was read from: whether it still binds what it bound when its
// snapshot was taken (at `take`, or at the first `unchanged`), compared in full only when the
// watch says it may have changed. A class found changed is compared again at every use, until
// it is as it was.
class WatchedClass {
public:
    void take(PyTypeObject *tp);  // raises (MemoryError) when the copy fails
    bool unchanged(PyTypeObject *tp, const char *ignored = nullptr) {
        return watch_.unchanged(tp) || compare(tp, ignored);
    }

private:
    bool compare(PyTypeObject *tp, const char *ignored);
    ClassSnapshot snapshot_;
    TypeWatch watch_;
};

#if PY_VERSION_HEX < 0x030C0000
// Inline: the fast roads ask at every operator call, the index reads at every element.
inline bool TypeWatch::unchanged(PyTypeObject *tp) const noexcept {
    return type_.get() == reinterpret_cast<PyObject *>(tp) && tag_ != 0 && tp->tp_version_tag == tag_ &&
           PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_mro == mro_.get() &&
           (PY_VERSION_HEX >= 0x030B0000 || namespaces_.empty() || same_namespaces());
}
#endif

}  // namespace rt
