// mquadexpr_setitem.cpp - item assignment of MQuadExpr (`q[obj] = value`): the dispatch on
// the value's kind and the two assignment routines, which check the value and the selected
// elements before they change any of them.
#include "tensorkit/kernels/exprfields.h"
#include "runtime/gcpause.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"

#include <vector>

using rt::Args;
using rt::Ref;

namespace tk {

// The value kinds that item assignment hands to the linear kernel, in the order tested.
static bool is_linear_value(PyObject *value) {
    return is_any_operand(value, {Operand::Var, Operand::LinExpr, Operand::MVar, Operand::MLinExpr}) ||
           rt::is_ndarray(value);
}

PyObject *mquadexpr___setitem__(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    PyObject *obj = a[1];
    Ref value = Ref::borrow(a[2]);
    Ref numpy = np();
    Ref r = self.call_method(RT_STR("_convert_to_full"));
    if (is_linear_value(value.get())) {
        r = self.call_method(RT_STR("_setitem_linear"), obj, value);
    } else if (is_operand(value.get(), Operand::QuadExpr)) {
        Ref wrapped = mquadexpr_class().call_method(RT_STR("_from_quad_expr"), value);
        r = self.call_method(RT_STR("_setitem_mquadexpr"), obj, wrapped);
    } else if (is_operand(value.get(), Operand::MQuadExpr)) {
        if (is_compact(value.get())) value = value.call_method(RT_STR("_to_full"));
        r = self.call_method(RT_STR("_setitem_mquadexpr"), obj, value);
    } else if (isscalar(value.get())) {
        r = self.call_method(RT_STR("_setitem_linear"), obj, value);
    } else {
        Ref asarray = numpy.attr(RT_STR("asarray")), float64 = numpy.attr(RT_STR("float64"));
        PyObject *argv[] = {value.get(), float64.get()};  // asarray(value, dtype=float64)
        Ref converted = Ref::steal_or_null(PyObject_Vectorcall(asarray.get(), argv, 1, RT_KWNAMES("dtype")));
        if (!converted) {
            CaughtError caught;
            Ref type = Ref::steal(PyObject_Str((PyObject *)Py_TYPE(value.get())));
            Ref text = Ref::steal(PyUnicode_FromFormat("Cannot assign %U to MQuadExpr", type.get()));
            raise_in_except(PyExc_ValueError, text.get(), caught);
        }
        r = self.call_method(RT_STR("_setitem_linear"), obj, converted);
    }
    Py_RETURN_NONE;
}

PyObject *mquadexpr__setitem_linear(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    PyObject *obj = a[1], *value = a[2];
    rt::import_numpy();
    Ref sub = self.attr(RT_STR("_qearr")).item(obj);
    // The selected elements are checked first and the linear part (whose item assignment
    // refuses a value before changing anything) assigned next, so a refused value leaves
    // the quadratic terms in place.
    bool single = !rt::is_ndarray(sub.get());
    if (single) as_quadexpr(sub.get());
    else check_quad_elements(sub.get());
    self.attr(RT_STR("_ndle")).setitem(obj, value);
    Ref r = single ? sub.call_method(RT_STR("clear"))
                   : mquadexpr_class().call_method(RT_STR("_clear_quad_array"), sub);
    Py_RETURN_NONE;
}

namespace {
// One element's new quadratic terms, made before any element is written.
struct NewTerms {
    Ref target, coeffs, vars1, vars2;
};
}  // namespace

PyObject *mquadexpr__setitem_mquadexpr(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    PyObject *obj = a[1];
    Ref value = Ref::borrow(a[2]);
    Ref numpy = np();
    Ref ndle = self.attr(RT_STR("_ndle"));
    Ref value_ndle = value.attr(RT_STR("_ndle"));
    Ref targets = numpy.attr(RT_STR("asarray"))(self.attr(RT_STR("_qearr")).item(obj));
    Ref sources = value.attr(RT_STR("_qearr"));
    if (RT_GLOBAL(g_globals, "_all_refs_match")(targets, sources).truth()) {
        ndle.setitem(obj, value_ndle.get());
        Py_RETURN_NONE;
    }
    // Every source is read, and every target checked, before anything is written: the new
    // term lists are copies made here, so a source that is also a target (overlapping
    // selections) gives the terms it had before, and a refused element changes nothing.
    // Targets are flattened too: terms they still queue would otherwise join the new lists.
    std::vector<NewTerms> pending;
    {
        rt::NdIter it({{targets.get(), NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST, NPY_OBJECT},
                       {sources.get(), NPY_ITER_READONLY | NPY_ITER_COPY, NPY_OBJECT}},
                      NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED);
        rt::GcPause pause;  // three new lists per element
        it.for_each_cells<PyObject *, PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> t, rt::Cells<PyObject *> s) {
            for (Py_ssize_t i = 0; i < n; i++) {
                Ref target = Ref::borrow(t[i]), source = Ref::borrow(s[i]);
                as_quadexpr(target.get());
                as_quadexpr(source.get());
                quadexpr_terms(target.get());
                QuadTerms from = quadexpr_terms(source.get());
                Ref c = Ref::steal(PyList_GetSlice(from.coeffs, 0, from.n));
                Ref v1 = Ref::steal(PyList_GetSlice(from.vars1, 0, from.n));
                Ref v2 = Ref::steal(PyList_GetSlice(from.vars2, 0, from.n));
                pending.push_back({std::move(target), std::move(c), std::move(v1), std::move(v2)});
            }
        });
    }
    ndle.setitem(obj, value_ndle.get());
    for (NewTerms &t : pending)
        set_quadexpr_terms(t.target.get(), std::move(t.coeffs), std::move(t.vars1), std::move(t.vars2));
    Py_RETURN_NONE;
}

}  // namespace tk
