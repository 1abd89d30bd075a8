// handle.cpp - the members every matrix handle shares: bulk access to solver attributes
// through the attribute bridge (quovrapy._propio), the attribute hooks, and the index array
// of the elements. Each handle class supplies its HandleKind (object type, message texts).
#include "handle.h"

#include "runtime/function.h"
#include "runtime/typewatch.h"

#include <structmember.h>

#include <cstring>

using rt::Ref;

namespace tk {

void set_instance_attr(PyObject *self, PyObject *name, PyObject *value) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    rt::check(PyDict_SetItem(dict.get(), name, value));
}

// Python's `'...' + s + '...'` messages.
[[noreturn]] static void raise_attr_text(const char *prefix, PyObject *name, const char *suffix) {
    rt::raisef(PyExc_AttributeError, "%s%U%s", prefix, Ref::steal(PyObject_Str(name)).get(), suffix);
}

// Reads one attribute of many objects as PyObject_GetAttr does. For objects with the generic
// attribute lookup, the data descriptor found on their type (a slot or a C getter, which win
// over the instance dictionary) is taken once and used directly while the type stays as it
// was (rt::TypeWatch); a type that cannot be watched, or a descriptor made for a class the
// object's is not (its __get__ refuses the object), is read through the generic lookup.
class AttrReader {
#ifdef Py_RELATIVE_OFFSET
    static constexpr int kRelativeOffset = Py_RELATIVE_OFFSET;  // an offset the member's reader refuses
#else
    static constexpr int kRelativeOffset = 0;
#endif

public:
    explicit AttrReader(PyObject *name) : name_(name) {}

    Ref operator()(PyObject *o) {
        PyTypeObject *tp = Py_TYPE(o);
        if (!watch_.unchanged(tp)) resolve(tp);
        if (slot_ >= 0) {
            PyObject *v;
            std::memcpy(&v, (char *)o + slot_, sizeof v);
            if (v) return Ref::borrow(v);
        }
        Ref keep = Ref::borrow(o);  // the getter may run Python code that drops the element
        if (getter_) return Ref::steal(getter_(o, closure_));
        return keep.attr(name_);
    }

private:
    void resolve(PyTypeObject *tp) {
        slot_ = -1;
        getter_ = nullptr;
        closure_ = nullptr;
        watch_.record(tp);
        PyObject *descr = rt::find_in_mro(tp, name_);  // borrowed; runs no Python code
        if (!watch_.unchanged(tp) || tp->tp_getattro != PyObject_GenericGetAttr || !descr) return;
        bool member = Py_IS_TYPE(descr, &PyMemberDescr_Type), getset = Py_IS_TYPE(descr, &PyGetSetDescr_Type);
        // The test of the descriptor's own __get__: a slot or getter of another class (one
        // assigned under this name) would read past the object or misread it.
        if (!(member || getset) || !PyDescr_TYPE(descr) || !PyType_IsSubtype(tp, PyDescr_TYPE(descr))) return;
        if (member) {
            PyMemberDef *m = ((PyMemberDescrObject *)descr)->d_member;
            if ((m->type == T_OBJECT_EX || m->type == T_OBJECT) && !(m->flags & (PY_AUDIT_READ | kRelativeOffset)))
                slot_ = m->offset;
        } else {
            PyGetSetDef *gs = ((PyGetSetDescrObject *)descr)->d_getset;
            getter_ = gs->get;
            closure_ = gs->closure;
        }
    }

    PyObject *name_;
    rt::TypeWatch watch_;  // the type the descriptor below was found on
    Py_ssize_t slot_ = -1;  // offset of an object slot
    getter getter_ = nullptr;
    void *closure_ = nullptr;
};

// QVR.Error.NOT_IN_MODEL, read now.
static Ref not_in_model_code() { return RT_GLOBAL(g_globals, "QVR").attr(RT_STR("Error")).attr(RT_STR("NOT_IN_MODEL")); }

// Refuses an element of another model than the handle's. A list call addresses one model,
// the handle's _cmodel, where an element of another model would be read or written at its
// own index. The same model is the same wrapper object (a model gives its one wrapper to
// every element it makes) or a wrapper of the same raw handle.
class ModelCheck {
public:
    ModelCheck(const Ref &cmodel, const HandleKind &kind) : cmodel_(cmodel), kind_(kind), read_model_(RT_STR("_cmodel")) {}

    void operator()(PyObject *element) {
        Ref model = read_model_(element);
        if (model.is(cmodel_) || same_handle(model)) return;
        Ref text = Ref::steal(PyUnicode_FromFormat("%s holds elements of more than one model", kind_.class_name));
        rt::raise_quovra(g_globals, not_in_model_code(), text);
    }

private:
    bool same_handle(const Ref &model) {
        if (!raw_known_) {
            raw_ = rt::unwrap(g_ptr, cmodel_.get());
            raw_known_ = true;
        }
        return raw_ && rt::unwrap(g_ptr, model.get()) == raw_;
    }

    Ref cmodel_;
    const HandleKind &kind_;
    AttrReader read_model_;
    void *raw_ = nullptr;
    bool raw_known_ = false;
};

// f(element) for each element of `arr.flat` (anything that is no object ndarray).
template <class F>
static void for_each_flat(const Ref &arr, F &&f) {
    Ref iter = Ref::steal(PyObject_GetIter(arr.attr(RT_STR("flat")).get()));
    while (PyObject *e = PyIter_Next(iter.get())) {
        Ref elem = Ref::steal(e);
        f(elem);
    }
    if (PyErr_Occurred()) rt::raise();
}

// The body of index_array; with `check`, each element's model is compared on the way.
static Ref read_indices(PyObject *self, const HandleKind &kind, ModelCheck *check) {
    Ref numpy = np();
    Ref a = Ref::borrow(self).attr(kind.array_attr);
    Ref index_attr = Ref::steal(PyUnicode_InternFromString(kind.index_attr));
    PyObject *arr = a.get();
    Ref idx = numpy.attr(RT_STR("empty_like")).call_kw(RT_KWNAMES("dtype"), a,
                                                        numpy.attr(RT_STR("int32")));
    // The cells are read as object pointers only when the iterator sees object elements (the
    // real element type, whatever a subclass reports); anything else (a replaced _vararr of
    // numbers, a list) takes the general path below.
    bool exact = rt::is_ndarray(arr);
    if (exact) {
        // Row-major order of the logical shape, whatever the memory layout of either array.
        rt::NdIter it({{arr, NPY_ITER_READONLY}, {idx.get(), NPY_ITER_WRITEONLY}},
                      NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, NPY_CORDER);
        exact = it.holds<PyObject *>(0) && it.holds<int32_t>(1);
        if (exact) {
            AttrReader read_index(index_attr.get());
            auto read_cells = [&](Py_ssize_t n, rt::Cells<PyObject *> elems, rt::Cells<int32_t> out) {
                for (Py_ssize_t i = 0; i < n; i++) {
                    Ref elem = Ref::borrow(elems[i]);  // one element for both reads, whatever they run
                    if (check) (*check)(elem.get());
                    Ref colno = read_index(elem.get());
                    int overflow = 0;
                    long value = PyLong_CheckExact(colno.get()) ? PyLong_AsLongAndOverflow(colno.get(), &overflow) : 0;
                    if (!PyLong_CheckExact(colno.get()) || overflow || value < INT32_MIN || value > INT32_MAX) {
                        exact = false;  // leave odd values to NumPy's own conversion below
                        return false;
                    }
                    out.set(i, (int32_t)value);
                }
                return true;
            };
            it.for_each_cells<PyObject *, int32_t>(read_cells);
        }
    }
    if (!exact) {
        // idx.flat[:] = [e.<index_attr> for e in arr.flat]
        Ref values = Ref::steal(PyList_New(0));
        for_each_flat(a, [&](const Ref &elem) {
            if (check) (*check)(elem.get());
            rt::check(PyList_Append(values.get(), elem.attr(index_attr.get()).get()));
        });
        Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
        idx.attr(RT_STR("flat")).setitem(all, values);
    }
    return idx;
}

Ref index_array(PyObject *self, const HandleKind &kind) { return read_indices(self, kind, nullptr); }

// The model of every element compared with the handle's, in a pass of its own.
static void check_models(PyObject *self, const HandleKind &kind, ModelCheck &check) {
    Ref arr = Ref::borrow(self).attr(kind.array_attr);
    if (rt::is_ndarray(arr.get())) {
        rt::NdIter it({{arr.get(), NPY_ITER_READONLY}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                      NPY_CORDER);
        if (it.holds<PyObject *>(0)) {
            it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> elems) {
                for (Py_ssize_t i = 0; i < n; i++) check(Ref::borrow(elems[i]).get());
            });
            return;
        }
    }
    for_each_flat(arr, [&](const Ref &elem) { check(elem.get()); });
}

// self._idxarr() for a list call, refusing elements of another model than the handle's
// (before any value is read or written). The class's own _idxarr runs here, comparing the
// models in the loop that reads the indices; one a subclass or the instance put in its place
// is called, and the models are compared in a pass of their own.
static Ref element_indices(PyObject *self, const HandleKind &kind) {
    Ref obj = Ref::borrow(self);
    Ref method = obj.attr(RT_STR("_idxarr"));
    ModelCheck check(obj.attr(RT_STR("_cmodel")), kind);
    if (rt::is_bound_body(method.get(), self, kind.idxarr)) return read_indices(self, kind, &check);
    Ref idxarr = method();
    check_models(self, kind, check);
    return idxarr;
}

// ---------------------------------------------------------------- bulk attribute family

static bool is_empty_handle(PyObject *self, Ref &cmodel) {
    cmodel = Ref::borrow(self).attr(RT_STR("_cmodel"));
    return cmodel.is_none();
}

// (datatype, objtype, settable) from the bridge; an attribute of another object type is refused
// with the class's own no-such-attribute text, before any element is read.
struct AttrInfo {
    Ref datatype;
    long settable;
};
static AttrInfo attr_info(PyObject *self, PyObject *attrname, const HandleKind &kind, const char *prefix) {
    Ref info = RT_GLOBAL(g_globals, "_getattrinfo")(self, attrname);
    Ref seq = Ref::steal(PySequence_Fast(info.get(), "_getattrinfo must return a sequence"));
    if (PySequence_Fast_GET_SIZE(seq.get()) != 3) rt::raise(PyExc_ValueError, "_getattrinfo must return three values");
    PyObject **items = PySequence_Fast_ITEMS(seq.get());
    Ref want = rt::from(kind.objtype);
    if (rt::check(PyObject_RichCompareBool(items[1], want.get(), Py_NE))) raise_attr_text(prefix, attrname, "'");
    Ref zero = rt::from(0L);
    long settable = rt::check(PyObject_RichCompareBool(items[2], zero.get(), Py_EQ)) ? 0 : 1;
    return AttrInfo{Ref::borrow(items[0]), settable};
}

// list(idxarr.flat)
static Ref index_list(const Ref &idxarr) { return Ref::steal(PySequence_List(idxarr.attr(RT_STR("flat")).get())); }

// General constraints refuse elements that are not in the model.
static void check_elements_in_model(const Ref &idxarr, const HandleKind &kind) {
    Ref numpy = np();
    Ref any = numpy.attr(RT_STR("any"));
    Ref minus1 = rt::from(-1L);
    Ref pending = rt::compare(idxarr, minus1, Py_EQ);
    const char *msg = nullptr;
    if (any(pending).truth()) msg = "has not yet been added to the model";
    else if (any(rt::compare(idxarr, minus1, Py_LT)).truth()) msg = "was removed from the model";
    if (!msg) return;
    Ref text = Ref::steal(PyUnicode_FromFormat("%s %s", kind.element_name, msg));
    rt::raise_quovra(g_globals, not_in_model_code(), text);
}

// ---------------------------------------------------------------- the array road

// The bridge's array entries (quovrapy_attrarrays, capi.h), imported at first use so that the
// module body binds only its own names. While the table cannot be had, every call takes the
// list road, which gives the same results and errors.
static const quovrapy_attrarrays *bridge_arrays() {
    static const quovrapy_attrarrays *table = nullptr;
    if (!table) {
        try {
            table = rt::import_function<const quovrapy_attrarrays *>("quovrapy._propio", "_attrarrays",
                                                                    QUOVRAPY_SIG_ATTRARRAYS);
        } catch (const rt::PyErr &) {
            if (!rt::catch_if(PyExc_ImportError) && !rt::catch_if(PyExc_AttributeError) && !rt::catch_if(PyExc_TypeError))
                throw;
        }
    }
    return table;
}

// The indices as a list call takes them: on the array road the index array itself in C order
// (a view when its layout allows), else list(idxarr.flat).
static Ref index_arg(const Ref &idxarr, bool array_road) {
    if (array_road && rt::is_plain_ndarray(idxarr.get())) return rt::ravel(idxarr.get());
    return index_list(idxarr);
}

// The bridge function of a list call and the index array, in the order of the members' steps:
// general constraints judge their elements first; the function is named before its
// arguments are made, as in Python's `f(..., list(self._idxarr().flat))`.
struct ListCall {
    Ref function, idxarr;
};
static ListCall list_call(PyObject *self, PyObject *function_name, const HandleKind &kind) {
    ListCall call;
    if (kind.check_elements) {
        call.idxarr = element_indices(self, kind);
        check_elements_in_model(call.idxarr, kind);
    }
    call.function = g_globals.ref(function_name);
    if (!call.idxarr) call.idxarr = element_indices(self, kind);
    return call;
}

// ---------------------------------------------------------------- getAttr, setAttr

PyObject *handle_getattr_solver(PyObject *self, PyObject *attrname, const HandleKind &kind) {
    Ref numpy = np();
    Ref obj = Ref::borrow(self), cmodel;
    if (is_empty_handle(self, cmodel)) {
        Ref empty = numpy.attr(RT_STR("array"))(Ref::steal(PyList_New(0)));
        return empty.call_method(RT_STR("reshape"), obj.attr(RT_STR("shape"))).release();
    }
    const quovrapy_attrarrays *bridge = bridge_arrays();
    AttrInfo info = attr_info(self, attrname, kind, kind.getattr_prefix);
    ListCall call = list_call(self, RT_STR("_gettypedattrlist"), kind);
    Ref &reader = call.function, &idxarr = call.idxarr;
    // The array road gives the array the list road builds from the same values; its element
    // type is chosen by the bridge, so only for a data type that is a plain int.
    if (bridge && reader.is(bridge->gettypedattrlist) && PyLong_CheckExact(info.datatype.get())) {
        Ref values = Ref::steal(bridge->get(self, attrname, info.datatype.get(), index_arg(idxarr, true).get()));
        return values.call_method(RT_STR("reshape"), obj.attr(RT_STR("shape"))).release();
    }
    Ref flat = reader(self, attrname, info.datatype, index_list(idxarr));
    static const struct {
        long code;
        const char *dtype;
    } dtypes[] = {{QVR_DATATYPE_CHAR, "U1"}, {QVR_DATATYPE_INT, "int32"}, {QVR_DATATYPE_DOUBLE, "float64"},
                  {QVR_DATATYPE_STRING, "object"}};
    Ref dtype;
    for (const auto &entry : dtypes) {
        Ref c = rt::from(entry.code);
        if (rt::check(PyObject_RichCompareBool(info.datatype.get(), c.get(), Py_EQ))) {
            dtype = rt::from(entry.dtype);
            break;
        }
    }
    Ref arr = dtype ? numpy.attr(RT_STR("array"))(flat, dtype) : numpy.attr(RT_STR("array"))(flat);
    return arr.call_method(RT_STR("reshape"), obj.attr(RT_STR("shape"))).release();
}

// n copies of `v` in a new list. n is the handle's size, which a subclass may report as
// anything: a negative count is an ordinary error, not a bad call of PyList_New.
static Ref repeated(PyObject *v, Py_ssize_t n) {
    if (n < 0) rt::raisef(PyExc_ValueError, "size must not be negative, got %zd", n);
    Ref l = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_INCREF(v);
        PyList_SET_ITEM(l.get(), i, v);
    }
    return l;
}

PyObject *handle_setattr_solver(PyObject *self, PyObject *attrname, PyObject *value, const HandleKind &kind) {
    Ref numpy = np();
    Ref obj = Ref::borrow(self), cmodel;
    if (is_empty_handle(self, cmodel)) Py_RETURN_NONE;
    const quovrapy_attrarrays *bridge = bridge_arrays();
    AttrInfo info = attr_info(self, attrname, kind, kind.setattr_prefix);
    if (!info.settable) raise_attr_text("Attribute '", attrname, "' cannot be set");

    Ref shape = obj.attr(RT_STR("shape"));
    Ref size = obj.attr(RT_STR("size"));
    Py_ssize_t n = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) rt::raise();
    Ref flatvalue;
    if (RT_GLOBAL(g_globals, "_isstr")(value).truth()) {
        flatvalue = repeated(value, n);
    } else if (Ref::borrow(value).isinstance(numpy.attr(RT_STR("ndarray")))) {
        Ref v = Ref::borrow(value);
        Ref vsize = v.attr(RT_STR("size"));
        Ref one = rt::from(1L);
        if (rt::check(PyObject_RichCompareBool(vsize.get(), one.get(), Py_EQ))) {
            Ref f = Ref::steal(PyNumber_Float(v.call_method(RT_STR("item")).get()));
            flatvalue = repeated(f.get(), n);
        } else if (rt::check(PyObject_RichCompareBool(v.attr(RT_STR("shape")).get(), shape.get(), Py_NE))) {
            rt::raise(PyExc_AttributeError, "Shape mismatch");
        } else {
            // An array of plain numbers stays one (C order), read in place on the array road.
            flatvalue = rt::is_plain_ndarray(value) ? rt::ravel(value) : Ref::steal(PySequence_List(v.attr(RT_STR("flat")).get()));
        }
    } else if (RT_GLOBAL(g_globals, "_isscalar")(value).truth()) {
        Ref f = Ref::steal(PyNumber_Float(value));
        flatvalue = repeated(f.get(), n);
    } else if (Ref::borrow(value).isinstance(RT_GLOBAL(g_globals, "Iterable"))) {  // held: ABC checks run Python code
        Ref collected = Ref::steal(PySequence_List(value));
        Py_ssize_t m = PyList_GET_SIZE(collected.get());
        if (m == 1) {
            flatvalue = repeated(PyList_GET_ITEM(collected.get(), 0), n);
        } else {
            Py_ssize_t ndim = shape.len();
            if (ndim != 1) rt::raise(PyExc_AttributeError, "Shape mismatch");
            Ref first = shape.at(0);
            Ref count = rt::from_ssize(m);
            if (rt::check(PyObject_RichCompareBool(first.get(), count.get(), Py_NE)))
                rt::raise(PyExc_AttributeError, "Shape mismatch");
            flatvalue = collected;
        }
    } else {
        rt::raise(PyExc_AttributeError, "Use scalar or ndarray to set attribute");
    }
    ListCall call = list_call(self, RT_STR("_settypedattrlist"), kind);
    Ref &writer = call.function, &idxarr = call.idxarr;
    if (bridge && writer.is(bridge->settypedattrlist)) {
        Ref r = Ref::steal(bridge->set(self, attrname, info.datatype.get(), index_arg(idxarr, true).get(), flatvalue.get()));
        Py_RETURN_NONE;
    }
    if (!PyList_Check(flatvalue.get())) flatvalue = Ref::steal(PySequence_List(flatvalue.get()));
    Ref r = writer(self, attrname, info.datatype, index_list(idxarr), flatvalue);
    Py_RETURN_NONE;
}

PyObject *handle_prefetch(PyObject *self, PyObject *attrname, const HandleKind &kind) {
    Ref cmodel;
    if (is_empty_handle(self, cmodel)) Py_RETURN_NONE;
    // The bridge prefetches for the handle's model alone.
    ModelCheck check(cmodel, kind);
    check_models(self, kind, check);
    Ref r = RT_GLOBAL(g_globals, "_prefetchattr")(self, attrname);
    Py_RETURN_NONE;
}

static bool starts_with_underscore(PyObject *name) {
    if (!PyUnicode_Check(name)) rt::raisef(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
    return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
}

PyObject *handle_getattr_hook(PyObject *self, PyObject *name) {
    // An expected failure on a hot path (NumPy probes every operand for its array protocols):
    // the error is set and returned, not thrown.
    if (starts_with_underscore(name)) {
        PyErr_Format(PyExc_AttributeError, "'quovrapy.%s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
        return nullptr;
    }
    return Ref::borrow(self).call_method(RT_STR("getAttr"), name).release();
}

PyObject *handle_setattr_hook(PyObject *self, PyObject *name, PyObject *value) {
    if (starts_with_underscore(name)) set_instance_attr(self, name, value);
    else Ref r = Ref::borrow(self).call_method(RT_STR("setAttr"), name, value);
    Py_RETURN_NONE;
}

PyObject *handle_dir(PyObject *self) {
    Ref obj = Ref::borrow(self);
    Ref attrs = RT_GLOBAL(g_globals, "_attrlist")(obj.attr(RT_STR("_cmodel")), obj.attr(RT_STR("_typeenum")));
    Ref names = Ref::steal(PySet_New(nullptr));
    Ref cls_names = Ref::steal(PyObject_Dir((PyObject *)Py_TYPE(self)));
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    for (PyObject *part : {cls_names.get(), dict.get(), attrs.get()}) {
        Ref iter = Ref::steal(PyObject_GetIter(part));
        while (PyObject *name = PyIter_Next(iter.get())) {
            Ref owned = Ref::steal(name);
            rt::check(PySet_Add(names.get(), name));
        }
        if (PyErr_Occurred()) rt::raise();
    }
    Ref result = Ref::steal(PySequence_List(names.get()));
    rt::check(PyList_Sort(result.get()));
    return result.release();
}

}  // namespace tk
