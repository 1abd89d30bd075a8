// typewatch.h - whether a class may have changed since a unit last compared it in full.
//
// Owns: TypeWatch, the one rule behind the caches that keep something read from a class (a
// copy of its namespace, a descriptor found on it) while the class stays as it was. A class
// is modified through PyType_Modified, which also modifies every subclass, so a modified base
// is seen on the classes below it. Where the interpreter has type watchers (3.12 and later)
// a watcher marks the watches of a modified class stale; before that, the class's version
// tag is compared (the rule of the interpreter's own lookup cache). Does not own the full
// comparison: its user makes that whenever `unchanged` says no, then records the class again.
#pragma once
#include "ref.h"

namespace rt {

// What the class or the first base in its method resolution order that has `name` holds under
// it (borrowed), as attribute lookup finds it on a class; null when none has it. `name` is an
// exact str, so the search runs no Python code; a failed search counts as not found.
PyObject *find_in_mro(PyTypeObject *tp, PyObject *name) noexcept;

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
    friend struct TypeWatchRegistry;
    void forget() noexcept;

    Ref type_;          // the class last recorded (held, so its address is never reused)
#if PY_VERSION_HEX >= 0x030C0000
    bool armed_ = false;  // watched since the last record; a modification clears it
#else
    unsigned int tag_ = 0;  // its version tag when recorded (0: none)
#endif
};

}  // namespace rt
