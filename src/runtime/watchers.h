// watchers.h - what TypeWatch and DictWatch share where the interpreter has watchers (3.12 and
// later): one watcher id per module (the runtime is linked into each), taken at the first
// record; every watch that holds an object is listed, and the interpreter's callback marks
// those of the modified object stale. An object stays watched while some watch holds it.
// Included by typewatch.cpp and dictwatch.cpp only.
#pragma once
#include "ref.h"

#include <algorithm>
#include <new>
#include <vector>

namespace rt {

// `Watch` gives held() (the object it watches, or null) and a flag `armed_`, cleared here.
template <class Watch>
class Watchers {
public:
    static Watchers &get() {
        static Watchers *registry = new Watchers;  // kept for the process
        return *registry;
    }

    // The callback's work: every watch of `object` is stale.
    void modified(PyObject *object) noexcept {
        for (Watch *w : holding_)
            if (w->held() == object) w->armed_ = false;
    }
    // The watcher id, asked of `add` once; -1 when none is to be had.
    int id(int (*add)()) noexcept {
        if (id_ == kUntried) {
            id_ = add();
            if (id_ < 0) PyErr_Clear();
        }
        return id_;
    }
    // Lists `w` before it takes an object; false, listing nothing, when memory runs out.
    bool join(Watch *w) noexcept {
        try {
            holding_.push_back(w);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }
    // Takes `w` off the list, its object unwatched (`unwatch(id, object)`) unless another
    // watch holds it too.
    void leave(Watch *w, int (*unwatch)(int, PyObject *)) noexcept {
        bool elsewhere = std::any_of(holding_.begin(), holding_.end(),
                                     [&](const Watch *o) { return o != w && o->held() == w->held(); });
        if (id_ >= 0 && !elsewhere && unwatch(id_, w->held()) < 0) PyErr_Clear();
        holding_.erase(std::remove(holding_.begin(), holding_.end(), w), holding_.end());
    }

private:
    static constexpr int kUntried = -2;
    int id_ = kUntried;
    std::vector<Watch *> holding_;
};

}  // namespace rt
