// scipyrecord.cpp - the one check every native stand-in passes before its native road.
#include "tensorkit/kernels/scipyrecord.h"

#include "tensorkit/kernels/sparseclasses.h"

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

// The functions those functions and methods call through their modules (a module binds them
// by name, or a function-level import reads them from the module defining them), the union
// over the SciPy versions supported, each road traced: hstack's and eye's helpers, and what
// constructors, checks and conversions call. Listed once, as the methods are.
constexpr const char *kStandInHelpers[] = {
    "bmat", "_block", "_compressed_sparse_stack", "_stack_along_minor_axis", "_eye", "diags", "diags_array",
    "spdiags", "check_shape", "get_index_dtype", "getdata", "getdtype", "to_native", "upcast", "isshape",
    "isintlike", "isscalarlike", "isdense", "issparse", "isspmatrix", "isspmatrix_coo", "isspmatrix_csr",
    "isspmatrix_csc", "isspmatrix_bsr", "isspmatrix_dia", "_prune_array",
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

// dict[key], borrowed, or null (str keys: runs no Python code).
PyObject *lookup(PyObject *dict, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v) PyErr_Clear();
    return v;
}

const char *utf8(const rt::Ref &name) {
    const char *text = PyUnicode_AsUTF8(name.get());
    if (!text) rt::raise();
    return text;
}

}  // namespace

ScipyRecord::ScipyRecord(std::initializer_list<const char *> functions, std::initializer_list<const char *> classes)
    : functions_(interned_names(functions)), classes_(interned_names(classes)) {}

bool ScipyRecord::same() {
    for (const Watched &w : watched_)
        if (!w.watch.unchanged(reinterpret_cast<PyTypeObject *>(w.type.get()))) return false;
    bool quiet = true;
    for (const Namespace &n : namespaces_) quiet = quiet && n.watch.unchanged(n.dict.get());
    if (quiet) return true;
    // A namespace changed (another of its names, maybe): only the names read count.
    for (Namespace &n : namespaces_) n.watch.record(n.dict.get());
    for (const Binding &b : read_)
        if (lookup(b.dict.get(), b.key.get()) != b.value.get()) return false;
    return true;
}

bool ScipyRecord::ask() {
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
    auto search_module_of = [&](PyObject *f) {
        if (f && PyFunction_Check(f) && is_scipy_namespace(PyFunction_GET_GLOBALS(f)))
            watch_namespace(PyFunction_GET_GLOBALS(f), true);
    };
    watch_namespace(names, false);
    // Holds what it read (in `read`) for as long as the caller uses it.
    auto bind = [&](PyObject *dict, const rt::Ref &key) {
        PyObject *v = lookup(dict, key.get());
        read.push_back({rt::Ref::borrow(dict), key, rt::Ref::borrow(v)});
        return v;
    };
    bool own = true;
    // The classes are watched before anything of them is read: a change made while they are
    // read (by a finaliser an allocation runs) is seen at the next use.
    std::deque<Watched> watched;
    for (const rt::Ref &name : classes_) {
        PyObject *cls = bind(names, name);
        if (!cls) continue;  // not in this SciPy
        if (!PyType_Check(cls)) {
            own = false;
            continue;
        }
        watched.emplace_back();
        watched.back().type = rt::Ref::borrow(cls);
        watched.back().watch.record(reinterpret_cast<PyTypeObject *>(cls));
    }
    for (const Watched &w : watched) {
        auto *cls = reinterpret_cast<PyTypeObject *>(w.type.get());
        for (const rt::Ref &method : methods) {
            if (!is_scipy_method(cls, method.get())) own = false;
            for (const rt::Ref &f : mro_member_functions(cls, method.get())) search_module_of(f.get());
        }
    }
    for (const rt::Ref &name : functions_) {
        PyObject *f = bind(names, name);
        if (!f || !is_scipy_function(f, utf8(name))) own = false;
        // The module defining it is read too, where it binds its own functions: a patch there
        // (and its undo) is seen as well as one in scipy.sparse.
        if (f && PyFunction_Check(f) && is_scipy_namespace(PyFunction_GET_GLOBALS(f))) {
            search_module_of(f);
            bind(PyFunction_GET_GLOBALS(f), name);
        }
    }
    while (!unsearched.empty()) {
        rt::Ref dict = std::move(unsearched.back());
        unsearched.pop_back();
        for (const rt::Ref &helper : helpers) {
            PyObject *h = lookup(dict.get(), helper.get());
            if (!h) continue;  // none of the module's code reads it from there
            bind(dict.get(), helper);  // holds it
            if (!is_scipy_function(h, utf8(helper))) {
                own = false;
                continue;
            }
            search_module_of(h);  // the module defining it, where a function-level import reads it
        }
    }
    read_ = std::move(read);
    watched_ = std::move(watched);
    namespaces_ = std::move(namespaces);
    State was = state_;
    state_ = own ? State::Open : State::Closed;
    if (was != State::Unasked && was != state_) note_scipy_state_change();
    return own;
}

}  // namespace tk
