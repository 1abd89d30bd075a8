// scipyrecord.cpp - the one check every native stand-in passes before its native road.
#include "tensorkit/kernels/scipyrecord.h"

#include "tensorkit/kernels/sparseclasses.h"

#include <algorithm>
#include <memory>
#include <iterator>

namespace tk {

namespace {

// The methods SciPy's roads run on the recorded classes, the union over the SciPy versions
// supported (each road traced): construction and its checks, the conversions between
// formats, the copies, and the properties read on the way; also how instances are made and
// their attributes set and read, which SciPy's road runs on objects a stand-in never makes.
// Listed once for every record: a method a road does not run only closes that road while it
// is not SciPy's own.
constexpr const char *kStandInMethods[] = {
    "__new__", "__setattr__", "__getattribute__", "__delattr__", "__init__", "__getattr__", "__len__",
    "check_format", "_check", "prune", "sum_duplicates", "_get_index_dtype", "_getnnz", "getnnz", "_set_self",
    "_swap", "_shape_as_2d", "get_shape", "shape", "nnz", "format", "ndim", "dtype", "_get_dtype",
    "has_canonical_format", "has_sorted_indices", "_coo_container", "_csr_container", "_csc_container", "asformat",
    "_with_data", "copy", "tocsr", "tocoo", "tocsc", "toarray", "_process_toarray_args", "_coo_to_compressed",
    "row", "col", "blocksize", "_get_blocksize", "sort_indices",
};

// What those functions and methods call or make through their modules (a module binds them by
// name, or a function-level import or a module attribute reads them where they are defined),
// the union over the SciPy versions supported, each road traced: hstack's and eye's helpers,
// what constructors, checks and conversions call, the compiled routines of sparsetools they
// call, and the classes they make. Listed once, as the methods are.
constexpr const char *kStandInHelpers[] = {
    "bmat", "_block", "_compressed_sparse_stack", "_stack_along_minor_axis", "_eye", "diags", "diags_array",
    "spdiags", "check_shape", "get_index_dtype", "getdata", "getdtype", "to_native", "upcast", "isshape",
    "isintlike", "isscalarlike", "isdense", "issparse", "isspmatrix", "isspmatrix_coo", "isspmatrix_csr",
    "isspmatrix_csc", "isspmatrix_bsr", "isspmatrix_dia", "_prune_array",
    "coo_tocsr", "coo_todense", "csr_tocsc", "csc_tocsr", "dia_tocsr", "csr_hstack", "expandptr",
    "csr_has_canonical_format", "csr_has_sorted_indices", "csr_sort_indices", "csr_sum_duplicates",
    "csr_matrix", "csr_array", "csc_matrix", "csc_array", "coo_matrix", "coo_array", "bsr_matrix", "bsr_array",
    "dia_matrix", "dia_array",
};

std::vector<rt::Ref> interned_names(std::initializer_list<const char *> texts) {
    std::vector<rt::Ref> names;
    for (const char *t : texts) names.push_back(rt::Ref::steal(rt::intern(t)));
    return names;
}

// A list of names kept for the process, interned once.
std::vector<rt::Ref> *kept_names(const char *const *texts, size_t n) {
    auto *made = new std::vector<rt::Ref>;
    for (size_t k = 0; k < n; k++) made->push_back(rt::Ref::steal(rt::intern(texts[k])));
    return made;
}

const std::vector<rt::Ref> &stand_in_methods() {
    static const std::vector<rt::Ref> *names = kept_names(kStandInMethods, std::size(kStandInMethods));
    return *names;
}

const std::vector<rt::Ref> &stand_in_helpers() {
    static const std::vector<rt::Ref> *names = kept_names(kStandInHelpers, std::size(kStandInHelpers));
    return *names;
}

// dict[key], borrowed, or null; `failed` when the lookup raised (a key's __eq__ can).
PyObject *lookup(PyObject *dict, PyObject *key, bool *failed = nullptr) {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) {
        PyErr_Clear();
        if (failed) *failed = true;
    }
    return v;
}

const char *utf8(const rt::Ref &name) {
    const char *text = PyUnicode_AsUTF8(name.get());
    if (!text) rt::raise();
    return text;
}

// Whether a function of SciPy's is one of scipy.sparse's modules' (a function of the same name
// elsewhere in SciPy, linear algebra's block_diag, is another).
bool in_scipy_sparse(PyObject *f) {
    PyObject *module = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(f), RT_STR("__name__"));
    if (!module || !PyUnicode_Check(module)) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Tailmatch(module, RT_STR("scipy.sparse"), 0, 12, -1) == 1;
}

// Whether a metaclass is one SciPy gives its classes: type, or abc.ABCMeta (SciPy 1.16 on).
bool scipys_metaclass(PyTypeObject *meta) {
    if (meta == &PyType_Type) return true;
    static PyObject *abc_meta = [] {
        rt::Ref abc = rt::Ref::steal(PyImport_ImportModule("abc"));
        return abc.attr("ABCMeta").release();  // kept for the process
    }();
    return reinterpret_cast<PyObject *>(meta) == abc_meta;
}

}  // namespace

// What each of `methods` resolves to on cls from each class of its MRO on (null: nothing);
// an empty `mro` where a namespace holds a key other than a str (a lookup could run Python code).
ScipyRecord::Resolved ScipyRecord::resolved_methods(PyTypeObject *cls, const std::vector<rt::Ref> &methods) {
    ScipyRecord::Resolved r;
    if (!rt::mro_str_keys_only(cls)) return r;
    r.mro = rt::Ref::borrow(cls->tp_mro);
    Py_ssize_t n = PyTuple_GET_SIZE(r.mro.get());
    r.members.reserve(methods.size() * (size_t)n);
    for (const rt::Ref &method : methods)
        for (Py_ssize_t i = 0; i < n; i++) r.members.push_back(rt::Ref::borrow(rt::find_in_mro(cls, method.get(), i)));
    return r;
}

bool ScipyRecord::same_resolution(const Resolved &then, const Resolved &now) {
    if (!now.mro || then.members.size() != now.members.size()) return false;
    PyObject *a = then.mro.get(), *b = now.mro.get();
    if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); i++)
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i)) return false;
    for (size_t k = 0; k < then.members.size(); k++)
        if (then.members[k].get() != now.members[k].get()) return false;
    return true;
}

namespace {

// Whether `v`, bound under `name` where a helper is looked for, is SciPy's own of its kind.
bool scipys_own_helper(PyObject *v, const rt::Ref &name) {
    if (PyFunction_Check(v)) return is_scipy_function(v, utf8(name));
    return is_scipy_builtin(v, name.get()) || is_scipy_class(v, name.get());
}

// The namespace where a SciPy helper is defined: a function's globals, a compiled function's
// module; null for anything else.
PyObject *home_of(PyObject *v) {
    if (PyFunction_Check(v)) return PyFunction_GET_GLOBALS(v);
    if (PyCFunction_Check(v) && PyCFunction_GET_SELF(v) && PyModule_Check(PyCFunction_GET_SELF(v)))
        return PyModule_GetDict(PyCFunction_GET_SELF(v));
    return nullptr;
}

}  // namespace

uint64_t record_stamp(ScipyRecord &record) { return record.stamp(); }

namespace {

// The names by their place in the list, with a filter of their hashes that other names mostly
// miss: an operand's namespace is checked at every read, and few of its names are methods.
struct MethodNames {
    PyObject *places = nullptr;  // {name: its place}
    uint64_t filter[4] = {};
    static unsigned bit(Py_hash_t h, int k) { return (unsigned)(((size_t)h >> (8 * k)) & 255u); }
    bool may_hold(Py_hash_t h) const {
        for (int k = 0; k < 2; k++)
            if (!(filter[bit(h, k) / 64] >> (bit(h, k) % 64) & 1u)) return false;
        return true;
    }
};
static_assert(std::size(kStandInMethods) <= 64, "a namespace's methods are summarised in 64 bits");

const MethodNames &stand_in_method_names() {
    static const MethodNames *names = [] {
        rt::Ref places = rt::Ref::steal(PyDict_New());
        auto made = std::make_unique<MethodNames>();
        const std::vector<rt::Ref> &methods = stand_in_methods();
        for (size_t i = 0; i < methods.size(); i++) {
            rt::check(PyDict_SetItem(places.get(), methods[i].get(), rt::from_ssize((Py_ssize_t)i).get()));
            Py_hash_t h = PyObject_Hash(methods[i].get());  // an exact str's: no Python code
            for (int k = 0; k < 2; k++) made->filter[MethodNames::bit(h, k) / 64] |= uint64_t(1) << (MethodNames::bit(h, k) % 64);
        }
        made->places = places.release();
        return made.release();  // kept for the process
    }();
    return *names;
}

// The place of `name` among the methods, or -1 (also for anything but an exact str, whose hash
// and comparison could run Python code).
Py_ssize_t method_place(PyObject *name) {
    if (!PyUnicode_CheckExact(name)) return -1;
    const MethodNames &methods = stand_in_method_names();
    Py_hash_t h = reinterpret_cast<PyASCIIObject *>(name)->hash;  // cached once computed
    if (h == -1) h = PyObject_Hash(name);
    if (h != -1 && !methods.may_hold(h)) return -1;
    PyObject *place = PyDict_GetItemWithError(methods.places, name);
    if (!place) {
        PyErr_Clear();
        return -1;
    }
    return PyLong_AsSsize_t(place);
}

// What an instance namespace holds of those methods' names (a bit per place), and whether it
// holds a key other than an exact str.
struct HeldNames {
    uint64_t methods = 0;
    bool other_keys = false;
};

HeldNames held_names(PyObject *dict) {
    HeldNames held;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            held.other_keys = true;
            break;
        }
        Py_ssize_t place = method_place(key);
        if (place >= 0) held.methods |= uint64_t(1) << place;
    }
    return held;
}

#if PY_VERSION_HEX < 0x030C0000
// The namespaces summarised lately, by identity and version: before 3.12 a dict's version changes
// with every change to it and is never given to another dict, so an equal pair holds the same
// names. (From 3.12 on the version is deprecated, and each check reads the namespace.)
struct Summary {
    PyObject *dict = nullptr;  // compared, never read
    uint64_t version = 0;
    HeldNames held;
};
Summary recent_summaries[32];

HeldNames summarised(PyObject *dict) {
    uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    auto at = (uintptr_t)dict;
    Summary &s = recent_summaries[((at >> 4) ^ (at >> 9) ^ (at >> 14)) % std::size(recent_summaries)];
    if (s.dict == dict && s.version == version) return s.held;
    s = {dict, version, held_names(dict)};
    return s.held;
}
#else
HeldNames summarised(PyObject *dict) { return held_names(dict); }
#endif

}  // namespace

bool is_stand_in_method_name(PyObject *name) { return method_place(name) >= 0; }

bool shadows_stand_in_methods(PyObject *o) {
    rt::Ref dict = rt::Ref::steal_or_null(PyObject_GenericGetDict(o, nullptr));
    if (!dict) {
        PyErr_Clear();
        return false;  // no instance namespace: nothing in it
    }
    if (!PyDict_Check(dict.get())) return true;
    HeldNames held = summarised(dict.get());
    if (held.other_keys) return true;
    const std::vector<rt::Ref> &methods = stand_in_methods();
    for (uint64_t bits = held.methods; bits; bits &= bits - 1) {
        size_t i = (size_t)__builtin_ctzll(bits);  // the lowest place left
        // Only what the class binds and no data descriptor (a method) is hidden: an instance
        // attribute of such a name that the class lacks is SciPy's own (COO's flags). The
        // interpreter's own lookup, through its cache (it may run a class namespace's key's
        // __eq__: the names are held for the process, and the summary is a copy).
        PyObject *in_class = _PyType_Lookup(Py_TYPE(o), methods[i].get());
        if (in_class && !Py_TYPE(in_class)->tp_descr_set) return true;
    }
    return false;
}

ScipyRecord::ScipyRecord(std::initializer_list<const char *> functions, std::initializer_list<const char *> classes)
    : functions_(interned_names(functions)), classes_(interned_names(classes)) {}

void ScipyRecord::stamp_namespaces() {
#if PY_VERSION_HEX < 0x030C0000
    stamps_.clear();
    for (const Namespace &n : namespaces_)
        stamps_.push_back({n.dict.get(), reinterpret_cast<PyDictObject *>(n.dict.get())->ma_version_tag});
#endif
}

bool ScipyRecord::same() {
    for (const Watched &w : watched_) {
        auto *cls = reinterpret_cast<PyTypeObject *>(w.type.get());
        if (!w.watch.unchanged(cls) || (PyObject *)Py_TYPE(cls) != w.metaclass.get()) return false;
    }
    for (const WatchedMetaclass &m : metaclasses_)
        if (!m.watch.unchanged(reinterpret_cast<PyTypeObject *>(m.type.get()))) return false;
    bool quiet = true;
#if PY_VERSION_HEX < 0x030C0000
    for (const DictStamp &s : stamps_)
        if (reinterpret_cast<PyDictObject *>(s.dict)->ma_version_tag != s.version) {
            quiet = false;
            break;
        }
#else
    for (const Namespace &n : namespaces_) quiet = quiet && n.watch.unchanged(n.dict.get());
#endif
    if (quiet) return true;
    changes_++;
    // A namespace changed (another of its names, maybe): only the names read count. Compared
    // from a copy, held: a lookup may run a key's __eq__, which may ask this record again. A
    // namespace that now holds a key other than a str is asked about again (and closes the road).
    for (Namespace &n : namespaces_) n.watch.record(n.dict.get());
    stamp_namespaces();
    for (const Namespace &n : namespaces_)
        if (!rt::str_keys_only(n.dict.get())) return false;
    std::vector<Binding> read = read_;
    for (const Binding &b : read) {
        bool failed = false;
        if (lookup(b.dict.get(), b.key.get(), &failed) != b.value.get() || failed) return false;
    }
    return true;
}

bool ScipyRecord::ask() {
    changes_++;
    const std::vector<rt::Ref> &methods = stand_in_methods(), &helpers = stand_in_helpers();
    rt::Ref sparse = sp();
    PyObject *names = PyModule_GetDict(sparse.get());
    if (!names) rt::raise();
    std::vector<Binding> read;
    std::deque<Namespace> namespaces;
    // Each namespace is watched before its names are read, as the classes are below. Those of
    // SciPy's modules reached through a function or a method are then searched for helpers.
    std::vector<rt::Ref> unsearched;
    auto watch_namespace = [&](PyObject *dict, bool search) {
        for (const Namespace &n : namespaces)
            if (n.dict.get() == dict) return;
        namespaces.emplace_back();
        namespaces.back().dict = rt::Ref::borrow(dict);
        namespaces.back().watch.record(dict);
        if (search) unsearched.push_back(rt::Ref::borrow(dict));
    };
    auto search_home_of = [&](PyObject *v) {
        PyObject *home = v ? home_of(v) : nullptr;
        if (home && is_scipy_namespace(home)) watch_namespace(home, true);
    };
    watch_namespace(names, false);
    bool own = true;
    // dict[key], held (in `read`) for as long as the caller uses it; a lookup that raises
    // (SciPy's road would raise there too) closes the road.
    auto bind = [&](PyObject *dict, const rt::Ref &key) {
        bool failed = false;
        PyObject *v = lookup(dict, key.get(), &failed);
        if (failed) own = false;
        read.push_back({rt::Ref::borrow(dict), key, rt::Ref::borrow(v)});
        return v;
    };
    // Whether `v`, read from dict[key], is SciPy's own there: the very object first found there
    // as SciPy's own (an absent name where one was found included), or by `rule` the first time.
    auto held_to = [&](PyObject *dict, const rt::Ref &key, PyObject *v, bool rule) {
        auto first = own_.find({dict, key.get()});
        if (first != own_.end()) return v == first->second.value.get();
        if (v && rule) own_.emplace(std::make_pair(dict, key.get()), Binding{rt::Ref::borrow(dict), key, rt::Ref::borrow(v)});
        return rule;
    };
    // The classes are watched before anything of them is read: a change made while they are
    // read (by a finaliser an allocation runs) is seen at the next use.
    std::deque<Watched> watched;
    std::deque<WatchedMetaclass> metaclasses;
    for (const rt::Ref &name : classes_) {
        PyObject *cls = bind(names, name);
        if (!cls) continue;  // not in this SciPy
        if (!held_to(names, name, cls, is_scipy_class(cls, name.get()))) {
            own = false;
            continue;
        }
        auto *type = reinterpret_cast<PyTypeObject *>(cls);
        watched.emplace_back();
        watched.back().type = rt::Ref::borrow(cls);
        watched.back().watch.record(type);
        // Calling the class and reading its attributes go through its metaclass: SciPy's own
        // (type, or ABCMeta from 1.16 on), with no __call__ of its own, as it was.
        PyTypeObject *meta = Py_TYPE(type);
        watched.back().metaclass = rt::Ref::borrow(reinterpret_cast<PyObject *>(meta));
        bool seen = std::any_of(metaclasses.begin(), metaclasses.end(),
                                [&](const WatchedMetaclass &m) { return m.type.get() == (PyObject *)meta; });
        if (!PyType_HasFeature(meta, Py_TPFLAGS_IMMUTABLETYPE) && !seen) {
            metaclasses.emplace_back();
            metaclasses.back().type = rt::Ref::borrow((PyObject *)meta);
            metaclasses.back().watch.record(meta);
        }
        if (!scipys_metaclass(meta) || !rt::called_as_type(type)) own = false;
    }
    for (const Watched &w : watched) {
        auto *cls = reinterpret_cast<PyTypeObject *>(w.type.get());
        bool methods_own = true;
        for (const rt::Ref &method : methods) {
            if (!is_scipy_method(cls, method.get())) methods_own = false;
            for (const rt::Ref &f : mro_member_functions(cls, method.get())) search_home_of(f.get());
        }
        // Held to what its methods resolved to when first found SciPy's own: a method of SciPy's
        // put in place of another (a base's in a subclass that had its own) is not.
        Resolved now = resolved_methods(cls, methods);
        auto first = own_methods_.find(w.type.get());
        if (first != own_methods_.end()) methods_own = methods_own && same_resolution(first->second, now);
        else if (methods_own && now.mro) own_methods_.emplace(w.type.get(), std::move(now));
        own = own && methods_own;
    }
    for (const rt::Ref &name : functions_) {
        PyObject *f = bind(names, name);
        if (!held_to(names, name, f, f && is_scipy_function(f, utf8(name)) && in_scipy_sparse(f))) own = false;
        // The module defining it is read too, where it binds its own functions: a patch there
        // (and its undo) is seen as well as one in scipy.sparse.
        if (f && PyFunction_Check(f) && is_scipy_namespace(PyFunction_GET_GLOBALS(f))) {
            PyObject *home = PyFunction_GET_GLOBALS(f);
            search_home_of(f);
            PyObject *there = bind(home, name);
            if (!held_to(home, name, there, there && is_scipy_function(there, utf8(name)) && in_scipy_sparse(there)))
                own = false;
        }
    }
    while (!unsearched.empty()) {
        rt::Ref dict = std::move(unsearched.back());
        unsearched.pop_back();
        for (const rt::Ref &helper : helpers) {
            // Read where the module binds it, or where it was bound before (its removal too).
            bool seen = own_.count({dict.get(), helper.get()}) > 0;
            bool failed = false;
            if (!lookup(dict.get(), helper.get(), &failed) && !seen && !failed) continue;
            PyObject *h = bind(dict.get(), helper);  // holds it
            if (!held_to(dict.get(), helper, h, h && scipys_own_helper(h, helper))) {
                own = false;
                continue;
            }
            search_home_of(h);  // where it is defined: a function-level import reads it there
        }
    }
    // Lookups in a namespace holding a key other than a str could run its __eq__ at any time.
    for (const Namespace &n : namespaces)
        if (!rt::str_keys_only(n.dict.get())) own = false;
    read_ = std::move(read);
    watched_ = std::move(watched);
    metaclasses_ = std::move(metaclasses);
    namespaces_ = std::move(namespaces);
    stamp_namespaces();
    State was = state_;
    state_ = own ? State::Open : State::Closed;
    if (was != State::Unasked && was != state_) note_scipy_state_change();
    return own;
}

}  // namespace tk
