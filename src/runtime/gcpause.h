// gcpause.h - pausing the cyclic garbage collector around loops that create many objects.
//
// Every new expression element brings several tracked objects; with the collector on, the
// collections such a loop triggers traverse everything alive (the model's variables too) and
// cost several times the loop itself. Pausing only defers collections: the objects stay
// tracked, and the next collection after the loop sees them. The previous state is restored
// on every exit, and a collector the caller had disabled is never enabled.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace rt {

class GcPause {
    int was_enabled_;

public:
    GcPause() noexcept : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;
};

}  // namespace rt
