// dictwatch.h - whether a dict (a module's namespace) may have changed since a unit last read
// what it needed of it.
//
// Owns DictWatch, for caches of names a module binds: where the interpreter has dict watchers
// (3.12 and later) a watcher marks the watches of a modified dict stale; before that, the
// dict's version (changed by every modification, never reissued) is compared. A "may have
// changed" means "read the names again", never a wrong "unchanged".
#pragma once
#include "ref.h"

#include <cstdint>

namespace rt {

template <class Watch>
class Watchers;

class DictWatch {
public:
    DictWatch() = default;
    ~DictWatch();
    DictWatch(const DictWatch &) = delete;
    DictWatch &operator=(const DictWatch &) = delete;

    // True only when `dict` is the dict last recorded and it has not been modified since.
    // False means "read again" (always false when the interpreter gives no way to watch it).
    bool unchanged(PyObject *dict) const noexcept;
    // Records `dict` as just read. Runs no Python code and raises nothing.
    void record(PyObject *dict) noexcept;

private:
    template <class> friend class Watchers;
    PyObject *held() const noexcept { return dict_.get(); }
    void forget() noexcept;

    Ref dict_;  // the dict last recorded (held, so its address is never reused)
#if PY_VERSION_HEX >= 0x030C0000
    bool armed_ = false;  // watched since the last record; a modification clears it
#else
    uint64_t version_ = 0;
#endif
};

// Inline: the stand-ins' records ask at every use.
#if PY_VERSION_HEX < 0x030C0000
inline bool DictWatch::unchanged(PyObject *dict) const noexcept {
    return dict_.get() == dict && reinterpret_cast<PyDictObject *>(dict)->ma_version_tag == version_;
}
#else
inline bool DictWatch::unchanged(PyObject *dict) const noexcept { return armed_ && dict_.get() == dict; }
#endif

}  // namespace rt
