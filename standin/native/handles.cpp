/* handles.cpp - the element handles Var, Constr, QConstr, GenConstr and SOS, and the
 * model's bulk work on them.
 *
 * Owns: the five handle types (fields `_cmodel`, the kind's index attribute, `_name` and
 * `_id`, each settable and deletable like a slot; `__cindex__()`, repr, identity equality
 * and hashing, weak references; `_typename` and `_typeenum` on the class), and the
 * functions the model calls per batch of elements: new handles for new library elements,
 * the index refresh after an update, the handles of the committed elements, and raw
 * attribute values set per handle.
 * Does not own: Var's operators (expressions.cpp) or the Model class (quovrapy._problem).
 *
 * A handle whose fields hold only atomic objects (None, str, int, the pointer wrapper) is
 * left untracked by the cyclic collector, so that millions of variables do not lengthen
 * every collection; storing a container in a field tracks it again.
 */
#include "native.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "zvsim.h"

namespace standin {

PyTypeObject Var_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

struct HandleObject {
    PyObject_HEAD
    PyObject *cmodel;  /* _cmodel: the model's wrapped pointer, or None */
    PyObject *index;   /* the kind's index attribute: >= 0 in the model, -1 pending, <= -2 removed */
    PyObject *name;    /* _name */
    PyObject *id;      /* _id: the library's element id; None for a handle no model made */
    PyObject *weakrefs;
};

HandleObject *as_handle(PyObject *o) { return reinterpret_cast<HandleObject *>(o); }

/* A field as an attribute: its name (for messages) and its place. */
struct FieldSpec {
    const char *name;
    size_t offset;
};

PyTypeObject Constr_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject QConstr_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject GenConstr_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject SOS_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

/* One element kind: its library number (the class's _typeenum), class, index attribute,
 * constructor keywords and the library attribute holding element names. */
struct Kind {
    int number;
    const char *type_name;
    const char *full_name;
    PyTypeObject *type;
    FieldSpec index;
    const char *init_format;
    const char *keywords[4];
    const char *name_attr;  // none for SOS
    const char *doc;
    PyGetSetDef getset[5];
};

const FieldSpec cmodel_field{"_cmodel", offsetof(HandleObject, cmodel)};
const FieldSpec name_field{"_name", offsetof(HandleObject, name)};
const FieldSpec id_field{"_id", offsetof(HandleObject, id)};

Kind kinds[] = {
    {KIND_VAR, "Var", "quovrapy._nucleus.Var", &Var_Type, {"_colno", offsetof(HandleObject, index)}, "|OOO:Var",
     {"cmodel", "colno", "name", nullptr}, "VarName",
     "A variable of a model. Index attribute `_colno`: >= 0 in the model, -1 pending an update, "
     "-2 or less once removed.", {}},
    {KIND_CONSTR, "Constr", "quovrapy._nucleus.Constr", &Constr_Type, {"_rowno", offsetof(HandleObject, index)}, "|OOO:Constr",
     {"cmodel", "rowno", "name", nullptr}, "ConstrName", "A linear constraint of a model.", {}},
    {KIND_SOS, "SOS", "quovrapy._nucleus.SOS", &SOS_Type, {"_sosno", offsetof(HandleObject, index)}, "|OOO:SOS",
     {"cmodel", "sosno", "name", nullptr}, nullptr, "An SOS constraint of a model.", {}},
    {KIND_QCONSTR, "QConstr", "quovrapy._nucleus.QConstr", &QConstr_Type, {"_qconstrno", offsetof(HandleObject, index)}, "|OOO:QConstr",
     {"cmodel", "qconstrno", "name", nullptr}, "QCName", "A quadratic constraint of a model.", {}},
    {KIND_GENCONSTR, "GenConstr", "quovrapy._nucleus.GenConstr", &GenConstr_Type, {"_genconstrno", offsetof(HandleObject, index)},
     "|OOO:GenConstr", {"cmodel", "genconstrno", "name", nullptr}, "GenConstrName",
     "A general constraint of a model.", {}},
};

const Kind *kind_numbered(int number) {
    for (const Kind &k : kinds)
        if (k.number == number) return &k;
    PyErr_Format(PyExc_ValueError, "unknown element kind %d", number);
    return nullptr;
}

/* The kind of a handle object; NULL (no error set) for any other object. */
const Kind *kind_of(PyObject *o) {
    for (const Kind &k : kinds)
        if (PyObject_TypeCheck(o, k.type)) return &k;
    return nullptr;
}

}  // namespace

bool is_untracked_handle(PyObject *o) {
    return (Py_TYPE(o) == &Var_Type || kind_of(o)) && !PyObject_GC_IsTracked(o);
}

namespace {

const char *short_type_name(PyObject *o) {
    const char *dot = std::strrchr(Py_TYPE(o)->tp_name, '.');
    return dot ? dot + 1 : Py_TYPE(o)->tp_name;
}

PyObject **field_slot(PyObject *self, const FieldSpec *f) {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + f->offset);
}

bool holds_container(HandleObject *h) {
    for (PyObject *v : {h->cmodel, h->index, h->name, h->id})
        if (v && PyObject_IS_GC(v)) return true;
    return false;
}

/* ------------------------------------------------------------------ the handle type */

PyObject *get_field(PyObject *self, const FieldSpec &f) {
    PyObject *v = *field_slot(self, &f);
    if (!v) return PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", short_type_name(self), f.name);
    return Py_NewRef(v);
}

/* Stores (value NULL: deletes) a field as a slot does; a container stored in a field makes
 * the collector track the handle. */
int set_field(PyObject *self, const FieldSpec &f, PyObject *value) {
    PyObject **slot = field_slot(self, &f);
    if (!value && !*slot) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", short_type_name(self), f.name);
        return -1;
    }
    PyObject *old = *slot;
    *slot = Py_XNewRef(value);
    if (value && PyObject_IS_GC(value)) track(self);
    Py_XDECREF(old);
    return 0;
}

PyObject *handle_field_get(PyObject *self, void *closure) { return get_field(self, *static_cast<FieldSpec *>(closure)); }

int handle_field_set(PyObject *self, PyObject *value, void *closure) {
    return set_field(self, *static_cast<FieldSpec *>(closure), value);
}

/* A new handle of kind k; steals index, name and id. */
PyObject *new_handle(const Kind &k, PyObject *cmodel, PyObject *index, PyObject *name, PyObject *id) {
    Ref i(index), n(name), e(id);
    if (!i || !n || !e) return nullptr;
    HandleObject *h = PyObject_GC_New(HandleObject, k.type);
    if (!h) return nullptr;
    h->cmodel = Py_NewRef(cmodel);
    h->index = i.release();
    h->name = n.release();
    h->id = e.release();
    h->weakrefs = nullptr;
    if (holds_container(h)) PyObject_GC_Track(h);
    return reinterpret_cast<PyObject *>(h);
}

int handle_init(PyObject *self, PyObject *args, PyObject *kwds) {
    const Kind *k = kind_of(self);
    PyObject *cmodel = Py_None, *index = nullptr, *name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, k->init_format, const_cast<char **>(k->keywords), &cmodel, &index,
                                     &name))
        return -1;
    Ref default_index;
    if (!index) {
        default_index = Ref(PyLong_FromLong(-1));
        if (!(index = default_index.get())) return -1;
    }
    PyObject *values[] = {cmodel, index, name, Py_None};
    const FieldSpec *fields[] = {&cmodel_field, &k->index, &name_field, &id_field};
    for (int i = 0; i < 4; ++i)
        if (set_field(self, *fields[i], values[i]) < 0) return -1;
    // A subclass instance may carry a __dict__: only the handle types themselves go untracked.
    if (Py_TYPE(self) == k->type && !holds_container(as_handle(self))) PyObject_GC_UnTrack(self);
    return 0;
}

using HandleFields = ObjectFields<HandleObject, &HandleObject::cmodel, &HandleObject::index, &HandleObject::name,
                                  &HandleObject::id>;

int handle_clear(PyObject *self) {
    HandleFields::clear(self);
    return 0;
}

void handle_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    if (as_handle(self)->weakrefs) PyObject_ClearWeakRefs(self);
    handle_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject *handle_cindex(PyObject *self, PyObject *) { return get_field(self, kind_of(self)->index); }

/* "<Var name>", or "<Var C3>" by index when the name is empty; the constraint handles
 * write "<Constr R3>" and take their label from the class's _typename. */
PyObject *handle_repr(PyObject *self) {
    const Kind *k = kind_of(self);
    HandleObject *h = as_handle(self);
    bool var = k->number == KIND_VAR;
    Ref name = Ref::borrow(h->name);
    if (!name && !var) return get_field(self, name_field);
    int named = name ? PyObject_IsTrue(name.get()) : 0;
    if (named < 0) return nullptr;
    Ref label;
    if (named) {
        label = Ref(PyObject_Str(name.get()));
    } else {
        Ref index(var && !h->index ? PyLong_FromLong(-1) : handle_cindex(self, nullptr));
        Ref format(PyUnicode_FromString(var ? "C%d" : "R%d"));
        if (!index || !format) return nullptr;
        label = Ref(PyUnicode_Format(format.get(), index.get()));
    }
    if (!label) return nullptr;
    if (var) return PyUnicode_FromFormat("<Var %S>", label.get());
    Ref type_name(PyObject_GetAttrString(self, "_typename"));
    if (!type_name) return nullptr;
    return PyUnicode_FromFormat("<%S %S>", type_name.get(), label.get());
}

/* copy/pickle: a new handle with the same fields (slot state, as for a class with slots). */
PyObject *handle_reduce(PyObject *self, PyObject *) {
    const Kind *k = kind_of(self);
    HandleObject *h = as_handle(self);
    Ref state(PyDict_New());
    if (!state) return nullptr;
    std::pair<const char *, PyObject *> fields[] = {
        {cmodel_field.name, h->cmodel}, {k->index.name, h->index}, {name_field.name, h->name}, {id_field.name, h->id}};
    for (auto &f : fields) {
        Ref value = Ref::borrow(f.second);  // storing may run a key's __eq__; the field may change
        if (value && PyDict_SetItemString(state.get(), f.first, value.get()) < 0) return nullptr;
    }
    return Py_BuildValue("(O()(OO))", reinterpret_cast<PyObject *>(Py_TYPE(self)), Py_None, state.get());
}

PyMethodDef handle_methods[] = {
    {"__cindex__", handle_cindex, METH_NOARGS, "The element's index attribute."},
    {"__reduce__", handle_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyNumberMethods var_as_number = {};

/* ------------------------------------------------------------------ bulk work of the model */

/* The library's id of a handle a model made. */
bool element_id(PyObject *h, const Kind **kind, long long *id) {
    *kind = kind_of(h);
    if (!*kind) {
        PyErr_Format(PyExc_TypeError, "expected an element handle, not %.200s", Py_TYPE(h)->tp_name);
        return false;
    }
    PyObject *e = as_handle(h)->id;
    if (!e || !PyLong_Check(e)) {
        PyErr_Format(PyExc_TypeError, "%.200s handle was not made by a model", (*kind)->type_name);
        return false;
    }
    *id = PyLong_AsLongLong(e);
    return !(*id == -1 && PyErr_Occurred());
}

/* Sets a handle's index field (stealing index); an old value other than an int is handed
 * to `released`, since releasing it may run Python code. */
bool set_index(PyObject *h, PyObject *index, ListBuilder &released) {
    PyObject *old = as_handle(h)->index;
    as_handle(h)->index = index;
    if (!old) return true;
    if (!PyLong_CheckExact(old)) return released.push(old);
    Py_DECREF(old);
    return true;
}

/* Row-major element indices of a shape, as the suffix of element names: "[1,2]". */
class IndexSuffix {
public:
    explicit IndexSuffix(std::vector<Py_ssize_t> dims) : dims_(std::move(dims)), at_(dims_.size(), 0) {}
    PyObject *text() const {
        std::string s = "[";
        for (size_t d = 0; d < at_.size(); ++d) s += (d ? "," : "") + std::to_string(at_[d]);
        s += "]";
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    void next() {
        for (size_t d = at_.size(); d-- > 0;) {
            if (++at_[d] < dims_[d]) return;
            at_[d] = 0;
        }
    }
private:
    std::vector<Py_ssize_t> dims_, at_;
};

/* A shape tuple as dimensions and their product. */
bool read_shape(PyObject *shape, std::vector<Py_ssize_t> &dims, Py_ssize_t *count) {
    if (!PyTuple_Check(shape)) {
        PyErr_SetString(PyExc_TypeError, "shape must be a tuple");
        return false;
    }
    Py_ssize_t n = 1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
        Py_ssize_t d = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape, i));
        if (d == -1 && PyErr_Occurred()) return false;
        if (d < 0) {
            PyErr_SetString(PyExc_ValueError, "negative dimension");
            return false;
        }
        if (d && n > PY_SSIZE_T_MAX / d) {
            PyErr_SetString(PyExc_OverflowError, "too many elements");
            return false;
        }
        n *= d;
        try {
            dims.push_back(d);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return false;
        }
    }
    *count = n;
    return true;
}

/* add_handles(cmodel, kind, store, shape, names) -> (status, handles): new elements of one
 * kind for `shape` (row-major), each with a new pending handle stored in store[id]. names:
 * None, a base name (element names "base[i,j]", the base alone for shape ()) or one name
 * per element; true names also go to the library. A failed element addition makes no
 * handle and returns its status. */
PyObject *py_add_handles(PyObject *, PyObject *args) {
    PyObject *cm, *store, *shape, *names;
    int number;
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "OiO!OO:add_handles", &cm, &number, &PyDict_Type, &store, &shape, &names) ||
        !conv_model(cm, &m))
        return nullptr;
    const Kind *k = kind_numbered(number);
    std::vector<Py_ssize_t> dims;
    Py_ssize_t n = 0;
    if (!k || !read_shape(shape, dims, &n)) return nullptr;
    bool base = PyUnicode_Check(names) && PyUnicode_GET_LENGTH(names) > 0;
    Ref listed;
    if (names != Py_None && !PyUnicode_Check(names)) {
        listed = Ref(PySequence_Fast(names, "names must be None, a str or a sequence"));
        if (!listed) return nullptr;
        if (PySequence_Fast_GET_SIZE(listed.get()) != n) return PyErr_Format(PyExc_ValueError, "%zd names for %zd elements", PySequence_Fast_GET_SIZE(listed.get()), n);
    }
    if (n > INT_MAX) return PyErr_Format(PyExc_OverflowError, "%zd elements in one call", n);
    std::vector<long long> ids;
    try {
        ids.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    if (int st = zvsim_add_n(m, number, static_cast<int>(n), ids.data())) return status_pair(st, PyList_New(0));
    GcPause pause;
    ListBuilder handles;
    Ref pending(PyLong_FromLong(-1));
    if (!pending) return nullptr;
    IndexSuffix suffix(dims);
    for (Py_ssize_t i = 0; i < n; ++i, suffix.next()) {
        Ref name;
        if (base)
            name = dims.empty() ? Ref::borrow(names) : Ref(suffix.text());
        else
            name = Ref::borrow(listed ? PySequence_Fast_GET_ITEM(listed.get(), i) : Py_None);
        if (base && !dims.empty() && name) name = Ref(PyUnicode_Concat(names, name.get()));
        Ref id(PyLong_FromLongLong(ids[static_cast<size_t>(i)]));
        if (!name || !id) return nullptr;
        PyObject *h = new_handle(*k, cm, Py_NewRef(pending.get()), name.release(), Py_NewRef(id.get()));
        if (!handles.push(h) || PyDict_SetItem(store, id.get(), h) < 0) return nullptr;
    }
    Ref out(handles.finish());
    if (!out) return nullptr;
    if (!k->name_attr || names == Py_None) return status_pair(0, out.release());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *h = PyList_GET_ITEM(out.get(), i);
        Ref name = Ref::borrow(as_handle(h)->name);
        int named = name ? PyObject_IsTrue(name.get()) : 0;
        if (named < 0) return nullptr;
        if (!named) continue;
        std::string text;
        if (!conv_text(name.get(), &text)) return nullptr;
        int st = zvsim_raw_setstr(m, number, ids[static_cast<size_t>(i)], k->name_attr, text.c_str());
        if (st) return status_pair(st, out.release());
    }
    return status_pair(0, out.release());
}

/* refresh_handles(cmodel, kind, store): after an update, every stored handle's index is
 * re-read from the library; removed ones get -2 and leave the store. */
PyObject *py_refresh_handles(PyObject *, PyObject *args) {
    PyObject *store;
    int number;
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "O&iO!:refresh_handles", conv_model, &m, &number, &PyDict_Type, &store)) return nullptr;
    const Kind *k = kind_numbered(number);
    if (!k) return nullptr;
    ListBuilder gone, released;  // owned; dropped once the loop no longer walks the store
    Py_ssize_t pos = 0;
    PyObject *key, *h;
    // No Python code runs in this loop (int keys, handle values), so the store stays as walked.
    while (PyDict_Next(store, &pos, &key, &h)) {
        if (!PyLong_Check(key) || !PyObject_TypeCheck(h, k->type)) {
            PyErr_SetString(PyExc_TypeError, "the store maps int element ids to handles of its kind");
            return nullptr;
        }
        long long id = PyLong_AsLongLong(key);
        if (id == -1 && PyErr_Occurred()) return nullptr;
        int idx = zvsim_index(m, number, id);
        PyObject *index = PyLong_FromLong(idx <= -2 ? -2 : idx);
        if (!index) return nullptr;
        if (!set_index(h, index, released)) return nullptr;
        if (idx <= -2 && !gone.push(Py_NewRef(key))) return nullptr;
    }
    Ref dropped(gone.finish());
    if (!dropped) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dropped.get()); ++i)
        if (PyDict_DelItem(store, PyList_GET_ITEM(dropped.get(), i)) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
            PyErr_Clear();  // dropped meanwhile by a released value's finaliser
        }
    Py_RETURN_NONE;
}

/* committed_handles(cmodel, kind, store) -> (status, handles): the handles of the committed
 * elements in index order; those not in the store (a loaded model) are made and stored. */
PyObject *py_committed_handles(PyObject *, PyObject *args) {
    PyObject *cm, *store;
    int number;
    QVRmodel *m;
    if (!PyArg_ParseTuple(args, "OiO!:committed_handles", &cm, &number, &PyDict_Type, &store) || !conv_model(cm, &m))
        return nullptr;
    const Kind *k = kind_numbered(number);
    if (!k) return nullptr;
    int n = zvsim_count(m, number);
    if (n < 0) return status_pair(QVR_ERROR_INVALID_ARGUMENT, PyList_New(0));
    GcPause pause;
    ListBuilder handles, released;
    for (int idx = 0; idx < n; ++idx) {
        long long id = 0;
        int st = zvsim_id_at(m, number, idx, &id);
        if (st) return status_pair(st, PyList_New(0));
        Ref key(PyLong_FromLongLong(id)), index(PyLong_FromLong(idx));
        if (!key || !index) return nullptr;
        Ref h = Ref::borrow(PyDict_GetItemWithError(store, key.get()));
        if (!h && PyErr_Occurred()) return nullptr;
        if (h && !PyObject_TypeCheck(h.get(), k->type)) {
            PyErr_SetString(PyExc_TypeError, "the store maps int element ids to handles of its kind");
            return nullptr;
        }
        if (h) {
            if (!set_index(h.get(), index.release(), released)) return nullptr;
        } else {
            h = Ref(new_handle(*k, cm, index.release(), Py_NewRef(Py_None), Py_NewRef(key.get())));
            if (!h || PyDict_SetItem(store, key.get(), h.get()) < 0) return nullptr;
        }
        if (!handles.push(h.release())) return nullptr;
    }
    return status_pair(0, handles.finish());
}

/* A buffer of C doubles, or nothing when the object exports none. */
struct DoubleBuffer {
    Py_buffer view{};
    bool held = false;
    ~DoubleBuffer() { if (held) PyBuffer_Release(&view); }
    bool open(PyObject *o) {
        if (!PyObject_CheckBuffer(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return true;
        if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        held = true;
        const char *f = view.format ? view.format : "B";
        if ((std::strcmp(f, "d") != 0 && std::strcmp(f, "<d") != 0 && std::strcmp(f, "=d") != 0) ||
            view.itemsize != sizeof(double)) {
            PyBuffer_Release(&view);
            held = false;
        }
        return true;
    }
    Py_ssize_t size() const { return view.len / static_cast<Py_ssize_t>(sizeof(double)); }
    double at(Py_ssize_t i) const { return static_cast<const double *>(view.buf)[i]; }
};

/* raw_set_cells(cmodel, handles, name, typecode, values, skip) -> status: sets the raw
 * attribute `name` of each handle's element to its value (values: a buffer of doubles or a
 * sequence, one value per handle), leaving alone those whose value equals skip (None: set
 * all). Stops at the first nonzero status and returns it. */
/* Numbers for the handles of a sequence, those equal to skip left alone, in one library
 * call: reading the handles' ids runs no Python code. */
PyObject *set_doubles(QVRmodel *m, PyObject *handles, const std::string &name, const DoubleBuffer &values,
                      bool skipping, double skip) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(handles);
    std::vector<long long> ids;
    std::vector<double> chosen;
    int kind = 0;
    try {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (skipping && values.at(i) == skip) continue;
            const Kind *k;
            long long id;
            if (!element_id(PySequence_Fast_GET_ITEM(handles, i), &k, &id)) return nullptr;
            if (kind && k->number != kind)
                return PyErr_Format(PyExc_TypeError, "handles of one kind expected");
            kind = k->number;
            ids.push_back(id);
            chosen.push_back(values.at(i));
        }
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    if (ids.empty()) return PyLong_FromLong(0);
    if (ids.size() > static_cast<size_t>(INT_MAX)) return PyErr_Format(PyExc_OverflowError, "too many values");
    return PyLong_FromLong(
        zvsim_raw_setdbl_n(m, kind, name.c_str(), static_cast<int>(ids.size()), ids.data(), chosen.data()));
}

PyObject *py_raw_set_cells(PyObject *, PyObject *args) {
    QVRmodel *m;
    PyObject *handles, *values, *skip;
    std::string name;
    int code;
    if (!PyArg_ParseTuple(args, "O&OO&COO:raw_set_cells", conv_model, &m, &handles, conv_text, &name, &code, &values,
                          &skip))
        return nullptr;
    Ref hs(PySequence_Fast(handles, "handles must be a sequence"));
    if (!hs) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(hs.get());
    DoubleBuffer doubles;
    if (!doubles.open(values)) return nullptr;
    Ref listed;
    if (!doubles.held && !(listed = Ref(PySequence_Fast(values, "values must be a sequence")))) return nullptr;
    Py_ssize_t nvalues = doubles.held ? doubles.size() : PySequence_Fast_GET_SIZE(listed.get());
    if (nvalues != n) return PyErr_Format(PyExc_ValueError, "%zd values for %zd handles", nvalues, n);
    double skip_value = 0.0;
    if (doubles.held && skip != Py_None) {
        skip_value = PyFloat_AsDouble(skip);
        if (skip_value == -1.0 && PyErr_Occurred()) return nullptr;
    }
    if (doubles.held) return set_doubles(m, hs.get(), name, doubles, skip != Py_None, skip_value);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= PySequence_Fast_GET_SIZE(hs.get()) || (listed && i >= PySequence_Fast_GET_SIZE(listed.get())))
            return PyErr_Format(PyExc_RuntimeError, "a sequence changed size during the operation");
        Ref value;
        if (listed) {
            value = Ref::borrow(PySequence_Fast_GET_ITEM(listed.get(), i));
            int same = skip == Py_None ? 0 : PyObject_RichCompareBool(value.get(), skip, Py_EQ);
            if (same < 0) return nullptr;
            if (same) continue;
        } else if (skip != Py_None && doubles.at(i) == skip_value) {
            continue;
        }
        Ref h = Ref::borrow(PySequence_Fast_GET_ITEM(hs.get(), i));
        const Kind *k;
        long long id;
        int st;
        if (!element_id(h.get(), &k, &id)) return nullptr;
        if (!listed)
            st = zvsim_raw_setdbl(m, k->number, id, name.c_str(), doubles.at(i));
        else if (raw_set_value(m, k->number, id, name.c_str(), code, value.get(), &st) < 0)
            return nullptr;
        if (st) return PyLong_FromLong(st);
    }
    return PyLong_FromLong(0);
}

}  // namespace

bool handle_id(PyObject *h, int kind, long long *id) {
    const Kind *k;
    if (!element_id(h, &k, id)) return false;
    if (k->number == kind) return true;
    const Kind *want = kind_numbered(kind);
    if (want) PyErr_Format(PyExc_TypeError, "expected a %s handle, not %s", want->type_name, k->type_name);
    return false;
}

PyMethodDef handle_functions[] = {
    {"add_handles", py_add_handles, METH_VARARGS,
     "add_handles(cmodel, kind, store, shape, names) -> (status, handles): new elements with their handles."},
    {"refresh_handles", py_refresh_handles, METH_VARARGS,
     "refresh_handles(cmodel, kind, store): re-reads the index of every stored handle after an update."},
    {"committed_handles", py_committed_handles, METH_VARARGS,
     "committed_handles(cmodel, kind, store) -> (status, handles): the handles of the committed elements."},
    {"raw_set_cells", py_raw_set_cells, METH_VARARGS,
     "raw_set_cells(cmodel, handles, name, typecode, values, skip) -> status: raw values, one per handle."},
    {nullptr, nullptr, 0, nullptr},
};

int ready_handle_types(PyObject *module) {
    for (Kind &k : kinds) {
        const FieldSpec *fields[] = {&cmodel_field, &k.index, &name_field, &id_field};
        for (int i = 0; i < 4; ++i)
            k.getset[i] = {fields[i]->name, handle_field_get, handle_field_set, nullptr,
                           const_cast<FieldSpec *>(fields[i])};
        k.getset[4] = {nullptr, nullptr, nullptr, nullptr, nullptr};
        PyTypeObject &t = *k.type;
        t.tp_name = k.full_name;  // the module that offers the class
        t.tp_basicsize = sizeof(HandleObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
        t.tp_doc = k.doc;
        t.tp_new = PyType_GenericNew;
        t.tp_init = handle_init;
        t.tp_dealloc = handle_dealloc;
        t.tp_traverse = HandleFields::traverse;
        t.tp_clear = handle_clear;
        t.tp_repr = handle_repr;
        t.tp_hash = PyBaseObject_Type.tp_hash;  // identity, also for Var, whose == builds a constraint
        t.tp_weaklistoffset = offsetof(HandleObject, weakrefs);
        t.tp_methods = handle_methods;
        t.tp_getset = k.getset;
        if (k.number == KIND_VAR) {
            var_as_number.nb_add = var_nb_add;
            var_as_number.nb_subtract = var_nb_subtract;
            var_as_number.nb_multiply = var_nb_multiply;
            var_as_number.nb_true_divide = var_nb_true_divide;
            var_as_number.nb_power = var_nb_power;
            var_as_number.nb_negative = var_nb_negative;
            var_as_number.nb_positive = var_nb_positive;
            t.tp_as_number = &var_as_number;
            t.tp_richcompare = var_richcompare;
        }
        if (PyType_Ready(&t) < 0) return -1;
        Ref type_name(PyUnicode_FromString(k.type_name)), type_number(PyLong_FromLong(k.number));
        if (!type_name || !type_number || PyDict_SetItemString(t.tp_dict, "_typename", type_name.get()) < 0 ||
            PyDict_SetItemString(t.tp_dict, "_typeenum", type_number.get()) < 0)
            return -1;
        PyType_Modified(&t);
        if (PyModule_AddObjectRef(module, k.type_name, reinterpret_cast<PyObject *>(&t)) < 0) return -1;
    }
    return 0;
}

}  // namespace standin
