// constrhandle.cpp - the members MConstr, MQConstr and MGenConstr share, told once with the
// names of a ConstrKind: construction, representation with its notes for pending and removed
// elements (or a disposed model), the model's element count, indexing, element indices and
// list conversion.
#include "constrhandle.h"

#include "zevodovar130.h"

using rt::Ref;

namespace tk {

static Ref interned(const char *s) { return Ref::steal(PyUnicode_InternFromString(s)); }
static Ref element_array(PyObject *self, const ConstrKind &kind) { return Ref::borrow(self).attr(interned(kind.attrs.array_attr).get()); }

void constr_init(PyObject *self, PyObject *arr, const ConstrKind &kind) {
    if (rt::assertions_enabled()) rt::check_assert(Ref::borrow(arr).isinstance(np().attr(RT_STR("ndarray"))));
    Ref a = Ref::borrow(arr);
    Ref cmodel = rt::none();
    Ref zero = rt::from(0L);
    if (rt::compare(a.attr(RT_STR("size")), zero, Py_GT).truth())
        cmodel = a.attr(RT_STR("flat")).item(zero).attr(RT_STR("_cmodel"));
    // Ordinary assignments, in this order, so the class's __setattr__ places them.
    Ref obj = Ref::borrow(self);
    obj.setattr(RT_STR("_cmodel"), cmodel);
    obj.setattr(interned(kind.attrs.array_attr).get(), a);
}

// numpy.any(idx <op> value)
static bool any(const Ref &numpy, const Ref &idx, int op, long value) {
    return numpy.attr(RT_STR("any"))(rt::compare(idx, rt::from(value), op)).truth();
}

// Whether the library refuses the handle's model as one it no longer holds: the handle
// outlived its model's dispose().
static bool model_disposed(PyObject *self, const ConstrKind &kind) {
    Ref cmodel = Ref::borrow(self).attr(RT_STR("_cmodel"));
    QVRmodel *model = (QVRmodel *)rt::unwrap(g_ptr, cmodel.get());
    int count = 0;
    return model && QVRgetintattr(model, kind.count_attr, &count) == QVR_ERROR_INVALID_ARGUMENT;
}

PyObject *constr_repr(PyObject *self, const ConstrKind &kind) {
    Ref obj = Ref::borrow(self);
    Ref shape_text = Ref::steal(PyObject_Format(obj.attr(RT_STR("shape")).get(), nullptr));
    const char *pending = "", *removed = "";
    if (!obj.attr(RT_STR("_cmodel")).is_none()) {
        Ref numpy = np();
        Ref count;
        if (kind.count_method) {
            count = obj.call_method(interned(kind.count_method).get());
            // A failed count read gives 0; the indices of a disposed model's elements mean nothing.
            if (rt::equal(count, 0L) && model_disposed(self, kind))
                return PyUnicode_FromFormat("<%s %U *model disposed*>", kind.attrs.class_name, shape_text.get());
        }
        Ref idx = obj.call_method(RT_STR("_idxarr"));
        bool awaiting = any(numpy, idx, Py_EQ, -1);
        if (!awaiting && count) awaiting = numpy.attr(RT_STR("any"))(rt::compare(idx, count, Py_GT)).truth();
        if (awaiting) pending = " *awaiting model update*";
        if (any(numpy, idx, Py_LE, -2)) removed = " (some removed)";
    }
    return PyUnicode_FromFormat("<%s %U%s%s>", kind.attrs.class_name, shape_text.get(), pending, removed);
}

PyObject *constr_count(PyObject *self, const ConstrKind &kind) {
    Ref cmodel = Ref::borrow(self).attr(RT_STR("_cmodel"));
    if (cmodel.is_none()) Py_RETURN_NONE;
    int count = 0;
    // A failed read leaves the count at 0: it only decorates the representation.
    QVRmodel *model = (QVRmodel *)rt::unwrap(g_ptr, cmodel.get());
    if (model) (void)QVRgetintattr(model, kind.count_attr, &count);
    return PyLong_FromLong(count);
}

PyObject *constr_getitem(PyObject *self, PyObject *key, const ConstrKind &kind) {
    Ref sub = element_array(self, kind).item(key);
    Ref element_class = g_globals.ref(interned(kind.element_class).get());  // held: isinstance may run Python code
    if (sub.isinstance(element_class)) sub = np().attr(RT_STR("array"))(sub);
    // The module's class, whatever the class of the handle indexed.
    return g_globals.ref(interned(kind.attrs.class_name).get())(sub).release();
}

PyObject *constr_item(PyObject *self, const ConstrKind &kind) {
    return element_array(self, kind).call_method(RT_STR("item")).release();
}

PyObject *constr_idxarr(PyObject *self, const ConstrKind &kind) { return index_array(self, kind.attrs).release(); }

PyObject *constr_tolist(PyObject *self, const ConstrKind &kind) {
    return element_array(self, kind).call_method(RT_STR("tolist")).release();
}

PyObject *constr_fromlist(PyObject *cls, PyObject *list, const ConstrKind &kind) {
    Ref arr = np().attr(RT_STR("array")).call_kw(RT_KWNAMES("dtype"), list, RT_STR("O"));
    Ref element_class = g_globals.ref(interned(kind.element_class).get());
    rt::NdIter it({{arr.get(), NPY_ITER_READONLY}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                  NPY_CORDER);
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> elems) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref e = Ref::borrow(elems[i]);  // isinstance may run Python code
            if (!e.isinstance(element_class)) {
                Ref shown = Ref::steal(PyObject_Format(e.get(), nullptr));
                rt::raisef(PyExc_ValueError, "%s%U' is not valid input", kind.fromlist_text, shown.get());
            }
        }
    });
    return Ref::borrow(cls)(arr).release();
}

PyObject *constr_array_attr(PyObject *self, const ConstrKind &kind, PyObject *name) {
    return element_array(self, kind).attr(name).release();
}

}  // namespace tk
