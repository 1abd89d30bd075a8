// mquadexpr_from.cpp - the class methods that build new MQuadExpr objects: the element-wise
// product of two matrix variables, the wrapper of one scalar QuadExpr, the quadratic
// function x @ Q @ y + c @ z + d with its two kernels, and the quadratic expression of a
// linear one.
#include "tensorkit/kernels/exprkernels.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/scipystandins.h"

using rt::Args;
using rt::Ref;

namespace tk {

// MVar(vararr.reshape((1,)))
static Ref single_variable(PyObject *mvar) {
    Ref one = rt::tuple({rt::from(1L).get()});
    return RT_GLOBAL(g_globals, "MVar")(Ref::borrow(mvar).attr(RT_STR("_vararr")).call_method(RT_STR("reshape"), one));
}

PyObject *mquadexpr__from_mvar_times_mvar(const Args &a) {
    PyObject *left = a[1], *right = a[2], *force_full = a[3];
    rt::import_numpy();
    Ref shape = broadcast_shapes(Ref::borrow(left).attr(RT_STR("shape")).get(),
                                 Ref::borrow(right).attr(RT_STR("shape")).get());
    Ref MQuadExpr = mquadexpr_class();
    if (keeps_compact(MQuadExpr.get()) && allows_compact(MQuadExpr.get(), shape.get()) &&
        !Ref::borrow(force_full).truth()) {
        Ref ndle = linear_zeros(shape.get());
        Ref parts = Ref::steal(PyList_New(0));
        Ref zero = rt::from(0L);
        if (rt::compare(ndle.attr(RT_STR("size")), zero, Py_GT).truth()) {
            Ref x = single_variable(left);
            // coo_matrix(([1.0], ([0], [0]))): shape (1, 1) and float64 as SciPy infers them.
            Ref data = Ref::steal(Py_BuildValue("([d]([i][i]))", 1.0, 0, 0));
            Ref Q = sp().attr(RT_STR("coo_matrix"))(data);
            Ref y = single_variable(right);
            rt::check(PyList_Append(parts.get(), rt::tuple({x.get(), Q.get(), y.get()}).get()));
        }
        return new_compact_quad(MQuadExpr.get(), parts.get(), ndle.get()).release();
    }
    Ref qe = MQuadExpr.call_method(RT_STR("_zeros_full"), shape);
    Ref lvars = Ref::borrow(left).attr(RT_STR("_vararr")), rvars = Ref::borrow(right).attr(RT_STR("_vararr"));
    Ref qearr = qe.attr(RT_STR("_qearr"));
    Ref one = rt::from(1.0);
    // The variable arrays are only read; the new elements get their one term each.
    rt::NdIter it({{lvars.get(), NPY_ITER_READONLY},
                   {rvars.get(), NPY_ITER_READONLY},
                   {qearr.get(), NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK | NPY_ITER_REDUCE_OK);
    it.for_each_cells<PyObject *, PyObject *, PyObject *>(
        [&](Py_ssize_t n, rt::Cells<PyObject *> l, rt::Cells<PyObject *> r, rt::Cells<PyObject *> q) {
            for (Py_ssize_t i = 0; i < n; i++) append_quadexpr_term(q[i], one.get(), l[i], r[i]);
        });
    return qe.release();
}

PyObject *mquadexpr__from_quad_expr(const Args &a) {
    PyObject *cls = a[0];
    Ref given = Ref::borrow(a[1]);
    Ref numpy = np();
    Ref ndle = mlinexpr_class().call_method(RT_STR("_from_linexpr"), given.call_method(RT_STR("getLinExpr")));
    Ref qe = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(QuadExprType), given.get()));
    Ref r = qe.call_method(RT_STR("getLinExpr")).call_method(RT_STR("clear"));
    Ref qearr = numpy.attr(RT_STR("array")).call_kw(RT_KWNAMES("dtype"), qe, (PyObject *)&PyBaseObject_Type);
    return Ref::borrow(cls).call_kw(RT_KWNAMES("ndle", "qearr"), ndle, qearr).release();
}

PyObject *mquadexpr__from_quadfun(const Args &a) {
    PyObject *cls = a[0], *x = a[1], *Q = a[2], *y = a[3], *c = a[4], *z = a[5], *d = a[6];
    auto shape_attr = [](PyObject *o) { return Ref::borrow(o).attr(RT_STR("shape")); };
    Ref xQ = matmul_shape(shape_attr(x).get(), shape_attr(Q).get());
    Ref shape = matmul_shape(xQ.get(), shape_attr(y).get());
    Ref ndle = linear_zeros(shape.get());
    if (c != Py_None) {
        Ref cz = Ref::steal(PyNumber_MatrixMultiply(c, z));
        ndle = Ref::steal(PyNumber_Add(ndle.get(), cz.get()));
    }
    if (d != Py_None) ndle = Ref::steal(PyNumber_Add(ndle.get(), d));
    shape = broadcast_shapes(shape.get(), ndle.attr(RT_STR("shape")).get());
    Ref zeros = np().attr(RT_STR("zeros"))(shape);
    ndle = Ref::steal(PyNumber_Add(ndle.get(), zeros.get()));
    Ref klass = Ref::borrow(cls);
    bool compact = klass.attr(RT_STR("_keep_compact")).truth() && allows_compact(cls, shape.get());
    return klass.call_method(compact ? RT_STR("_from_quadfun_compact") : RT_STR("_from_quadfun_full"), x, Q, y, ndle)
        .release();
}

PyObject *mquadexpr__from_quadfun_compact(const Args &a) {
    PyObject *cls = a[0], *x = a[1], *Q = a[2], *y = a[3], *ndle = a[4];
    Ref numpy = np(), sparse = sp();
    if (rt::assertions_enabled()) {
        for (PyObject *v : {x, y}) {
            Ref shape = Ref::borrow(v).attr(RT_STR("shape"));
            rt::check_assert(rt::equal(numpy.attr(RT_STR("prod"))(shape), numpy.attr(RT_STR("max"))(shape)));
        }
    }
    Ref MVar = RT_GLOBAL(g_globals, "MVar");
    Ref xpart = MVar(Ref::borrow(x).attr(RT_STR("_vararr")).call_method(RT_STR("flatten")));
    // A plain CSR matrix is converted natively, its structure checked in that pass. A COO matrix
    // is stored as SciPy's copy of its arrays, unread: the stored copy is checked (also for
    // another class whose `format` says "coo": taken_as_given). Any other sparse format is
    // converted by reading them, so it is checked before.
    bool sparse_in = issparse(Q), stored_as_given = sparse_in && taken_as_given(Q, SparseFamily::Coo);
    Ref Qpart = sparse_in ? csr_to_coo(Q) : Ref();
    if (!Qpart) {
        if (sparse_in && sparse_family(Q) != SparseFamily::Coo) check_sparse_structure(Q);
        Qpart = sparse.attr(RT_STR("coo_matrix")).call_kw(RT_KWNAMES("copy", "dtype"), Q, Py_True, RT_STR("float"));
        if (stored_as_given) check_sparse_structure(Qpart.get());
    }
    Ref ypart = MVar(Ref::borrow(y).attr(RT_STR("_vararr")).call_method(RT_STR("flatten")));
    Ref parts = Ref::steal(PyList_New(0));
    rt::check(PyList_Append(parts.get(), rt::tuple({xpart.get(), Qpart.get(), ypart.get()}).get()));
    return new_compact_quad(cls, parts.get(), ndle).release();
}

// The quadratic elements of an object matrix product. Over an empty inner dimension NumPy's
// product is the number 0 (0.0 once widened), or a numeric array when no expression took
// part at all: such positions hold the zero quadratic expression.
static Ref quadratic_elements(Ref arr) {
    rt::NdIter it({{arr.get(), NPY_ITER_READWRITE}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK);
    if (!it.holds<PyObject *>(0)) {
        if (arr.call_method(RT_STR("any")).truth()) as_quadexpr(arr.get());  // TypeError
        Ref out = new_object_array(arr.attr(RT_STR("shape")).get());
        fill_cells(out.get(), [] { return new_quadexpr(); });
        return out;
    }
    it.for_each_cells<PyObject *>([](Py_ssize_t n, rt::Cells<PyObject *> q) {
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *e = q[i];
            if (is_operand(e, Operand::QuadExpr)) continue;
            if (!PyFloat_CheckExact(e) || PyFloat_AS_DOUBLE(e) != 0.0) as_quadexpr(e);  // TypeError
            q.set(i, new_quadexpr().release());
        }
    });
    return arr;
}

PyObject *mquadexpr__from_quadfun_full(const Args &a) {
    PyObject *cls = a[0], *x = a[1], *y = a[3], *ndle = a[4];
    Ref Q = Ref::borrow(a[2]);
    Ref numpy = np();
    rt::import_scipy_sparse();
    // Sparse arrays too, not only matrices: NumPy's object product cannot take either.
    if (issparse(Q.get())) Q = dense(Q.get());
    Ref xv = Ref::borrow(x).attr(RT_STR("_vararr")), yv = Ref::borrow(y).attr(RT_STR("_vararr"));
    Ref xQ = Ref::steal(PyNumber_MatrixMultiply(xv.get(), Q.get()));
    Ref xQy = Ref::steal(PyNumber_MatrixMultiply(xQ.get(), yv.get()));
    Ref zeros = numpy.attr(RT_STR("zeros"))(Ref::borrow(ndle).attr(RT_STR("shape")));
    Ref sum = Ref::steal(PyNumber_Add(numpy.attr(RT_STR("array"))(xQy).get(), zeros.get()));
    Ref qearr = quadratic_elements(numpy.attr(RT_STR("asarray"))(sum));
    return new_full_quad(cls, qearr.get(), ndle).release();
}

PyObject *mquadexpr__from_mlinexpr(const Args &a) {
    Ref cls = Ref::borrow(a[0]);
    PyObject *ndle = a[1];
    Ref shape = Ref::borrow(ndle).attr(RT_STR("shape"));
    Ref qe = cls.call_method(Ref::borrow(a[2]).truth() ? RT_STR("_zeros_full") : RT_STR("zeros"), shape);
    return PyNumber_InPlaceAdd(qe.get(), ndle);
}

}  // namespace tk
