// mlinexpr_setitem.cpp - item assignment of MLinExpr (`e[obj] = value`): the dispatch on the
// value's kind and the three assignment routines. Assignment works on the full form and
// rewrites the selected LinExpr objects in place, never replacing them, so every view that
// holds them sees the new values.
#include "tensorkit/kernels/cellloops.h"
#include "mlinexpr.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

// The iterator flags of the assignment loops. Without zerosize_ok an empty selection is
// refused by NumPy before anything changes.
static constexpr npy_uint32 kAssignLoop = NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED;

PyObject *mlinexpr___setitem__(const Args &a) {
    Ref numpy = np();
    Ref self = Ref::borrow(a[0]), obj = Ref::borrow(a[1]), value = Ref::borrow(a[2]);
    // Full for good, also when the value is refused below.
    Ref r = self.call_method(RT_STR("_convert_to_full"));
    if (is_operand(a[2], Operand::LinExpr)) {
        r = self.call_method(RT_STR("_setitem_linexpr"), obj, value);
    } else if (is_operand(a[2], Operand::Var)) {
        Ref le = Ref::borrow((PyObject *)LinExprType)(value);
        r = self.call_method(RT_STR("_setitem_linexpr"), obj, le);
    } else if (is_operand(a[2], Operand::MVar) || rt::is_ndarray(a[2])) {
        r = self.call_method(RT_STR("_setitem_iaddable"), obj, value);
    } else if (is_operand(a[2], Operand::MLinExpr)) {
        if (is_compact(a[2])) {
            // The caller's expression stays compact: a copy of it is converted.
            value = value.call_method(RT_STR("copy"));
            r = value.call_method(RT_STR("_convert_to_full"));
        }
        r = self.call_method(RT_STR("_setitem_mlinexpr"), obj, value);
    } else if (isscalar(a[2])) {
        r = self.call_method(RT_STR("_setitem_iaddable"), obj, value);
    } else {
        Ref as_float;
        try {
            as_float = numpy.attr(RT_STR("asarray"))
                           .call_kw(RT_KWNAMES("dtype"), value, numpy.attr(RT_STR("float64")));
        } catch (const rt::PyErr &) {
            // Whatever the conversion raised becomes the context of the refusal; interrupts pass.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            CaughtError caught;
            Ref type_text = Ref::steal(PyObject_Str((PyObject *)Py_TYPE(a[2])));
            Ref text = Ref::steal(PyUnicode_FromFormat("Cannot assign %U to MLinExpr", type_text.get()));
            raise_in_except(PyExc_ValueError, text.get(), caught);
        }
        r = self.call_method(RT_STR("_setitem_iaddable"), obj, as_float);
    }
    Py_RETURN_NONE;
}

PyObject *mlinexpr__setitem_linexpr(const Args &a) {
    Ref numpy = np();
    Ref self = Ref::borrow(a[0]);
    PyObject *value = a[2];
    // Read once, before any element is written; every target gets lists of its own.
    RawLinExpr v = read_raw_linexpr(value);
    Ref coeffs = Ref::steal(PyList_GetSlice(v.coeffs.get(), 0, PY_SSIZE_T_MAX));
    Ref vars = Ref::steal(PyList_GetSlice(v.vars.get(), 0, PY_SSIZE_T_MAX));
    Ref sub = numpy.attr(RT_STR("asarray"))(self.attr(RT_STR("_learr")).item(a[1]));
    expect_elements(sub.get(), LinExprType, 0);  // a foreign target changes nothing
    rt::NdIter it({{sub.get(), NPY_ITER_READWRITE}}, kAssignLoop);
    rt::GcPause pause;  // two new lists per target
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> targets) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref target = Ref::borrow(targets[i]);
            as_linexpr(target.get());
            if (target.is(value)) continue;
            assign_linexpr(target.get(), v.constant, coeffs.get(), vars.get(), v.pending.get());
        }
    });
    Py_RETURN_NONE;
}

PyObject *mlinexpr__setitem_mlinexpr(const Args &a) {
    Ref numpy = np();
    Ref self = Ref::borrow(a[0]), value = Ref::borrow(a[2]);
    Ref target = numpy.attr(RT_STR("asarray"))(self.attr(RT_STR("_learr")).item(a[1]));
    if (RT_GLOBAL(g_globals, "_all_refs_match")(target, value.attr(RT_STR("_learr"))).truth()) Py_RETURN_NONE;
    // Read from a deep copy: where source and target share elements (e[1:] = e[:-1]) every
    // target still gets the old value, whatever the order of the writes.
    value = value.call_method(RT_STR("copy"));
    target = self.attr(RT_STR("_learr")).item(a[1]);
    if (is_operand(target.get(), Operand::LinExpr)) target = numpy.attr(RT_STR("array"))(target);
    expect_elements(target.get(), LinExprType, 0);  // a foreign target changes nothing
    Ref source = value.attr(RT_STR("_learr"));
    rt::NdIter it({{target.get(), NPY_ITER_READWRITE, NPY_OBJECT}, {source.get(), NPY_ITER_READONLY | NPY_ITER_COPY, NPY_OBJECT}},
                  kAssignLoop);
    rt::GcPause pause;  // two new lists per target
    it.for_each_cells<PyObject *, PyObject *>([](Py_ssize_t n, rt::Cells<PyObject *> t, rt::Cells<PyObject *> v) {
        for (Py_ssize_t i = 0; i < n; i++) {
            // Held: flattening runs Python code.
            Ref to = Ref::borrow(t[i]), from = Ref::borrow(v[i]);
            as_linexpr(to.get());
            as_linexpr(from.get());
            Ref r = from.call_method(RT_STR("_flatten"));
            LinTerms terms = linexpr_terms(from.get());
            // The target gets exactly the value's content: pending additions of its own, if
            // it had any, are dropped with its old terms.
            assign_linexpr(to.get(), terms.constant, terms.coeffs, terms.vars, Py_None);
        }
    });
    Py_RETURN_NONE;
}

// `obj` extended by one Ellipsis, so NumPy returns an array (a view for basic indexing) even
// for a single element. An index that holds an Ellipsis already gives an array as it is.
static Ref with_ellipsis(PyObject *obj) {
    if (obj == Py_Ellipsis) return Ref::borrow(obj);
    if (PyTuple_CheckExact(obj)) {
        Py_ssize_t n = PyTuple_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n; i++)
            if (PyTuple_GET_ITEM(obj, i) == Py_Ellipsis) return Ref::borrow(obj);
        Ref extended = Ref::steal(PyTuple_New(n + 1));
        for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(extended.get(), i, Py_NewRef(PyTuple_GET_ITEM(obj, i)));
        PyTuple_SET_ITEM(extended.get(), n, Py_NewRef(Py_Ellipsis));
        return extended;
    }
    return rt::tuple({obj, Py_Ellipsis});
}

// Refuses, before the selection is cleared, a value that the in-place addition would refuse
// for its shape or its conversion to float64: a refused assignment changes no element.
static void check_addable(PyObject *sub_learr, PyObject *value) {
    if (rt::is_ndarray(value)) {
        // The iterator of the NumPy-array kernel, built and closed without a step: NumPy's
        // own broadcasting and casting checks.
        rt::NdIter it({{sub_learr, NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_OBJECT},
                       {value, NPY_ITER_READONLY | NPY_ITER_COPY, NPY_DOUBLE}},
                      NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK | NPY_ITER_BUFFERED);
        it.close();
    } else if (is_operand(value, Operand::MVar)) {
        Ref vararr = Ref::borrow(value).attr(RT_STR("_vararr"));
        rt::NdIter it({{sub_learr, NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST}, {vararr.get(), NPY_ITER_READONLY}},
                      NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK);
        it.close();
    } else if (isscalar(value)) {
        if (PyFloat_AsDouble(value) == -1.0 && PyErr_Occurred()) rt::raise();
    }
}

PyObject *mlinexpr__setitem_iaddable(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref index = with_ellipsis(a[1]);
    Ref sub = new_full(mlinexpr_class().get(), self.attr(RT_STR("_learr")).item(index).get());
    check_addable(sub.attr(RT_STR("_learr")).get(), a[2]);
    Ref r = sub.call_method(RT_STR("clear"));
    r = Ref::steal(PyNumber_InPlaceAdd(sub.get(), a[2]));
    Py_RETURN_NONE;
}

}  // namespace tk
