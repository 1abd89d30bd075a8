// scipyrecord.h - what a native stand-in stands for, declared in one place: the functions of
// scipy.sparse its SciPy road calls and the classes whose methods it runs, and through them
// the helpers that road calls through SciPy's modules. A stand-in takes its native road only
// while all of it is SciPy's own; anything put in place of one of them (a wrapper, a patch, a
// mock) is called on SciPy's road instead, as the Python-level code would call it.
//
// Does not own the rules of what is SciPy's own (sparseclasses.h: is_scipy_function,
// is_scipy_builtin, is_scipy_class, is_scipy_method), nor the stand-ins (scipystandins.h).
#pragma once
#include "tensorkit/_tensorkit.h"
#include "runtime/dictwatch.h"
#include "runtime/typewatch.h"
#include "tensorkit/kernels/sparseclasses.h"

#include <deque>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

namespace tk {

class ScipyRecord {
public:
    // `functions`: scipy.sparse's names of the functions the road calls, each SciPy's own
    // function of that name (is_scipy_function) where scipy.sparse and the module defining it
    // bind it; `classes`: scipy.sparse's names of the classes whose methods the road runs (a
    // name this SciPy lacks is left out), each SciPy's own class of that name whose methods
    // (one list for every record) are SciPy's own all along its MRO (is_scipy_method). The
    // helpers (one list for every record: functions, compiled routines and classes that those
    // call or make through their modules) are held wherever the modules of those functions and
    // methods bind them, and so on through the modules of the helpers: each SciPy's own of its
    // name. A name found SciPy's own is held to that very object from then on: another put in
    // its place, or its removal, closes the road until it is back.
    ScipyRecord(std::initializer_list<const char *> functions, std::initializer_list<const char *> classes);
    ScipyRecord(const ScipyRecord &) = delete;
    ScipyRecord &operator=(const ScipyRecord &) = delete;

    // Whether everything recorded is SciPy's own now, on a SciPy whose objects the tests have
    // compared (scipy_verified: on any other, no stand-in runs). The answer is kept while no
    // module namespace read for it (rt::DictWatch) and no recorded class (rt::TypeWatch) has
    // been modified, or, after a namespace was, while every name read still binds what it
    // bound; anything else asks again. Every namespace a name was read from is watched,
    // whatever the answer, so undoing a change is seen wherever it was made. Runs no Python
    // code but a lookup's (a key of a namespace other than a str compares through its __eq__);
    // re-entered from there, it stays sound.
    bool open() {
        if (!scipy_verified()) return false;
        if (state_ != State::Unasked && same()) return state_ == State::Open;
        return ask();
    }

    // A count of the modifications seen to what the record holds (a namespace or class it
    // watches modified, even back to what it was), observed now: equal before and after a
    // check when SciPy stayed as it was through it.
    uint64_t stamp() {
        (void)open();
        return changes_;
    }

private:
    bool same();
    bool ask();
    // dict[key] was `value` (null: absent) when last asked.
    struct Binding {
        rt::Ref dict, key, value;
    };
    struct Watched {
        rt::Ref type;
        rt::TypeWatch watch;
        rt::Ref metaclass;  // the class's own, as asked
    };
    // A metaclass of those classes that Python code can change (ABCMeta), watched once.
    struct WatchedMetaclass {
        rt::Ref type;
        rt::TypeWatch watch;
    };
    struct Namespace {
        rt::Ref dict;
        rt::DictWatch watch;
    };
    std::vector<rt::Ref> functions_, classes_;  // interned names
    std::vector<Binding> read_;
    // The object each name was bound to when first found SciPy's own, by (namespace, name).
    std::map<std::pair<PyObject *, PyObject *>, Binding> own_;
    // For each recorded class, when first found SciPy's own: its MRO and what each method
    // resolves to from each class of it (a super() call's lookup starts there), held.
    struct Resolved {
        rt::Ref mro;
        std::vector<rt::Ref> members;
    };
    std::map<PyObject *, Resolved> own_methods_;
    static Resolved resolved_methods(PyTypeObject *cls, const std::vector<rt::Ref> &methods);
    static bool same_resolution(const Resolved &then, const Resolved &now);
    std::deque<Watched> watched_;  // never moved: each holds a watch
    std::deque<WatchedMetaclass> metaclasses_;  // likewise
    std::deque<Namespace> namespaces_;  // likewise
#if PY_VERSION_HEX < 0x030C0000
    // Each of those namespaces and its version as last recorded, side by side: same() runs at
    // every use of a stand-in, and most often finds them all as they were.
    struct DictStamp {
        PyObject *dict;
        uint64_t version;
    };
    std::vector<DictStamp> stamps_;
#endif
    void stamp_namespaces();
    enum class State { Unasked, Open, Closed } state_ = State::Unasked;
    uint64_t changes_ = 0;
};

// Whether `name` is one of the methods SciPy's roads run on the recorded classes.
bool is_stand_in_method_name(PyObject *name);

// Whether the instance namespace of `o` hides a method SciPy's roads run (one of their names
// that its class binds to anything but a data descriptor), or holds a key other than a str:
// SciPy's road then calls what the instance binds instead of the class's method, so a stand-in
// that reads `o` leaves it to SciPy.
bool shadows_stand_in_methods(PyObject *o);

}  // namespace tk
