// sparseclasses.cpp - SciPy's sparse classes known natively, each piece checked once against
// SciPy itself.
//
// What a SciPy constructor leaves in an instance is learnt from one it builds for known
// arrays: each instance attribute is one of those arrays (or a view of it, or a tuple of
// them), the shape, or a constant (maxprint, a flag). A native construction makes a new
// object of the class (object.__new__, as the class has no __new__ of its own) and makes the
// same assignments in the same order; it is itself checked against SciPy's object before it
// is used. A class whose namespaces (or a base's) bind anything else after that takes
// SciPy's road until they are as they were: rt::TypeWatch says when to compare them.
#include "sparseclasses.h"

#include "runtime/ndarray.h"
#include "runtime/typewatch.h"

#include <numpy/ndarraytypes.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using rt::Ref;
using rt::float64_array;
using rt::int32_array;

namespace tk {

namespace {

enum class Tested { Untested, No, Yes };

// How a constructor lays out an instance: one assignment per attribute, in order.
struct Layout {
    enum class Kind { Input, View, Inputs, Shape, Constant };
    struct Slot {
        Ref name;
        Kind kind;
        int input = -1;                      // Input, View
        std::vector<std::pair<int, bool>> items;  // Inputs: (input, as a view)
        Ref constant;                        // Constant (an immutable object)
    };
    std::vector<Slot> slots;
    // COO: where `row` and `col` live, (slot, item of a tuple slot or -1) for inputs 1 and 2.
    std::pair<int, int> coords[2] = {{-1, -1}, {-1, -1}};
};

struct ClassEntry {
    const char *name;    // scipy.sparse's name of the class
    const char *format;  // what its `format` must say
    bool array;
    Ref type;            // held for the process
    rt::TypeWatch watch;
    rt::ClassSnapshot snapshot;
    bool as_checked = true;  // the class's namespaces are as when first checked
    Tested readable = Tested::Untested;
    Ref format_text;
    Tested buildable = Tested::Untested;  // csr and coo only
    Layout layout;  // set once, with `buildable`, and never changed after
};

struct ClassTable {
    ClassEntry entries[14] = {
        {"csr_matrix", "csr", false}, {"csr_array", "csr", true}, {"coo_matrix", "coo", false},
        {"coo_array", "coo", true},   {"csc_matrix", "csc", false}, {"csc_array", "csc", true},
        {"bsr_matrix", "bsr", false}, {"bsr_array", "bsr", true},   {"dia_matrix", "dia", false},
        {"dia_array", "dia", true},   {"lil_matrix", "lil", false}, {"lil_array", "lil", true},
        {"dok_matrix", "dok", false}, {"dok_array", "dok", true},
    };
};
// Kept for the process and never destroyed: it holds references, and the interpreter may be
// gone by the time static objects are.
ClassTable *table = nullptr;
constexpr int kCsrMatrix = 0, kCsrArray = 1, kCooMatrix = 2, kCooArray = 3;

void load_classes() {
    Ref sparse = sp();
    auto *loaded = new ClassTable;
    for (ClassEntry &e : loaded->entries) {
        Ref t = Ref::steal_or_null(PyObject_GetAttrString(sparse.get(), e.name));
        if (!t) PyErr_Clear();
        else if (PyType_Check(t.get())) e.type = t;
    }
    table = loaded;
}

ClassEntry *entries() {
    if (!table) load_classes();
    return table->entries;
}

ClassEntry *entry_of(PyObject *o) {
    entries();
    for (ClassEntry &e : table->entries)
        if (e.type && (PyObject *)Py_TYPE(o) == e.type.get()) return &e;
    return nullptr;
}

PyTypeObject *type_of(const ClassEntry &e) { return reinterpret_cast<PyTypeObject *>(e.type.get()); }

// A class whose namespace (or a base's) no longer binds what it bound when first checked
// (a member replaced, added or removed) keeps SciPy's road until it is as it was.
bool refresh(ClassEntry &e) {
    PyTypeObject *tp = type_of(e);
    if (e.watch.unchanged(tp)) return e.as_checked;
    if (!e.snapshot.taken()) e.snapshot.take(tp);
    e.as_checked = e.snapshot.same(tp);
    if (e.as_checked) e.watch.record(tp);  // else compared again at the next use
    return e.as_checked;
}

// A check runs SciPy's code: any error it meets means "not this road", never an error of the
// caller's operation.
template <class F>
bool checked(F &&f) {
    try {
        if (f()) return true;
    } catch (const rt::PyErr &) {
    }
    PyErr_Clear();
    return false;
}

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
    e.format_text = Ref::steal(PyUnicode_InternFromString(e.format));
    return true;
}

ClassEntry *readable_entry(PyObject *o) {
    ClassEntry *e = entry_of(o);
    if (!e) return nullptr;
    if (!refresh(*e)) return nullptr;
    if (e->readable == Tested::Untested)
        e->readable = checked([&] { return check_readable(*e); }) ? Tested::Yes : Tested::No;
    return e->readable == Tested::Yes ? e : nullptr;
}

// ---------------------------------------------------------------- construction

bool is_immutable_constant(PyObject *v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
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

Ref stored_value(const Ref &input, bool view) { return view ? rt::full_view(input.get()) : input; }

// The object `layout` describes for these inputs: object.__new__(cls), then the assignments.
Ref build(PyTypeObject *tp, const Layout &layout, const std::vector<Ref> &inputs, const Ref &shape) {
    Ref obj = Ref::steal(tp->tp_alloc(tp, 0));
    for (const Layout::Slot &s : layout.slots) {
        Ref value;
        switch (s.kind) {
        case Layout::Kind::Input: value = inputs[(size_t)s.input]; break;
        case Layout::Kind::View: value = rt::full_view(inputs[(size_t)s.input].get()); break;
        case Layout::Kind::Shape: value = shape; break;
        case Layout::Kind::Constant: value = s.constant; break;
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

// SciPy's constructor of the entry's format called through its class, for known arrays.
Ref scipy_construct(PyObject *cls, bool coo, const std::vector<Ref> &in, const Ref &shape) {
    Ref arg = coo ? rt::tuple({in[0].get(), rt::tuple({in[1].get(), in[2].get()}).get()})
                  : rt::tuple({in[0].get(), in[1].get(), in[2].get()});
    return Ref::borrow(cls).call_kw(RT_KWNAMES("shape"), arg, shape);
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
        if (!PyTuple_CheckExact(v.get()) || PyTuple_GET_SIZE(v.get()) <= item) return Ref();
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

// Learns the constructor's layout from a 2 x 3 sample with two entries into `layout`, builds
// the same natively, and holds the two against each other: attribute for attribute, and
// SciPy's own reading of both (dense values, stored count, format).
bool check_buildable(const ClassEntry &e, bool coo, Layout &layout) {
    PyTypeObject *tp = type_of(e);
    if (tp->tp_new != PyBaseObject_Type.tp_new || tp->tp_setattro != PyObject_GenericSetAttr) return false;
    // The constructor a native construction stands for is SciPy's own: defined in one of its
    // modules (a wrapper defined elsewhere may carry SciPy's __module__, as functools.wraps gives it).
    PyObject *init = rt::find_in_mro(tp, RT_STR("__init__"));
    if (!init || !PyFunction_Check(init)) return false;
    // A str key: the lookup runs no Python code.
    PyObject *module = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(init), RT_STR("__name__"));
    if (!module || !PyUnicode_Check(module) || PyUnicode_Tailmatch(module, RT_STR("scipy."), 0, 6, -1) != 1)
        return false;
    auto inputs = [&] {
        return coo ? std::vector<Ref>{float64_array({1.5, 2.5}), int32_array({0, 1}), int32_array({2, 0})}
                   : std::vector<Ref>{float64_array({1.5, 2.5}), int32_array({2, 0}), int32_array({0, 1, 2})};
    };
    Ref shape = rt::tuple({rt::from(2L).get(), rt::from(3L).get()});
    std::vector<Ref> in = inputs();
    Ref sample = scipy_construct(e.type.get(), coo, in, shape);
    if ((PyObject *)Py_TYPE(sample.get()) != e.type.get() || !learn_layout(sample.get(), in, shape, layout))
        return false;
    std::vector<Ref> again = inputs();
    Ref native = build(tp, layout, again, shape);
    Ref expected = scipy_construct(e.type.get(), coo, inputs(), shape);
    if (!same_sparse(native.get(), expected.get())) return false;
    if (coo && !learn_coords(layout, native)) return false;
    Ref numpy = np();
    Ref dense_native = native.call_method(RT_STR("toarray")), dense_expected = expected.call_method(RT_STR("toarray"));
    return numpy.attr(RT_STR("array_equal"))(dense_native, dense_expected).truth() &&
           rt::equal(native.attr(RT_STR("nnz")), expected.attr(RT_STR("nnz")));
}

// What the native construction takes: new exact arrays, float64 values and int32 indices,
// every length and dimension within int32 (SciPy's constructors keep such arrays as they are).
bool native_inputs(const std::vector<Ref> &in, Py_ssize_t rows, Py_ssize_t cols) {
    for (size_t k = 0; k < in.size(); k++)
        if (!rt::is_exact_ndarray(in[k].get()) || !rt::array_holds(in[k].get(), k == 0 ? NPY_DOUBLE : NPY_INT32))
            return false;
    Py_ssize_t biggest = std::max({rows, cols, rt::array_size(in[0].get()), rt::array_size(in[2].get())});
    return rows >= 0 && cols >= 0 && biggest <= INT32_MAX;
}

// Whether the entry's construction is checked, checking it at the first call. The check runs
// SciPy's code, so another thread may check meanwhile: the first result stands, and the
// layout is never changed once published (builds read it).
bool buildable(ClassEntry &e, bool coo) {
    if (e.buildable == Tested::Untested) {
        Layout learnt;
        bool yes = checked([&] { return check_buildable(e, coo, learnt); });
        if (e.buildable == Tested::Untested) {
            if (yes) e.layout = std::move(learnt);
            e.buildable = yes ? Tested::Yes : Tested::No;
        }
    }
    return e.buildable == Tested::Yes;
}

// The native construction of the entry, or an empty Ref (nothing made) where the Python-level
// call must be made.
Ref native_construct(int index, bool coo, const char *name, const std::vector<Ref> &in, const Ref &shape,
                     Py_ssize_t rows, Py_ssize_t cols) {
    ClassEntry &e = entries()[index];
    // The module-level name is what the Python-level call would construct.
    Ref named = sp().attr(name);
    if (e.type && named.get() == e.type.get() && native_inputs(in, rows, cols)) {
        if (refresh(e) && buildable(e, coo)) return build(type_of(e), e.layout, in, shape);
    }
    return Ref();
}

Ref construct(int index, bool coo, const char *name, std::vector<Ref> in, Py_ssize_t rows, Py_ssize_t cols) {
    Ref shape = rt::tuple({rt::from_ssize(rows).get(), rt::from_ssize(cols).get()});
    if (Ref built = native_construct(index, coo, name, in, shape, rows, cols)) return built;
    return scipy_construct(sp().attr(name).get(), coo, in, shape);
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

int known_sparse(PyObject *o) {
    if (o == Py_None || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || PyComplex_CheckExact(o) ||
        PyUnicode_CheckExact(o) || rt::is_exact_ndarray(o))
        return 0;
    return readable_entry(o) ? 1 : -1;
}

bool scipy_coo_indices(PyObject *o, Ref &row, Ref &col) {
    ClassEntry *e = readable_entry(o);
    if (!e || (e != &entries()[kCooMatrix] && e != &entries()[kCooArray])) return false;
    if (!buildable(*e, true)) return false;
    row = coord_array(e->layout, o, 0);
    col = coord_array(e->layout, o, 1);
    return row && col;
}

Ref new_csr(bool as_array, const Ref &data, const Ref &indices, const Ref &indptr, Py_ssize_t rows, Py_ssize_t cols) {
    return as_array ? construct(kCsrArray, false, "csr_array", {data, indices, indptr}, rows, cols)
                    : construct(kCsrMatrix, false, "csr_matrix", {data, indices, indptr}, rows, cols);
}

Ref new_coo(bool as_array, const Ref &data, const Ref &row, const Ref &col, Py_ssize_t rows, Py_ssize_t cols) {
    return as_array ? construct(kCooArray, true, "coo_array", {data, row, col}, rows, cols)
                    : construct(kCooMatrix, true, "coo_matrix", {data, row, col}, rows, cols);
}

Ref native_coo(const Ref &data, const Ref &row, const Ref &col, Py_ssize_t rows, Py_ssize_t cols) {
    Ref shape = rt::tuple({rt::from_ssize(rows).get(), rt::from_ssize(cols).get()});
    return native_construct(kCooMatrix, true, "coo_matrix", {data, row, col}, shape, rows, cols);
}

Ref new_canonical_csr(const Ref &data, const Ref &indices, const Ref &indptr, Py_ssize_t rows, Py_ssize_t cols) {
    Ref shape = rt::tuple({rt::from_ssize(rows).get(), rt::from_ssize(cols).get()});
    Ref A = native_construct(kCsrMatrix, false, "csr_matrix", {data, indices, indptr}, shape, rows, cols);
    if (!A) return Ref();
    rt::check(PyObject_GenericSetAttr(A.get(), RT_STR("_has_canonical_format"), Py_True));
    rt::check(PyObject_GenericSetAttr(A.get(), RT_STR("_has_sorted_indices"), Py_True));
    return A;
}

namespace {

Tested sorted_setter = Tested::Untested;

// The property's effect, learnt on two copies of one sample: after SciPy's setter, the
// instance holds exactly one more attribute, `_has_sorted_indices`, set to True.
bool check_sorted_setter() {
    Ref a = new_csr(false, float64_array({1.0}), int32_array({0}), int32_array({0, 1}), 1, 1);
    Ref b = new_csr(false, float64_array({1.0}), int32_array({0}), int32_array({0, 1}), 1, 1);
    a.setattr(RT_STR("has_sorted_indices"), Py_True);
    if (PyObject_GenericSetAttr(b.get(), RT_STR("_has_sorted_indices"), Py_True) < 0) rt::raise();
    return same_sparse(b.get(), a.get());
}

}  // namespace

void set_sorted_indices(PyObject *A) {
    ClassEntry *e = readable_entry(A);
    if (e == &entries()[kCsrMatrix] && e->buildable == Tested::Yes) {
        if (sorted_setter == Tested::Untested) sorted_setter = checked(check_sorted_setter) ? Tested::Yes : Tested::No;
        if (sorted_setter == Tested::Yes) {
            rt::check(PyObject_GenericSetAttr(A, RT_STR("_has_sorted_indices"), Py_True));
            return;
        }
    }
    Ref::borrow(A).setattr(RT_STR("has_sorted_indices"), Py_True);
}

// ---------------------------------------------------------------- comparison

namespace {

bool same_value(PyObject *a, PyObject *b) {
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyTuple_CheckExact(a)) {
        if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); i++)
            if (!same_value(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
        return true;
    }
    if (rt::is_exact_ndarray(a)) {
        // Cell by cell as bytes: a sign of zero or a NaN's bits are part of the value.
        Ref x = Ref::borrow(a), y = Ref::borrow(b);
        return rt::equal(x.attr(RT_STR("dtype")), y.attr(RT_STR("dtype"))) &&
               rt::equal(x.attr(RT_STR("shape")), y.attr(RT_STR("shape"))) &&
               rt::equal(x.call_method(RT_STR("tobytes")), y.call_method(RT_STR("tobytes")));
    }
    return is_immutable_constant(a) && rt::equal(Ref::borrow(a), Ref::borrow(b));
}

}  // namespace

bool checked_once(int &state, bool (*check)()) {
    if (state < 0) state = checked(check) ? 1 : 0;
    return state == 1;
}

bool same_sparse(PyObject *built, PyObject *expected, bool ordered) {
    if (Py_TYPE(built) != Py_TYPE(expected)) return false;
    Ref a = instance_dict(built), b = instance_dict(expected);
    if (PyDict_GET_SIZE(a.get()) != PyDict_GET_SIZE(b.get())) return false;
    // Snapshots: the comparisons call NumPy.
    Ref mine = Ref::steal(PyDict_Items(a.get())), items = Ref::steal(PyDict_Items(b.get()));
    for (Py_ssize_t n = 0; n < PyList_GET_SIZE(items.get()); n++) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), n));
        PyObject *name = PyTuple_GET_ITEM(item.get(), 0);
        if (ordered && (n >= PyList_GET_SIZE(mine.get()) ||
                        !rt::equal(Ref::borrow(PyTuple_GET_ITEM(PyList_GET_ITEM(mine.get(), n), 0)), Ref::borrow(name))))
            return false;
        PyObject *found = PyDict_GetItemWithError(a.get(), name);
        if (!found) {
            if (PyErr_Occurred()) rt::raise();
            return false;
        }
        Ref held = Ref::borrow(found);
        if (!same_value(held.get(), PyTuple_GET_ITEM(item.get(), 1))) return false;
    }
    return true;
}

}  // namespace tk
