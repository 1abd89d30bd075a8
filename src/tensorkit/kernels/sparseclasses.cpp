// sparseclasses.cpp - SciPy's sparse classes known natively, each piece checked once against
// SciPy itself.
//
// What a SciPy constructor leaves in an instance is learnt from samples it builds for known
// arrays: each instance attribute is one of those arrays (or a view of it, or a tuple of
// them), the shape, a constant (a flag), the same in every sample, or a global of SciPy's
// module that the constructor reads (maxprint), read again at each construction. The samples
// differ in every structural property a constructor could derive a value from (wide, tall and
// square; empty or not; density; explicit zeros; sortedness; duplicates), so that such a value
// is never taken for a constant. Only the instance's __dict__ is learnt: a class whose MRO
// declares slots is not built natively, nor is any class of a SciPy version outside those
// verified here (kVerifiedScipy). A native construction makes a new object of the class
// (object.__new__, as the class has no __new__ of its own) and makes the same assignments in
// the same order (a conversion's order where it stands for one); it is itself checked against
// SciPy's objects before it is used. A class whose namespaces (or a base's) bind anything else
// after that takes SciPy's road until they are as they were (rt::WatchedClass), and so does a
// class called otherwise than `type` calls it (a metaclass's own __call__).
#include "sparseclasses.h"

#include "runtime/dictwatch.h"
#include "runtime/ndarray.h"
#include "runtime/typewatch.h"
#include "tensorkit/kernels/scipyrecord.h"

#include <numpy/ndarraytypes.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

using rt::Ref;

namespace tk {

namespace {

// What the native constructions stand for: the constructors of SciPy's CSR and COO matrices and
// arrays, and what they call. Their checks are asked only while all of it is SciPy's own: a
// patched helper (a mock returning another index type, say) would otherwise be learnt as SciPy's
// layout.
ScipyRecord &constructions() {
    static ScipyRecord *record = new ScipyRecord({}, {"csr_matrix", "csr_array", "coo_matrix", "coo_array"});
    return *record;
}

// How a constructor lays out an instance: one assignment per attribute, in order.
struct Layout {
    enum class Kind { Input, View, Inputs, Shape, Constant, Global };
    struct Slot {
        Ref name;
        Kind kind;
        int input = -1;                      // Input, View
        std::vector<std::pair<int, bool>> items;  // Inputs: (input, as a view)
        Ref constant;                        // Constant (an immutable object); Global: as learnt
        Ref globals, global_name;            // Global: the namespace of SciPy's module, the name
    };
    std::vector<Slot> slots;
    // COO: where `row` and `col` live, (slot, item of a tuple slot or -1) for inputs 1 and 2.
    std::pair<int, int> coords[2] = {{-1, -1}, {-1, -1}};
    // The slots in the order SciPy's conversion assigns them; empty when not established.
    std::vector<size_t> converted;
};

struct ClassEntry {
    const char *name;    // scipy.sparse's name of the class
    const char *format;  // what its `format` must say
    bool array;
    Ref type;            // held for the process
    // Taken at the first use at which every member of the class and its bases is SciPy's own
    // (is_scipy_member), never of a state a patch made; until then, `pending` holds off asking
    // again while the class stays as it was last asked.
    rt::WatchedClass watched;
    bool taken = false;
    rt::TypeWatch pending;
    bool last_refresh = false;  // the previous answer, for scipy_state_changes
    CheckedOnce readable;
    Ref format_text;
    // The class's `format` and `ndim` where each is a plain value, not a data descriptor (SciPy
    // 1.9): an instance attribute of that name then hides it from Python's read.
    Ref plain_format, plain_ndim;
    // The metaclass of each class of its MRO when checked: issparse is isinstance() of one of
    // them, which asks that class's metaclass (assigning a class's __class__ swaps it).
    std::vector<Ref> metaclasses;
    CheckedOnce buildable;  // csr and coo only
    Layout layout;          // set once, with `buildable`, and never changed after
};

// A metaclass that Python code can change (ABCMeta), as first checked.
struct WatchedMetaclass {
    Ref type;
    rt::WatchedClass watched;
    explicit WatchedMetaclass(PyTypeObject *tp) : type(Ref::borrow(reinterpret_cast<PyObject *>(tp))) { watched.take(tp); }
};

struct ClassTable {
    ClassEntry entries[14] = {
        {"csr_matrix", "csr", false}, {"csr_array", "csr", true}, {"coo_matrix", "coo", false},
        {"coo_array", "coo", true},   {"csc_matrix", "csc", false}, {"csc_array", "csc", true},
        {"bsr_matrix", "bsr", false}, {"bsr_array", "bsr", true},   {"dia_matrix", "dia", false},
        {"dia_array", "dia", true},   {"lil_matrix", "lil", false}, {"lil_array", "lil", true},
        {"dok_matrix", "dok", false}, {"dok_array", "dok", true},
    };
    std::deque<WatchedMetaclass> metaclasses;  // those of the entries' MROs; never moved
    // scipy.sparse's namespace as read; while an entry's name was bound to anything but
    // SciPy's own class (`complete` false), read again once it changes.
    rt::DictWatch names;
    bool complete = false;
    // The classes of one format alone (sparse_family), held.
    std::vector<std::pair<Ref, SparseFamily>> families;
};
// Kept for the process and never destroyed: it holds references, and the interpreter may be
// gone by the time static objects are.
ClassTable *table = nullptr;
constexpr int kCsrMatrix = 0, kCsrArray = 1, kCooMatrix = 2, kCooArray = 3;

// What one class's construction stands for (its constructor and what that calls), asked at every
// native construction: the class's own record, which reads only that class and its modules.
ScipyRecord &construction_of(int index) {
    static ScipyRecord *records[] = {new ScipyRecord({}, {"csr_matrix"}), new ScipyRecord({}, {"csr_array"}),
                                     new ScipyRecord({}, {"coo_matrix"}), new ScipyRecord({}, {"coo_array"})};
    return *records[index];
}

constexpr std::pair<const char *, SparseFamily> kFamilyNames[4] = {
    {"csr", SparseFamily::Csr}, {"csc", SparseFamily::Csc}, {"bsr", SparseFamily::Bsr}, {"coo", SparseFamily::Coo}};

SparseFamily family_of_format(const char *format) {
    for (auto [text, family] : kFamilyNames)
        if (std::strcmp(format, text) == 0) return family;
    return SparseFamily::None;
}

// The classes of the entries' MROs that one format's entries alone have (SciPy's shared bases,
// `_cs_matrix`, `spmatrix`, `sparray`, `object`, ..., are in several), each with its family.
void learn_families(ClassTable &t) {
    std::vector<std::pair<PyObject *, const char *>> seen;  // (class, its one format or null)
    for (const ClassEntry &e : t.entries) {
        if (!e.type) continue;
        PyObject *mro = reinterpret_cast<PyTypeObject *>(e.type.get())->tp_mro;
        for (Py_ssize_t i = 0; mro && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); i++) {
            PyObject *c = PyTuple_GET_ITEM(mro, i);
            auto at = std::find_if(seen.begin(), seen.end(), [&](const auto &s) { return s.first == c; });
            if (at == seen.end()) seen.emplace_back(c, e.format);
            else if (at->second && std::strcmp(at->second, e.format) != 0) at->second = nullptr;
        }
    }
    for (auto [c, format] : seen)
        if (format && family_of_format(format) != SparseFamily::None)
            t.families.emplace_back(Ref::borrow(c), family_of_format(format));
}

// Each entry's class, as scipy.sparse binds it, where that is SciPy's own class of that name;
// a name bound to anything else (a mock, a subclass) leaves its entry to be read again once the
// namespace changes, so that a class table is never taken from a patch in place at the first use.
void load_classes(ClassTable &t) {
    Ref sparse = sp();
    PyObject *names = PyModule_GetDict(sparse.get());
    t.names.record(names);  // before reading: a change made while they are read is seen
    bool complete = true;
    for (ClassEntry &e : t.entries) {
        if (e.type) continue;
        Ref name = Ref::steal(PyUnicode_InternFromString(e.name));
        Ref v = Ref::borrow(PyDict_GetItemWithError(names, name.get()));
        if (!v && PyErr_Occurred()) PyErr_Clear();
        if (v && is_scipy_class(v.get(), name.get())) e.type = v;
        else if (v) complete = false;  // this SciPy has it, not as its own now
    }
    t.complete = complete;
    t.families.clear();
    learn_families(t);
}

ClassEntry *entries() {
    if (!table) {
        auto *loaded = new ClassTable;
        load_classes(*loaded);
        table = loaded;
    } else if (!table->complete && !table->names.unchanged(PyModule_GetDict(sp().get()))) {
        load_classes(*table);
    }
    return table->entries;
}

ClassEntry *entry_of(PyObject *o) {
    entries();
    for (ClassEntry &e : table->entries)
        if (e.type && (PyObject *)Py_TYPE(o) == e.type.get()) return &e;
    return nullptr;
}

PyTypeObject *type_of(const ClassEntry &e) { return reinterpret_cast<PyTypeObject *>(e.type.get()); }

// Whether `v`, bound under `name` in the class at position `i` of tp's MRO, is what the lookup
// from the next class on finds anyway (`C.m = C.m` of an inherited m): no member of its own.
bool rebinds_inherited(PyTypeObject *tp, Py_ssize_t i, PyObject *name, PyObject *v) {
    return PyUnicode_CheckExact(name) && rt::find_in_mro(tp, name, i + 1) == v;
}

bool defined_by(PyObject *v, PyTypeObject *owner, PyObject *name);

// Whether every member the class and its bases bind is SciPy's own (C types aside), those the
// stand-ins' roads run defined by the class body that binds them (defined_by).
bool all_scipys_own(PyTypeObject *tp) {
    Ref mro = Ref::borrow(tp->tp_mro);
    if (!mro || !PyTuple_Check(mro.get()) || !rt::mro_str_keys_only(tp)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || !base->tp_dict) continue;
        // Held: a lookup in a module's namespace below may run a key's __eq__, which may change
        // this one.
        Ref items = Ref::steal_or_null(PyDict_Items(base->tp_dict));
        if (!items) {
            PyErr_Clear();
            return false;
        }
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); k++) {
            PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), k), 0);
            PyObject *value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), k), 1);
            if (rebinds_inherited(tp, i, key, value)) continue;
            if (!is_scipy_member(value, base) || (is_stand_in_method_name(key) && !defined_by(value, base, key)))
                return false;
        }
    }
    return true;
}

// A class as first seen whole and SciPy's own: one whose namespace (or a base's) no longer
// binds what it bound then (a member replaced, added or removed) keeps SciPy's road until it
// is as it was. A class that holds a member of another's at its first use (a patch made before
// it) has no such state until the patch is undone.
bool refresh(ClassEntry &e) {
    PyTypeObject *tp = type_of(e);
    bool now;
    if (e.taken) {
        now = e.watched.unchanged(tp);
    } else if (e.pending.unchanged(tp)) {
        now = false;
    } else if (all_scipys_own(tp)) {
        e.watched.take(tp);
        e.taken = true;
        now = true;
    } else {
        e.pending.record(tp);
        now = false;
    }
    if (now != e.last_refresh) {
        e.last_refresh = now;
        note_scipy_state_change();
    }
    return now;
}

bool called_as_type(const ClassEntry &e) { return rt::called_as_type(type_of(e)); }

Ref instance_dict(PyObject *o) {
    Ref d = Ref::steal(PyObject_GenericGetDict(o, nullptr));
    if (!PyDict_Check(d.get())) rt::raise(PyExc_TypeError, "an instance namespace that is not a dict");
    return d;
}

// The stored shape, read as the generic lookup reads it (no __getattr__ hook, no Python code).
Ref stored_shape(PyObject *o) {
    Ref s = Ref::steal_or_null(PyObject_GenericGetAttr(o, RT_STR("_shape")));
    if (!s) PyErr_Clear();
    return s && PyTuple_CheckExact(s.get()) ? s : Ref();
}

// `shape`, `ndim` and `format` of a sample that SciPy builds (an empty 2 x 3 matrix): `shape`
// is the stored `_shape`, `ndim` its length, `format` the class's own text.
bool check_readable(ClassEntry &e) {
    if (rt::find_in_mro(type_of(e), RT_STR("_shape"))) return false;  // no descriptor stands in
    Ref dims = rt::tuple({rt::from(2L).get(), rt::from(3L).get()});
    Ref sample = e.type(dims);
    if ((PyObject *)Py_TYPE(sample.get()) != e.type.get()) return false;
    Ref stored = stored_shape(sample.get());
    if (!stored || !rt::equal(stored, dims) || !rt::equal(sample.attr(RT_STR("shape")), stored)) return false;
    if (!rt::equal(sample.attr(RT_STR("ndim")), rt::from_ssize(PyTuple_GET_SIZE(stored.get())))) return false;
    Ref format = sample.attr(RT_STR("format"));
    if (!PyUnicode_CheckExact(format.get()) || PyUnicode_CompareWithASCIIString(format.get(), e.format) != 0)
        return false;
    if (sp().attr(RT_STR("issparse"))(sample).truth() != true) return false;
    for (auto [name, plain] : {std::pair{RT_STR("format"), &e.plain_format}, std::pair{RT_STR("ndim"), &e.plain_ndim}}) {
        PyObject *v = rt::find_in_mro(type_of(e), name);
        if (!v || (Py_TYPE(v)->tp_descr_get && !Py_TYPE(v)->tp_descr_set)) return false;
        if (!Py_TYPE(v)->tp_descr_set) *plain = Ref::borrow(v);
    }
    Ref mro = Ref::borrow(type_of(e)->tp_mro);  // held: a watch's copies may run the collector
    std::vector<Ref> metaclasses;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        auto *meta = Py_TYPE(PyTuple_GET_ITEM(mro.get(), i));
        metaclasses.push_back(Ref::borrow(reinterpret_cast<PyObject *>(meta)));
        auto &watched = table->metaclasses;
        if (!PyType_HasFeature(meta, Py_TPFLAGS_IMMUTABLETYPE) &&
            std::none_of(watched.begin(), watched.end(), [&](const WatchedMetaclass &m) { return m.type.get() == (PyObject *)meta; }))
            watched.emplace_back(meta);
    }
    e.metaclasses = std::move(metaclasses);
    e.format_text = Ref::steal(PyUnicode_InternFromString(e.format));
    return true;
}

// Whether the classes of the entry's MRO (unchanged: refresh()) keep the metaclasses they had
// when checked, and those metaclasses are as they were.
bool same_metaclasses(ClassEntry &e) {
    PyObject *mro = type_of(e)->tp_mro;
    if (PyTuple_GET_SIZE(mro) != (Py_ssize_t)e.metaclasses.size()) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++)
        if ((PyObject *)Py_TYPE(PyTuple_GET_ITEM(mro, i)) != e.metaclasses[(size_t)i].get()) return false;
    for (WatchedMetaclass &m : table->metaclasses)
        if (!m.watched.unchanged(reinterpret_cast<PyTypeObject *>(m.type.get()))) return false;
    return true;
}

// Whether Python reads `name` of `o` as its class's plain `value` (none: a data descriptor,
// which no instance attribute hides). Runs no Python code: the value has no __get__.
bool reads_class_value(PyObject *o, PyObject *name, const Ref &value) {
    if (!value) return true;
    Ref now = Ref::steal_or_null(PyObject_GenericGetAttr(o, name));
    if (!now) PyErr_Clear();
    return now.get() == value.get();
}

ClassEntry *readable_entry(PyObject *o) {
    ClassEntry *e = entry_of(o);
    if (!e || !refresh(*e) || !e->readable.passes(constructions(), [&] { return check_readable(*e); })) return nullptr;
    bool as_class = reads_class_value(o, RT_STR("format"), e->plain_format) &&
                    reads_class_value(o, RT_STR("ndim"), e->plain_ndim);
    return as_class ? e : nullptr;
}

// ---------------------------------------------------------------- construction

bool is_immutable_constant(PyObject *v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
}

// Whether two attribute values are alike: of one type, tuples item by item, arrays of one
// element type, shape and cell bytes (a sign of zero or a NaN's bits are part of the value),
// immutable constants equal. The comparisons may call NumPy.
bool same_value(PyObject *a, PyObject *b) {
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyTuple_CheckExact(a)) {
        if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); i++)
            if (!same_value(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
        return true;
    }
    if (rt::is_exact_ndarray(a)) {
        Ref x = Ref::borrow(a), y = Ref::borrow(b);
        return rt::equal(x.attr(RT_STR("dtype")), y.attr(RT_STR("dtype"))) &&
               rt::equal(x.attr(RT_STR("shape")), y.attr(RT_STR("shape"))) &&
               rt::equal(x.call_method(RT_STR("tobytes")), y.call_method(RT_STR("tobytes")));
    }
    return is_immutable_constant(a) && rt::equal(Ref::borrow(a), Ref::borrow(b));
}

// The input an attribute value is (or views all of), or -1.
int input_of(PyObject *v, const std::vector<Ref> &inputs, bool &view) {
    for (size_t k = 0; k < inputs.size(); k++) {
        if (v == inputs[k].get()) {
            view = false;
            return (int)k;
        }
    }
    if (!rt::is_exact_ndarray(v)) return -1;
    for (size_t k = 0; k < inputs.size(); k++) {
        if (rt::array_base(v) == inputs[k].get() && rt::array_size(v) == rt::array_size(inputs[k].get())) {
            view = true;
            return (int)k;
        }
    }
    return -1;
}

// The layout of `sample`, which SciPy's constructor built from `inputs` and `shape`: false
// when an attribute is none of the kinds a native construction can repeat, or an input is
// not stored.
bool learn_layout(PyObject *sample, const std::vector<Ref> &inputs, const Ref &shape, Layout &layout) {
    Ref items = Ref::steal(PyDict_Items(instance_dict(sample).get()));
    std::vector<bool> used(inputs.size(), false);
    layout.slots.clear();
    for (Py_ssize_t n = 0; n < PyList_GET_SIZE(items.get()); n++) {
        PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), n), 0);
        PyObject *value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), n), 1);
        if (!PyUnicode_CheckExact(key)) return false;
        Layout::Slot slot{Ref::borrow(key), Layout::Kind::Constant};
        bool view = false;
        int k = input_of(value, inputs, view);
        if (k >= 0) {
            slot.kind = view ? Layout::Kind::View : Layout::Kind::Input;
            slot.input = k;
            used[(size_t)k] = true;
        } else if (PyTuple_CheckExact(value) && PyUnicode_CompareWithASCIIString(key, "_shape") == 0) {
            if (!rt::equal(Ref::borrow(value), shape)) return false;
            slot.kind = Layout::Kind::Shape;
        } else if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) > 0) {
            slot.kind = Layout::Kind::Inputs;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); i++) {
                int j = input_of(PyTuple_GET_ITEM(value, i), inputs, view);
                if (j < 0) return false;
                slot.items.emplace_back(j, view);
                used[(size_t)j] = true;
            }
        } else if (is_immutable_constant(value)) {
            slot.constant = Ref::borrow(value);
        } else {
            return false;
        }
        layout.slots.push_back(std::move(slot));
    }
    for (bool u : used)
        if (!u) return false;
    return true;
}

// Whether two samples' layouts agree slot for slot: a value that differs between them is
// derived from the input, which a constant cannot repeat.
bool same_layout(const Layout &a, const Layout &b) {
    if (a.slots.size() != b.slots.size()) return false;
    for (size_t k = 0; k < a.slots.size(); k++) {
        const Layout::Slot &x = a.slots[k], &y = b.slots[k];
        if (!rt::equal(x.name, y.name) || x.kind != y.kind || x.input != y.input || x.items != y.items) return false;
        if (x.kind == Layout::Kind::Constant && !same_value(x.constant.get(), y.constant.get())) return false;
        if (x.kind == Layout::Kind::Global &&
            (x.globals.get() != y.globals.get() || !rt::equal(x.global_name, y.global_name)))
            return false;
    }
    return true;
}

// The names each of SciPy's own __init__ functions along the MRO reads, with that function's
// module namespace. A global among them is read at each construction (SciPy 1.9 binds
// MAXPRINT as a default when the function is defined; later versions read it in the body).
std::vector<std::pair<Ref, Ref>> constructor_names(PyTypeObject *tp) {
    std::vector<std::pair<Ref, Ref>> out;
    Ref mro = Ref::borrow(tp->tp_mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || !base->tp_dict) continue;
        Ref init = Ref::borrow(PyDict_GetItemWithError(base->tp_dict, RT_STR("__init__")));
        if (!init) {
            if (PyErr_Occurred()) rt::raise();
            continue;
        }
        if (!is_scipy_function(init.get())) continue;
        Ref globals = Ref::borrow(PyFunction_GET_GLOBALS(init.get()));
        Ref names = Ref::steal(PyObject_GetAttrString(PyFunction_GET_CODE(init.get()), "co_names"));
        if (!PyTuple_CheckExact(names.get())) return {};
        for (Py_ssize_t n = 0; n < PyTuple_GET_SIZE(names.get()); n++)
            out.emplace_back(globals, Ref::borrow(PyTuple_GET_ITEM(names.get(), n)));
    }
    return out;
}

// Turns each constant of the layout that is the very object a global of SciPy's module holds,
// which a constructor along the MRO reads, into that global, read at each construction. False
// when more than one such global holds it: which one the constructor stored is not known.
bool learn_globals(PyTypeObject *tp, Layout &layout) {
    std::vector<std::pair<Ref, Ref>> names = constructor_names(tp);
    for (Layout::Slot &slot : layout.slots) {
        if (slot.kind != Layout::Kind::Constant) continue;
        for (const auto &[globals, name] : names) {
            if (!PyUnicode_CheckExact(name.get())) continue;
            PyObject *value = PyDict_GetItemWithError(globals.get(), name.get());  // str key: no Python code
            if (!value && PyErr_Occurred()) rt::raise();
            if (value != slot.constant.get()) continue;
            if (slot.kind == Layout::Kind::Global) {
                if (slot.globals.get() != globals.get() || PyUnicode_Compare(slot.global_name.get(), name.get()) != 0)
                    return false;
                continue;
            }
            slot.kind = Layout::Kind::Global;
            slot.globals = globals;
            slot.global_name = name;
        }
    }
    return true;
}

// Whether an instance keeps all its state in its __dict__, the one thing a layout covers: no
// class of the MRO declares slots (member descriptors), and none but `object` is built in.
bool dict_only(PyTypeObject *tp) {
    Ref mro = Ref::borrow(tp->tp_mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i));
        if (base == &PyBaseObject_Type) continue;
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || !base->tp_dict) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(base->tp_dict, &pos, &key, &value))
            if (Py_IS_TYPE(value, &PyMemberDescr_Type)) return false;
    }
    return true;
}

Ref stored_value(const Ref &input, bool view) { return view ? rt::full_view(input.get()) : input; }

// The object `layout` describes for these inputs: object.__new__(cls), then the assignments,
// in the order of the slots `order` lists (all of them; null: the constructor's own). An empty
// Ref, nothing made, while a global the layout reads is not bound (SciPy's road then says what
// that means).
Ref build(PyTypeObject *tp, const Layout &layout, const std::vector<Ref> &inputs, const Ref &shape,
          const std::vector<size_t> *order = nullptr) {
    std::vector<Ref> globals(layout.slots.size());
    for (size_t k = 0; k < layout.slots.size(); k++) {
        const Layout::Slot &s = layout.slots[k];
        if (s.kind != Layout::Kind::Global) continue;
        globals[k] = Ref::borrow(PyDict_GetItemWithError(s.globals.get(), s.global_name.get()));
        if (!globals[k]) {
            if (PyErr_Occurred()) rt::raise();
            return Ref();
        }
    }
    Ref obj = Ref::steal(tp->tp_alloc(tp, 0));
    for (size_t n = 0; n < layout.slots.size(); n++) {
        size_t k = order ? (*order)[n] : n;
        const Layout::Slot &s = layout.slots[k];
        Ref value;
        switch (s.kind) {
        case Layout::Kind::Input: value = inputs[(size_t)s.input]; break;
        case Layout::Kind::View: value = rt::full_view(inputs[(size_t)s.input].get()); break;
        case Layout::Kind::Shape: value = shape; break;
        case Layout::Kind::Constant: value = s.constant; break;
        case Layout::Kind::Global: value = globals[k]; break;
        case Layout::Kind::Inputs: {
            value = Ref::steal(PyTuple_New((Py_ssize_t)s.items.size()));
            for (size_t i = 0; i < s.items.size(); i++)
                PyTuple_SET_ITEM(value.get(), (Py_ssize_t)i,
                                 stored_value(inputs[(size_t)s.items[i].first], s.items[i].second).release());
            break;
        }
        }
        rt::check(PyObject_GenericSetAttr(obj.get(), s.name.get(), value.get()));
    }
    return obj;
}

Ref shape_of(Py_ssize_t rows, Py_ssize_t cols) { return rt::tuple({rt::from_ssize(rows).get(), rt::from_ssize(cols).get()}); }

// SciPy's constructor of a format called through `cls`, for known arrays.
Ref scipy_construct(PyObject *cls, bool coo, const std::vector<Ref> &in, const Ref &shape) {
    Ref arg = coo ? rt::tuple({in[0].get(), rt::tuple({in[1].get(), in[2].get()}).get()})
                  : rt::tuple({in[0].get(), in[1].get(), in[2].get()});
    return Ref::borrow(cls).call_kw(RT_KWNAMES("shape"), arg, shape);
}

// SciPy's conversion of a matrix into `cls`, as the native conversions stand for it.
Ref scipy_convert(PyObject *cls, bool coo, const Ref &source, bool copy) {
    PyObject *flag = copy ? Py_True : Py_False;
    if (coo) return Ref::borrow(cls).call_kw(RT_KWNAMES("copy"), source, flag);
    return Ref::borrow(cls).call_kw(RT_KWNAMES("dtype", "copy"), source, np().attr(RT_STR("float64")), flag);
}

// The arrays (data, then the indices of the format) and shape of a sample SciPy is asked to
// build. The samples differ in every structural property a constructor could derive a value
// from, and no two properties (nor one and another's negation) agree across all of them:
//
//   sample  shape  stored  density  square  wide  tall  empty  explicit zero  sorted  duplicates
//   0       2 x 3  2       1/3      -       yes   -     -      -              yes     -
//   1       4 x 3  5       5/12     -       -     yes   -      yes            -       yes
//   2       3 x 3  0       0        yes     -     -     yes    -              yes     -
//   3       2 x 2  3       3/4      yes     -     -     -      yes            -       -
//   4       1 x 5  3       3/5      -       yes   -     -      yes            yes     yes
//
// The first is canonical and its CSR and COO forms are one matrix; the others' COO forms list
// their entries in another order than their CSR forms (sorted as the table says).
struct Sample {
    std::vector<Ref> inputs;
    Ref shape;
};
constexpr int kSamples = 5;

Sample sample(bool coo, int which) {
    using rt::array_of;
    using Ints = std::initializer_list<int32_t>;
    auto make = [](std::initializer_list<double> data, Ints first, Ints second, Py_ssize_t rows, Py_ssize_t cols) {
        return Sample{{array_of<double>(data), array_of<int32_t>(first), array_of<int32_t>(second)},
                      shape_of(rows, cols)};
    };
    switch (which) {
    case 0:
        return coo ? make({1.5, 2.5}, {0, 1}, {2, 0}, 2, 3)
                   : make({1.5, 2.5}, {2, 0}, {0, 1, 2}, 2, 3);
    case 1:
        return coo ? make({3.0, 1.0, 0.0, -2.0, 4.0}, {3, 0, 2, 0, 3}, {2, 2, 1, 0, 2}, 4, 3)
                   : make({1.0, -2.0, 0.0, 3.0, 4.0}, {2, 0, 1, 2, 2}, {0, 2, 2, 3, 5}, 4, 3);
    case 2:
        return coo ? make({}, {}, {}, 3, 3) : make({}, {}, {0, 0, 0, 0}, 3, 3);
    case 3:
        return coo ? make({-0.5, 2.0, 0.0}, {1, 0, 0}, {1, 1, 0}, 2, 2)
                   : make({2.0, 0.0, -0.5}, {1, 0, 1}, {0, 2, 3}, 2, 2);
    default:
        return coo ? make({5.0, 0.0, 7.0}, {0, 0, 0}, {1, 1, 3}, 1, 5)
                   : make({5.0, 0.0, 7.0}, {1, 1, 3}, {0, 3}, 1, 5);
    }
}

// The stored row (which 0) or column array of a COO matrix laid out as `layout`, or an empty Ref.
Ref coord_array(const Layout &layout, PyObject *o, int which) {
    auto [slot, item] = layout.coords[which];
    if (slot < 0) return Ref();
    Ref v = Ref::steal_or_null(PyObject_GenericGetAttr(o, layout.slots[(size_t)slot].name.get()));
    if (!v) {
        PyErr_Clear();
        return Ref();
    }
    if (item >= 0) {
        // A tuple of another length is none the constructor made: SciPy's `row` counts from its end.
        const Layout::Slot &s = layout.slots[(size_t)slot];
        if (!PyTuple_CheckExact(v.get()) || PyTuple_GET_SIZE(v.get()) != (Py_ssize_t)s.items.size()) return Ref();
        v = Ref::borrow(PyTuple_GET_ITEM(v.get(), item));
    }
    return v;
}

// Where a COO matrix keeps its row and column arrays: the slot holding each input (or the
// item of a tuple slot), confirmed by reading `row` and `col` of `sample` as Python does.
bool learn_coords(Layout &layout, const Ref &sample) {
    for (int which = 0; which < 2; which++) {
        int input = which + 1;
        layout.coords[which] = {-1, -1};
        for (size_t k = 0; k < layout.slots.size(); k++) {
            const Layout::Slot &slot = layout.slots[k];
            if (slot.kind == Layout::Kind::Input && slot.input == input) layout.coords[which] = {(int)k, -1};
            for (size_t i = 0; i < slot.items.size(); i++)
                if (slot.items[i].first == input) layout.coords[which] = {(int)k, (int)i};
        }
        if (layout.coords[which].first < 0) return false;
        Ref stored = coord_array(layout, sample.get(), which);
        if (!stored || !sample.attr(which == 0 ? RT_STR("row") : RT_STR("col")).is(stored)) return false;
    }
    return true;
}

// The order in which SciPy's conversion into the entry's class assigns the layout's slots,
// learnt from a conversion of the first sample (from the other format, and for CSR also from
// its own: both must agree) and checked against a native build in that order; empty when the
// conversion assigns anything else.
std::vector<size_t> learn_converted(const ClassEntry &e, bool coo, const Layout &layout) {
    const char *other = coo ? (e.array ? "csr_array" : "csr_matrix") : (e.array ? "coo_array" : "coo_matrix");
    Sample first = sample(!coo, 0);
    std::vector<Ref> sources{scipy_construct(sp().attr(other).get(), !coo, first.inputs, first.shape)};
    if (!coo) sources.push_back(scipy_construct(e.type.get(), false, sample(false, 0).inputs, first.shape));
    std::vector<size_t> order;
    for (const Ref &source : sources) {
        Ref expected = scipy_convert(e.type.get(), coo, source, true);
        Ref keys = Ref::steal(PyDict_Keys(instance_dict(expected.get()).get()));
        if (PyList_GET_SIZE(keys.get()) != (Py_ssize_t)layout.slots.size()) return {};
        std::vector<size_t> found;
        for (Py_ssize_t n = 0; n < PyList_GET_SIZE(keys.get()); n++) {
            Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), n));
            size_t k = 0;
            while (k < layout.slots.size() && !rt::equal(layout.slots[k].name, key)) k++;
            if (k == layout.slots.size()) return {};
            found.push_back(k);
        }
        if (!order.empty() && found != order) return {};
        order = found;
        Sample again = sample(coo, 0);
        // The conversion may assign other values than the constructor: declined, not a fault.
        Ref built = build(type_of(e), layout, again.inputs, again.shape, &order);
        if (!built || !same_sparse(built.get(), expected.get())) return {};
    }
    return order;
}

// Learns the constructor's layout from the samples into `layout`, builds the same natively,
// and holds the two against each other for each sample: attribute for attribute, and SciPy's
// own reading of both (dense values, stored count). Then the order of SciPy's conversion. A
// layout the samples do not agree on is declined; a native object unequal to SciPy's once the
// layout was accepted is a fault of the learning (self_check).
bool check_buildable(const ClassEntry &e, bool coo, ScipyRecord &record, Layout &layout) {
    uint64_t stamp = record.stamp();
    PyTypeObject *tp = type_of(e);
    if (tp->tp_new != PyBaseObject_Type.tp_new || tp->tp_setattro != PyObject_GenericSetAttr || !dict_only(tp))
        return false;
    // The constructor a native construction stands for is SciPy's own.
    PyObject *init = rt::find_in_mro(tp, RT_STR("__init__"));
    if (!init || !is_scipy_function(init)) return false;
    for (int which = 0; which < kSamples; which++) {
        Sample s = sample(coo, which);
        Ref built = scipy_construct(e.type.get(), coo, s.inputs, s.shape);
        Layout learnt;
        if ((PyObject *)Py_TYPE(built.get()) != e.type.get() || !learn_layout(built.get(), s.inputs, s.shape, learnt))
            return false;
        if (which == 0) layout = std::move(learnt);
        else if (!same_layout(layout, learnt)) return false;
    }
    if (!learn_globals(tp, layout)) return false;
    Ref numpy = np();
    for (int which = 0; which < kSamples; which++) {
        Sample mine = sample(coo, which), theirs = sample(coo, which);
        Ref native = build(tp, layout, mine.inputs, mine.shape);
        if (!native) return false;
        Ref expected = scipy_construct(e.type.get(), coo, theirs.inputs, theirs.shape);
        if (!self_check(same_sparse(native.get(), expected.get()), "a native sparse matrix differs from SciPy's", record,
                        stamp))
            return false;
        if (coo && which == 0 && !learn_coords(layout, native)) return false;
        Ref dense_native = native.call_method(RT_STR("toarray")), dense_expected = expected.call_method(RT_STR("toarray"));
        bool same_reading = numpy.attr(RT_STR("array_equal"))(dense_native, dense_expected).truth() &&
                            rt::equal(native.attr(RT_STR("nnz")), expected.attr(RT_STR("nnz")));
        if (!self_check(same_reading, "SciPy reads a native sparse matrix otherwise than its own", record, stamp))
            return false;
    }
    layout.converted = learn_converted(e, coo, layout);
    return true;
}

// What the native construction takes: new exact arrays, float64 values and int32 indices,
// every length and dimension within int32 (SciPy's constructors keep such arrays as they are).
bool native_inputs(const std::vector<Ref> &in, Py_ssize_t rows, Py_ssize_t cols) {
    for (size_t k = 0; k < in.size(); k++)
        if (!rt::is_exact_ndarray(in[k].get()) || !rt::array_holds(in[k].get(), k == 0 ? NPY_DOUBLE : NPY_INT32))
            return false;
    Py_ssize_t longest = std::max(rt::array_size(in[0].get()), rt::array_size(in[2].get()));
    return rows >= 0 && cols >= 0 && fits_int32(rows, cols, longest);
}

#if RT_DEBUG_CHECKS
// The structure new_csr and new_coo take from their callers unchecked (SciPy's constructor
// would check it): one-dimensional arrays of one length, a sound pointer array, every index
// within the shape. A caller that breaks it is a fault of this module: SystemError.
void assert_structure(bool coo, const std::vector<Ref> &in, Py_ssize_t rows, Py_ssize_t cols) {
    auto fail = [](const char *what) { rt::raise(PyExc_SystemError, what); };
    for (const Ref &a : in)
        if (!rt::is_exact_ndarray(a.get()) || rt::array_ndim(a.get()) != 1) fail("a new sparse matrix's array is not one-dimensional");
    if (!rt::array_holds(in[0].get(), NPY_DOUBLE) || !rt::array_holds(in[1].get(), NPY_INT32) ||
        !rt::array_holds(in[2].get(), NPY_INT32))
        return;  // SciPy's constructor takes other element types, and checks them itself
    Py_ssize_t n = rt::array_size(in[0].get());
    const int32_t *first = rt::cells_of<int32_t>(in[1].get()), *second = rt::cells_of<int32_t>(in[2].get());
    auto within = [](const int32_t *v, Py_ssize_t count, Py_ssize_t limit) {
        return std::all_of(v, v + count, [&](int32_t i) { return i >= 0 && i < limit; });
    };
    if (coo) {
        if (rt::array_size(in[1].get()) != n || rt::array_size(in[2].get()) != n || !within(first, n, rows) ||
            !within(second, n, cols))
            fail("a new COO matrix's coordinates do not fit its shape");
        return;
    }
    if (rt::array_size(in[1].get()) != n || rt::array_size(in[2].get()) != rows + 1 || second[0] != 0 ||
        second[rows] != n || !std::is_sorted(second, second + rows + 1) || !within(first, n, cols))
        fail("a new CSR matrix's structure does not fit its shape");
}
#endif

// The SciPy versions, (major, minor) from first to last, whose layouts the tests of both roads
// (native and SciPy's) have compared; any other takes SciPy's road for every construction.
// Written once, in verified_scipy.txt, which the build reads.
constexpr std::pair<long, long> kVerifiedScipy[2] = {{QUOVRAPY_SCIPY_FIRST_MAJOR, QUOVRAPY_SCIPY_FIRST_MINOR},
                                                     {QUOVRAPY_SCIPY_LAST_MAJOR, QUOVRAPY_SCIPY_LAST_MINOR}};

// "major.minor" at the start of a version text, followed by its end or anything but a digit.
bool parse_version(const char *text, std::pair<long, long> &version) {
    long *parts[2] = {&version.first, &version.second};
    const char *end = text + std::strlen(text);
    for (int k = 0; k < 2; k++) {
        if (k == 1 && *text++ != '.') return false;
        auto [next, error] = std::from_chars(text, end, *parts[k]);
        if (error != std::errc() || next == text || next - text > 4) return false;
        text = next;
    }
    return *text < '0' || *text > '9';
}

}  // namespace

bool scipy_verified() {
    static int verified = -1;
    if (verified < 0) {
        Ref scipy = Ref::steal(PyImport_ImportModule("scipy"));
        Ref text;
        if (PyModule_Check(scipy.get())) {
            text = Ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(scipy.get()), RT_STR("__version__")));
            if (!text && PyErr_Occurred()) rt::raise();
        }
        const char *utf8 = text && PyUnicode_CheckExact(text.get()) ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (!utf8) PyErr_Clear();
        std::pair<long, long> version;
        verified = utf8 && parse_version(utf8, version) && kVerifiedScipy[0] <= version && version <= kVerifiedScipy[1];
    }
    return verified == 1;
}

namespace {

// Whether the entry's construction is made natively: on a verified SciPy, while what it stands
// for is SciPy's own, and checked at the first call. The one gate of every native construction of SciPy's objects. The layout is
// published with the first answer and never changed after (builds read it).
bool buildable(ClassEntry &e, bool coo) {
    ScipyRecord &record = construction_of(int(&e - table->entries));  // e is an entry of the table
    if (!scipy_verified() || !record.open()) return false;
    return e.buildable.passes(record, [&] {
        Layout learnt;
        if (!check_buildable(e, coo, record, learnt)) return false;
        if (!e.buildable.decided()) e.layout = std::move(learnt);
        return true;
    });
}

// The entry's construction made natively, or an empty Ref (nothing made) where the Python-level
// call must be made.
Ref native_construct(int index, bool coo, const char *name, const std::vector<Ref> &in, const Ref &shape,
                     Py_ssize_t rows, Py_ssize_t cols, Made made) {
#if RT_DEBUG_CHECKS
    assert_structure(coo, in, rows, cols);
#endif
    ClassEntry &e = entries()[index];
    // The module-level name is what the Python-level call would construct.
    Ref named = sp().attr(name);
    if (e.type && named.get() == e.type.get() && called_as_type(e) && native_inputs(in, rows, cols) && refresh(e) &&
        buildable(e, coo)) {
        if (made == Made::FromArrays) return build(type_of(e), e.layout, in, shape);
        if (!e.layout.converted.empty()) return build(type_of(e), e.layout, in, shape, &e.layout.converted);
    }
    return Ref();
}

Ref construct(int index, bool coo, const char *name, std::vector<Ref> in, Py_ssize_t rows, Py_ssize_t cols,
              Made made) {
    Ref shape = shape_of(rows, cols);
    if (Ref built = native_construct(index, coo, name, in, shape, rows, cols, made)) return built;
    Ref named = sp().attr(name);
    Ref built = scipy_construct(named.get(), coo, in, shape);
    // SciPy's own conversion of what it built (sharing its arrays) assigns in the conversion's order.
    return made == Made::Converted ? scipy_convert(named.get(), coo, built, false) : built;
}

}  // namespace

Ref scipy_shape(PyObject *o) {
    if (!readable_entry(o)) return Ref();
    return stored_shape(o);
}

Ref shape_attr(PyObject *o) {
    if (Ref shape = scipy_shape(o)) return shape;
    return Ref::borrow(o).attr(RT_STR("shape"));
}

Ref ndim_attr(PyObject *o) {
    if (Ref shape = scipy_shape(o)) return rt::from_ssize(PyTuple_GET_SIZE(shape.get()));
    return Ref::borrow(o).attr(RT_STR("ndim"));
}

PyObject *scipy_format(PyObject *o) {
    ClassEntry *e = readable_entry(o);
    return e ? e->format_text.get() : nullptr;
}

SparseFamily sparse_family(PyObject *o) {
    entries();
    PyObject *mro = Py_TYPE(o)->tp_mro;
    for (Py_ssize_t i = 0; mro && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); i++)
        for (const auto &[c, family] : table->families)
            if (PyTuple_GET_ITEM(mro, i) == c.get()) return family;
    return SparseFamily::None;
}

SparseFamily family_named(PyObject *format) {
    if (!PyUnicode_Check(format)) return SparseFamily::None;
    for (auto [text, family] : kFamilyNames)
        if (PyUnicode_CompareWithASCIIString(format, text) == 0) return family;
    return SparseFamily::None;
}

int known_sparse(PyObject *o) {
    if (o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || PyComplex_CheckExact(o) ||
        PyUnicode_CheckExact(o) || rt::is_exact_ndarray(o))
        return 0;
    ClassEntry *e = readable_entry(o);
    return e && same_metaclasses(*e) ? 1 : -1;
}

bool is_scipy_namespace(PyObject *globals) {
    PyObject *module = PyDict_GetItemWithError(globals, RT_STR("__name__"));  // str key: runs no Python code
    if (!module || !PyUnicode_Check(module) || PyUnicode_Tailmatch(module, RT_STR("scipy."), 0, 6, -1) != 1) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool is_scipy_function(PyObject *f, const char *name) {
    if (!PyFunction_Check(f) || !is_scipy_namespace(PyFunction_GET_GLOBALS(f))) return false;
    if (!name) return true;
    // Bound there by its module, and defined under that name or bound by the module under the
    // name it was defined with as well (an alias the module made, as `issparse = isspmatrix`):
    // another function of the module put there is neither. The caller holds f: a lookup may
    // run a key's __eq__.
    PyObject *globals = PyFunction_GET_GLOBALS(f);
    PyObject *bound = PyDict_GetItemString(globals, name);
    if (!bound) PyErr_Clear();
    if (bound != f) return false;
    // Held: the lookup below may replace f's code, and with it this name.
    Ref code_name = Ref::borrow(reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(f))->co_name);
    if (!PyUnicode_CheckExact(code_name.get())) return false;
    if (PyUnicode_CompareWithASCIIString(code_name.get(), name) == 0) return true;
    PyObject *defined = PyDict_GetItemWithError(globals, code_name.get());
    if (!defined) PyErr_Clear();
    return defined == f;
}

namespace {

// The namespace of the SciPy module named `module` (a str), borrowed from sys.modules; null
// for any other.
PyObject *scipy_module_namespace(PyObject *module) {
    if (!module || !PyUnicode_CheckExact(module) || PyUnicode_Tailmatch(module, RT_STR("scipy."), 0, 6, -1) != 1) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *m = modules && rt::str_keys_only(modules) ? PyDict_GetItemWithError(modules, module) : nullptr;
    if (!m || !PyModule_Check(m)) {
        PyErr_Clear();
        return nullptr;
    }
    return PyModule_GetDict(m);
}

// Whether `dict` binds `name` to `v` (no Python code while it holds str keys only).
bool binds(PyObject *dict, PyObject *name, PyObject *v) {
    if (!dict || !rt::str_keys_only(dict)) return false;
    PyObject *bound = PyDict_GetItemWithError(dict, name);
    if (!bound) PyErr_Clear();
    return bound == v;
}

}  // namespace

bool is_scipy_class(PyObject *v, PyObject *name) {
    if (!PyType_Check(v) || !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(v), Py_TPFLAGS_HEAPTYPE)) return false;
    auto *heap = reinterpret_cast<PyHeapTypeObject *>(v);
    if (!heap->ht_name || !PyUnicode_Check(heap->ht_name) || PyUnicode_Compare(heap->ht_name, name) != 0) {
        PyErr_Clear();
        return false;
    }
    PyObject *own = reinterpret_cast<PyTypeObject *>(v)->tp_dict;
    PyObject *module = own && rt::str_keys_only(own) ? PyDict_GetItemWithError(own, RT_STR("__module__")) : nullptr;
    return binds(scipy_module_namespace(module), name, v);
}

bool is_scipy_builtin(PyObject *v, PyObject *name) {
    if (!PyCFunction_Check(v)) return false;
    PyObject *self = PyCFunction_GET_SELF(v);
    if (!self || !PyModule_Check(self)) return false;
    PyObject *dict = PyModule_GetDict(self);
    PyObject *module = dict && rt::str_keys_only(dict) ? PyDict_GetItemWithError(dict, RT_STR("__name__")) : nullptr;
    return scipy_module_namespace(module) == dict && binds(dict, name, v);
}

namespace {

bool scipy_function_of(PyObject *f, PyTypeObject *owner) {
    if (!f || !PyFunction_Check(f)) return false;
    // Held: a lookup below may run a key's __eq__, which may change the class or the module.
    Ref held = Ref::borrow(f), globals = Ref::borrow(PyFunction_GET_GLOBALS(f)), mro = Ref::borrow(owner->tp_mro);
    if (!is_scipy_namespace(globals.get())) return false;
    for (Py_ssize_t i = 0; mro && PyTuple_Check(mro.get()) && i < PyTuple_GET_SIZE(mro.get()); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_HasFeature(reinterpret_cast<PyTypeObject *>(base), Py_TPFLAGS_HEAPTYPE)) continue;
        PyObject *name = reinterpret_cast<PyHeapTypeObject *>(base)->ht_name;
        PyObject *bound = name && PyUnicode_CheckExact(name) ? PyDict_GetItemWithError(globals.get(), name) : nullptr;
        if (!bound) PyErr_Clear();
        if (bound == base) return true;
    }
    return false;
}

// A member of an exact property, staticmethod or classmethod (C-level members: no Python code).
Ref member_of(PyObject *descr, PyObject *name) {
    Ref v = Ref::steal_or_null(PyObject_GetAttr(descr, name));
    if (!v) PyErr_Clear();
    return v;
}

// What a lookup of the member `v` runs: `v` itself for a function, the accessors of an exact
// property (None where it has none), the function of an exact static or class method; nothing
// for anything else. False when an accessor cannot be read.
bool member_functions(PyObject *v, std::vector<Ref> &out) {
    PyTypeObject *t = Py_TYPE(v);
    if (PyFunction_Check(v)) {
        out.push_back(Ref::borrow(v));
    } else if (t == &PyProperty_Type) {
        for (PyObject *accessor : {RT_STR("fget"), RT_STR("fset"), RT_STR("fdel")}) {
            Ref f = member_of(v, accessor);
            if (!f) return false;
            out.push_back(std::move(f));
        }
    } else if (t == &PyStaticMethod_Type || t == &PyClassMethod_Type) {
        Ref f = member_of(v, RT_STR("__func__"));
        if (!f) return false;
        out.push_back(std::move(f));
    }
    return true;
}

// The name a class body's `def code_name` binds in `cls`: mangled for a private name.
Ref bound_name(PyTypeObject *cls, PyObject *code_name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(code_name);
    bool is_private = n > 2 && PyUnicode_READ_CHAR(code_name, 0) == '_' && PyUnicode_READ_CHAR(code_name, 1) == '_' &&
                      !(PyUnicode_READ_CHAR(code_name, n - 1) == '_' && PyUnicode_READ_CHAR(code_name, n - 2) == '_');
    if (!is_private) return Ref::borrow(code_name);
    const char *cls_name = cls->tp_name;
    if (const char *dot = std::strrchr(cls_name, '.')) cls_name = dot + 1;
    while (*cls_name == '_') cls_name++;
    return Ref::steal_or_null(PyUnicode_FromFormat("_%s%U", cls_name, code_name));
}

// Whether `f`, bound under `name` in `owner` (a class of SciPy's), is what owner's class body
// defined there: its qualified name starts with the name owner bears, which its module binds to
// owner; and its code bears `name` (a plain function, a static or class method's: `accessor`
// false), or, for a property's accessor, `name`, a lambda's, or a name owner binds it under
// too (`shape = property(get_shape)`). Another class's method, or another property's accessor,
// swapped in, is not. Holds what it reads across the lookups, which may run a key's __eq__.
bool defined_in(PyObject *f, PyTypeObject *owner, PyObject *name, bool accessor) {
    if (!PyFunction_Check(f) || !PyType_HasFeature(owner, Py_TPFLAGS_HEAPTYPE)) return false;
    Ref held = Ref::borrow(f), type = Ref::borrow(reinterpret_cast<PyObject *>(owner));
    PyObject *code_name = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(f))->co_name;
    if (!PyUnicode_CheckExact(code_name)) return false;
    if (PyUnicode_Compare(code_name, name) != 0) {
        if (!accessor) {
            PyErr_Clear();
            return false;
        }
        if (PyUnicode_CompareWithASCIIString(code_name, "<lambda>") != 0) {
            Ref also = bound_name(owner, code_name);
            PyObject *there = also && owner->tp_dict ? PyDict_GetItemWithError(owner->tp_dict, also.get()) : nullptr;
            if (there != f) {
                PyErr_Clear();
                return false;
            }
        }
    }
    PyObject *qualname = reinterpret_cast<PyFunctionObject *>(f)->func_qualname;
    if (!qualname || !PyUnicode_CheckExact(qualname)) return false;
    Py_ssize_t dot = PyUnicode_FindChar(qualname, '.', 0, PyUnicode_GET_LENGTH(qualname), 1);
    if (dot <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref body = Ref::steal_or_null(PyUnicode_Substring(qualname, 0, dot));
    PyObject *owner_name = reinterpret_cast<PyHeapTypeObject *>(owner)->ht_name;
    if (!body || !owner_name || PyUnicode_Compare(body.get(), owner_name) != 0) {
        PyErr_Clear();
        return false;
    }
    Ref globals = Ref::borrow(PyFunction_GET_GLOBALS(f));
    PyObject *bound = PyDict_GetItemWithError(globals.get(), body.get());
    if (!bound) PyErr_Clear();
    return bound == reinterpret_cast<PyObject *>(owner);
}

// Whether every function the member `v` runs (a function, a property's accessors, a static or
// class method's) is what owner's class body defined under `name` (defined_in).
bool defined_by(PyObject *v, PyTypeObject *owner, PyObject *name) {
    std::vector<Ref> functions;
    if (!member_functions(v, functions)) return false;
    bool accessor = Py_TYPE(v) == &PyProperty_Type;
    for (const Ref &f : functions)
        if (f.get() != Py_None && !defined_in(f.get(), owner, name, accessor)) return false;
    return true;
}

}  // namespace

bool is_scipy_member(PyObject *v, PyTypeObject *owner) {
    if (PyFunction_Check(v)) return scipy_function_of(v, owner);
    PyTypeObject *t = Py_TYPE(v);
    if (t == &PyProperty_Type || t == &PyStaticMethod_Type || t == &PyClassMethod_Type) {
        std::vector<Ref> functions;
        if (!member_functions(v, functions)) return false;
        for (const Ref &f : functions)
            if (f.get() != Py_None && !scipy_function_of(f.get(), owner)) return false;
        return true;
    }
    if (PyType_Check(v) || t == &PyGetSetDescr_Type || t == &PyMemberDescr_Type) return true;
    return !t->tp_call && !t->tp_descr_get;
}

std::vector<Ref> mro_member_functions(PyTypeObject *cls, PyObject *name) {
    std::vector<Ref> found;
    if (!rt::mro_str_keys_only(cls)) return found;
    Ref mro = Ref::borrow(cls->tp_mro);
    for (Py_ssize_t i = 0; mro && PyTuple_Check(mro.get()) && i < PyTuple_GET_SIZE(mro.get()); i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || !base->tp_dict) continue;
        Ref v = Ref::borrow(PyDict_GetItemWithError(base->tp_dict, name));  // str key: runs no Python code
        if (!v) {
            PyErr_Clear();
            continue;
        }
        std::vector<Ref> functions;
        if (!member_functions(v.get(), functions)) continue;
        for (Ref &f : functions)
            if (PyFunction_Check(f.get())) found.push_back(std::move(f));
    }
    return found;
}

bool is_scipy_method(PyTypeObject *cls, PyObject *name) {
    Ref mro = Ref::borrow(cls->tp_mro);
    if (!mro || !PyTuple_Check(mro.get()) || !rt::mro_str_keys_only(cls)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || !base->tp_dict) continue;
        PyObject *v = PyDict_GetItemWithError(base->tp_dict, name);  // str key: runs no Python code
        if (!v && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (!v || rebinds_inherited(cls, i, name, v)) continue;
        Ref member = Ref::borrow(v);  // a lookup below may run a key's __eq__, which may unbind it
        if (!is_scipy_member(member.get(), base) || !defined_by(member.get(), base, name)) return false;
    }
    return true;
}

namespace {
uint64_t state_changes = 0;
}

uint64_t scipy_state_changes() { return state_changes; }
void note_scipy_state_change() { state_changes++; }

bool scipy_coo_indices(PyObject *o, Ref &row, Ref &col) {
    ClassEntry *e = readable_entry(o);
    if (!e || (e != &entries()[kCooMatrix] && e != &entries()[kCooArray])) return false;
    if (!buildable(*e, true)) return false;
    row = coord_array(e->layout, o, 0);
    col = coord_array(e->layout, o, 1);
    return row && col;
}

Ref new_csr(bool as_array, const Ref &data, const Ref &indices, const Ref &indptr, Py_ssize_t rows, Py_ssize_t cols,
            Made made) {
    return as_array ? construct(kCsrArray, false, "csr_array", {data, indices, indptr}, rows, cols, made)
                    : construct(kCsrMatrix, false, "csr_matrix", {data, indices, indptr}, rows, cols, made);
}

Ref new_coo(bool as_array, const Ref &data, const Ref &row, const Ref &col, Py_ssize_t rows, Py_ssize_t cols,
            Made made) {
    return as_array ? construct(kCooArray, true, "coo_array", {data, row, col}, rows, cols, made)
                    : construct(kCooMatrix, true, "coo_matrix", {data, row, col}, rows, cols, made);
}

Ref native_coo(const Ref &data, const Ref &row, const Ref &col, Py_ssize_t rows, Py_ssize_t cols) {
    return native_construct(kCooMatrix, true, "coo_matrix", {data, row, col}, shape_of(rows, cols), rows, cols,
                            Made::FromArrays);
}

Ref new_canonical_csr(const Ref &data, const Ref &indices, const Ref &indptr, Py_ssize_t rows, Py_ssize_t cols) {
    Ref A = native_construct(kCsrMatrix, false, "csr_matrix", {data, indices, indptr}, shape_of(rows, cols), rows,
                             cols, Made::FromArrays);
    if (!A) return Ref();
    rt::check(PyObject_GenericSetAttr(A.get(), RT_STR("_has_canonical_format"), Py_True));
    rt::check(PyObject_GenericSetAttr(A.get(), RT_STR("_has_sorted_indices"), Py_True));
    return A;
}

namespace {

CheckedOnce sorted_setter;

// The property's effect, learnt on two copies of one sample: after SciPy's setter, the
// instance holds exactly one more attribute, `_has_sorted_indices`, set to True.
bool check_sorted_setter() {
    using rt::array_of;
    Ref a = new_csr(false, array_of<double>({1.0}), array_of<int32_t>({0}), array_of<int32_t>({0, 1}), 1, 1);
    Ref b = new_csr(false, array_of<double>({1.0}), array_of<int32_t>({0}), array_of<int32_t>({0, 1}), 1, 1);
    a.setattr(RT_STR("has_sorted_indices"), Py_True);
    if (PyObject_GenericSetAttr(b.get(), RT_STR("_has_sorted_indices"), Py_True) < 0) rt::raise();
    return same_sparse(b.get(), a.get());
}

}  // namespace

void set_sorted_indices(PyObject *A) {
    ClassEntry *e = readable_entry(A);
    if (e == &entries()[kCsrMatrix] && e->buildable.passed() && sorted_setter.passes(constructions(), check_sorted_setter)) {
        rt::check(PyObject_GenericSetAttr(A, RT_STR("_has_sorted_indices"), Py_True));
        return;
    }
    Ref::borrow(A).setattr(RT_STR("has_sorted_indices"), Py_True);
}

bool self_check(bool ok, const char *what, ScipyRecord &record, uint64_t stamp) {
    if (ok) return true;
    // A fault of this module only while what the check stands for stayed as it was through it:
    // the SciPy code the check runs can run other Python code (a finaliser, a trace function,
    // another thread) that changes it, even back.
    if (record.stamp() != stamp) throw CheckInconclusive{};
#if RT_DEBUG_CHECKS
    rt::raise(PyExc_SystemError, what);
#else
    (void)what;
    return false;
#endif
}

bool same_sparse(PyObject *built, PyObject *expected) {
    if (Py_TYPE(built) != Py_TYPE(expected)) return false;
    // Snapshots: the comparisons call NumPy.
    Ref a = Ref::steal(PyDict_Items(instance_dict(built).get())), b = Ref::steal(PyDict_Items(instance_dict(expected).get()));
    if (PyList_GET_SIZE(a.get()) != PyList_GET_SIZE(b.get())) return false;
    for (Py_ssize_t n = 0; n < PyList_GET_SIZE(a.get()); n++) {
        PyObject *mine = PyList_GET_ITEM(a.get(), n), *theirs = PyList_GET_ITEM(b.get(), n);
        if (!rt::equal(Ref::borrow(PyTuple_GET_ITEM(mine, 0)), Ref::borrow(PyTuple_GET_ITEM(theirs, 0))) ||
            !same_value(PyTuple_GET_ITEM(mine, 1), PyTuple_GET_ITEM(theirs, 1)))
            return false;
    }
    return true;
}

}  // namespace tk
