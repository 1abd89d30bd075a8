// mlinexpr_from.cpp - MLinExpr from a matrix variable (compact or full), from a single
// variable or linear expression, and from a collection of expressions.
#include "tensorkit/kernels/cellloops.h"
#include "mlinexpr.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mlinexpr__from_mvar(const Args &a) {
    PyObject *cls = a[0], *fromobj = a[1];
    Ref c = Ref::borrow(cls);
    if (keeps_compact(cls) && allows_compact(cls, Ref::borrow(fromobj).attr(RT_STR("shape")).get()) &&
        !Ref::borrow(a[2]).truth())
        return c.call_method(RT_STR("_from_mvar_compact"), fromobj).release();
    return c.call_method(RT_STR("_from_mvar_full"), fromobj).release();
}

static Ref eye(const Ref &n) { return sp().attr(RT_STR("eye"))(n); }

PyObject *mlinexpr__from_mvar_compact(const Args &a) {
    Ref numpy = np();
    Ref c = Ref::borrow(a[0]), x = Ref::borrow(a[1]);
    Ref shape = x.attr(RT_STR("shape"));
    if (rt::check(PySequence_Contains(shape.get(), rt::from(0L).get())))
        return linear_zeros(shape.get()).release();
    Ref affine = c.attr(RT_STR("_from_compact_affine_expr"));
    PyObject *A_xright = RT_KWNAMES("A", "x_right"), *A_xleft = RT_KWNAMES("A", "x_left");
    Ref one = rt::from(1L);
    Py_ssize_t ndim = shape.len();
    if (ndim == 0) {
        Ref A = numpy.attr(RT_STR("array"))(Ref::steal(Py_BuildValue("[d]", 1.0)));
        Ref x1 = x.call_method(RT_STR("copy"));
        x1.setattr(RT_STR("_vararr"), numpy.attr(RT_STR("reshape"))(x.attr(RT_STR("_vararr")), rt::tuple({one.get()})));
        return affine.call_kw(A_xright, A, x1).release();
    }
    if (ndim == 1) return affine.call_kw(A_xright, eye(shape.at(0)), x).release();
    if (ndim == 2 && rt::compare(shape.at(0), one, Py_LE).truth())
        return affine.call_kw(A_xleft, eye(shape.at(1)), x).release();
    if (ndim == 2 && rt::compare(shape.at(1), one, Py_LE).truth())
        return affine.call_kw(A_xright, eye(shape.at(0)), x).release();
    // Callers test the shape first; a direct call with another shape is refused, never a result.
    rt::check_assert(false);
    rt::raise_new(PyExc_ValueError, format_text("MLinExpr._from_mvar_compact: shape ", shape.get(), " is not compact"));
}

PyObject *mlinexpr__from_mvar_full(const Args &a) {
    Ref fromobj = Ref::borrow(a[1]);
    Ref learr = new_object_array(fromobj.attr(RT_STR("shape")).get());
    Ref vararr = fromobj.attr(RT_STR("_vararr"));
    Ref one = rt::from(1.0), linexpr = Ref::borrow(reinterpret_cast<PyObject *>(LinExprType));
    rt::NdIter it({{vararr.get(), NPY_ITER_READWRITE}, {learr.get(), NPY_ITER_WRITEONLY}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK);
    rt::GcPause pause;
    it.for_each_cells<PyObject *, PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> vars, rt::Cells<PyObject *> out) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref var = Ref::borrow(vars[i]);
            out.set(i, linexpr(one, var).release());  // LinExpr(1.0, var)
        }
    });
    return new_full(a[0], learr.get()).release();
}

// cls(np.array(LinExpr(fromobj))) for an instance of `type`, else Exception("Wrong type").
static PyObject *wrap_one(PyObject *cls, PyObject *fromobj, PyObject *type) {
    Ref type_ref = Ref::borrow(type);
    if (!Ref::borrow(fromobj).isinstance(type_ref)) rt::raise(PyExc_Exception, "Wrong type");
    Ref le = Ref::borrow((PyObject *)LinExprType)(fromobj);
    return new_full(cls, np().attr(RT_STR("array"))(le).get()).release();
}

PyObject *mlinexpr__from_var(const Args &a) { return wrap_one(a[0], a[1], RT_GLOBAL(globals, "Var").get()); }
PyObject *mlinexpr__from_linexpr(const Args &a) { return wrap_one(a[0], a[1], (PyObject *)LinExprType); }

// convert(obj), the element conversion of _from_linexprs.
static PyObject *from_linexprs_convert(const Args &a) {
    Ref obj = Ref::borrow(a[0]);
    if (is_instance_of_global(obj.get(), RT_STR("MLinExpr"))) obj = obj.call_method(RT_STR("item"));
    return Ref::borrow((PyObject *)LinExprType)(obj).release();
}
static rt::FuncDef convert_def = {"convert", "obj", from_linexprs_convert};

PyObject *mlinexpr__from_linexprs(const Args &a) {
    Ref numpy = np();
    Ref convert = Ref::steal(rt::make_function(&convert_def, module_name, "MLinExpr._from_linexprs.<locals>.convert"));
    Ref vectorized = numpy.attr(RT_STR("vectorize"))(convert);
    Ref items = Ref::steal(PySequence_List(a[1]));
    Ref arr = numpy.attr(RT_STR("array")).call_kw(RT_KWNAMES("dtype"), items, RT_STR("O"));
    return new_full(a[0], vectorized(arr).get()).release();
}

}  // namespace tk
