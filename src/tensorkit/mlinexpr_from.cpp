// mlinexpr_from.cpp - the class methods that build new MLinExpr objects: from a matrix
// variable (compact or full), a single variable or linear expression and a collection of
// expressions; the compact affine constructor the compact paths share; and the product of a
// numeric matrix and a matrix variable, with its four full-form kernels (dense or sparse
// matrix, on either side of the variable) and their native element loops.
#include "tensorkit/kernels/cellloops.h"
#include "tensorkit/kernels/sparseclasses.h"
#include "runtime/function.h"
#include "runtime/ndarray.h"
#include "fusedops.h"
#include "mlinexpr.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/scipystandins.h"

#include <cstdint>

using rt::Args;
using rt::Ref;

namespace tk {

// Fused twins: fused_add, fused_rsub, fused_scale, fused_compact_linear (fusedops.h).
PyObject *mlinexpr__from_mvar(const Args &a) {
    PyObject *cls = a[0], *fromobj = a[1];
    if (a[2] == Py_False && cls == mlinexpr_class().get())
        if (Ref r = fused_compact_linear(fromobj)) return r.release();
    Ref c = Ref::borrow(cls);
    if (keeps_compact(cls) && allows_compact(cls, Ref::borrow(fromobj).attr(RT_STR("shape")).get()) &&
        !Ref::borrow(a[2]).truth())
        return c.call_method(RT_STR("_from_mvar_compact"), fromobj).release();
    return c.call_method(RT_STR("_from_mvar_full"), fromobj).release();
}

static Ref eye(const Ref &n) { return sp().attr(RT_STR("eye"))(n); }

// Fused twin: fused_compact_linear (fusedops.h).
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
    if (ndim == 1) {
        // The class's own constructor is given SciPy's CSR form of eye(n) directly (what it
        // would convert the DIA matrix to), made natively and stored without a copy.
        if (rt::is_bound_body(affine.get(), a[0], mlinexpr__from_compact_affine_expr)) {
            Py_ssize_t n = PyNumber_AsSsize_t(shape.at(0).get(), PyExc_OverflowError);
            if (n == -1 && PyErr_Occurred()) rt::raise();
            if (Ref identity = identity_csr(n))
                return compact_affine(a[0], Py_None, identity.get(), a[1], Py_None, true).release();
        }
        return affine.call_kw(A_xright, eye(shape.at(0)), x).release();
    }
    if (ndim == 2 && rt::compare(shape.at(0), one, Py_LE).truth())
        return affine.call_kw(A_xleft, eye(shape.at(1)), x).release();
    if (ndim == 2 && rt::compare(shape.at(1), one, Py_LE).truth())
        return affine.call_kw(A_xright, eye(shape.at(0)), x).release();
    // Callers test the shape first; a direct call with another shape is refused, never a result.
    rt::check_assert(false);
    rt::raise_new(PyExc_ValueError, format_text("MLinExpr._from_mvar_compact: shape ", shape.get(), " is not compact"));
}

// Fused twins: fused_add, fused_rsub, fused_scale (fusedops.h).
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

PyObject *mlinexpr__from_var(const Args &a) { return wrap_one(a[0], a[1], RT_GLOBAL(g_globals, "Var").get()); }
PyObject *mlinexpr__from_linexpr(const Args &a) { return wrap_one(a[0], a[1], (PyObject *)LinExprType); }

// convert(obj), the element conversion of _from_linexprs.
static PyObject *from_linexprs_convert(const Args &a) {
    Ref obj = Ref::borrow(a[0]);
    if (is_operand(obj.get(), Operand::MLinExpr)) obj = obj.call_method(RT_STR("item"));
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

// ---------------------------------------------------------------- compact affine constructor

static Ref float64_copy(PyObject *b) {
    Ref numpy = np();
    return numpy.attr(RT_STR("array"))
        .call_kw(RT_KWNAMES("dtype", "copy"), b, numpy.attr(RT_STR("float64")), Py_True);
}

static Py_ssize_t size_of_shape(const Ref &shape) { return shape_size(shape_of(shape.get())); }

// The constant of the expression: a new float64 array of the product's shape (or of b's,
// without a product).
static Ref affine_constant(const Ref &shape_Ax, PyObject *b) {
    Ref numpy = np();
    if (!shape_Ax) return float64_copy(b == Py_None ? rt::from(0L).get() : b);
    std::vector<Py_ssize_t> dims;
    if (b == Py_None && rt::shape_dims(shape_Ax.get(), dims)) return rt::zeros_array(dims, NPY_DOUBLE);
    if (b == Py_None)
        return numpy.attr(RT_STR("zeros")).call_kw(RT_KWNAMES("dtype"), shape_Ax, numpy.attr(RT_STR("float64")));
    Ref bc = float64_copy(b);
    Ref total_shape = broadcast_shapes(shape_Ax.get(), bc.attr(RT_STR("shape")).get());
    if (!allows_compact(mlinexpr_class().get(), total_shape.get()))
        rt::raise_new(PyExc_ValueError, format_text("Compact state cannot have shape ", total_shape.get()));
    // Every part has one row per element of the constant: a constant that broadcasts to
    // more (or fewer) elements than the product would break the compact form.
    if (size_of_shape(total_shape) != size_of_shape(shape_Ax)) {
        Ref text = Ref::steal(PyUnicode_FromFormat("Compact state cannot have shape %S for a product of shape %S",
                                                   total_shape.get(), shape_Ax.get()));
        rt::raise_new(PyExc_ValueError, text);
    }
    return numpy.attr(RT_STR("broadcast_to"))(bc, total_shape).call_method(RT_STR("copy"));
}

// d = np.empty(n) filled with M[0, 0]; spdiags(d, 0, n, n, format="csr")
static Ref scaled_identity(const Ref &M, const Ref &n) {
    if (rt::assertions_enabled()) {
        Ref one_by_one = rt::tuple({rt::from(1L).get(), rt::from(1L).get()});
        rt::check_assert(rt::equal(M.attr(RT_STR("shape")), one_by_one));
    }
    Ref d = np().attr(RT_STR("empty"))(n);
    Ref r = d.call_method(RT_STR("fill"), M.item(rt::tuple({rt::from(0L).get(), rt::from(0L).get()})));
    return sp().attr(RT_STR("spdiags")).call_kw(RT_KWNAMES("format"), d, rt::from(0L), n, n, RT_STR("csr"));
}

// Whether SciPy converts `source` to CSR with its CSC conversion, which walks the rows in
// order: a CSC matrix or array of SciPy's own classes (a subclass may convert otherwise).
static bool transposes_to_sorted_rows(PyObject *source) {
    Ref sparse = sp();
    PyObject *type = (PyObject *)Py_TYPE(source);
    return type == sparse.attr(RT_STR("csc_matrix")).get() || type == sparse.attr(RT_STR("csc_array")).get();
}

// A matrix's `ndim`: an ndarray's and a SciPy class's read natively.
static Ref operand_ndim(const Ref &A) {
    if (rt::is_exact_ndarray(A.get())) return rt::from(rt::array_ndim(A.get()));
    return ndim_attr(A.get());
}

// The part (M, v) of a variable on the right (A @ x) or on the left (x @ A). A `fresh` A is a
// CSR matrix of float64 values made for this call and held by nothing else: it is stored as
// it is, as the copy of it would be.
static Ref affine_part(const Ref &A_in, const Ref &x, bool x_on_right, bool fresh) {
    Ref numpy = np(), sparse = sp();
    Ref xshape = x.attr(RT_STR("shape"));
    if (!allows_compact(mlinexpr_class().get(), xshape.get()))
        rt::raise_new(PyExc_ValueError, format_text(x_on_right ? "Right variable's shape " : "Left variable's shape ",
                                                    xshape.get(), " is not compact"));
    Ref v = RT_GLOBAL(g_globals, "MVar")(x.attr(RT_STR("_vararr")).call_method(RT_STR("reshape"), rt::from(-1L)));
    Ref A = A_in;
    Ref one = rt::from(1L), minus1 = rt::from(-1L);
    bool one_dim = rt::equal(operand_ndim(A), one);
    // SciPy copies a two-dimensional CSR matrix on the right without reading its arrays: a plain
    // one is copied natively, its structure checked in the copying pass. Any other sparse operand
    // is checked before SciPy reshapes, converts or copies it (in the native words, whatever
    // SciPy's constructor would say first), and SciPy's copy of one it takes unread
    // (taken_as_given) once made.
    bool sparse_in = issparse(A.get()), copied = sparse_in && x_on_right && !one_dim;
    Ref M = copied && !fresh ? csr_copy(A.get()) : Ref();
    bool check_copy = !M && copied && !fresh && taken_as_given(A.get(), SparseFamily::Csr);
    if (sparse_in && !M && !(copied && fresh)) check_sparse_structure(A.get());
    if (one_dim)
        A = A.call_method(RT_STR("reshape"), x_on_right ? rt::tuple({one.get(), minus1.get()}) : rt::tuple({minus1.get(), one.get()}));
    Ref source = x_on_right ? A : A.attr(RT_STR("T"));
    // A dense float64 matrix and a CSC matrix (the transpose of a CSR one) are converted
    // natively, to the matrix SciPy's conversion gives.
    if (!M) M = dense_to_csr(source.get());
    if (!M) M = csc_to_csr(source.get());
    // Rows come out with their columns in order from the native conversion and from SciPy's
    // own CSC to CSR conversion (a transposed CSR matrix): the flag is set without a scan.
    bool sorted = !x_on_right && (M || transposes_to_sorted_rows(source.get()));
    if (!M && fresh) M = source;
    if (!M) {
        M = sparse.attr(RT_STR("csr_matrix"))
                .call_kw(RT_KWNAMES("dtype", "copy"), source, numpy.attr(RT_STR("float64")), Py_True);
        if (check_copy) check_sparse_structure(M.get());
    }
    if (sorted) set_sorted_indices(M.get());
    else if (!x_on_right) Ref r = M.call_method(RT_STR("sort_indices"));
    // A row variable on the right (a column variable on the left) meets a 1 x 1 matrix: every
    // variable gets the one coefficient.
    if (xshape.len() == 2) {
        Ref n = xshape.at(x_on_right ? 1 : 0);
        if (rt::compare(n, one, Py_GT).truth()) M = scaled_identity(M, n);
    }
    return rt::tuple({M.get(), v.get()});
}

// Fused twin: fused_compact_linear (fusedops.h).
Ref compact_affine(PyObject *cls, PyObject *x_left, PyObject *A, PyObject *x_right, PyObject *b, bool fresh) {
    bool left = x_left != Py_None, right = x_right != Py_None;
    if (left && right) rt::raise(PyExc_ValueError, "Matmul expression has too many variables");
    if (!left && !right && A != Py_None) rt::raise(PyExc_ValueError, "Matmul expression has no variables");
    Ref shape_Ax;
    if (right) shape_Ax = matmul_shape(shape_attr(A).get(), Ref::borrow(x_right).attr(RT_STR("shape")).get());
    else if (left) shape_Ax = matmul_shape(Ref::borrow(x_left).attr(RT_STR("shape")).get(), shape_attr(A).get());
    Ref constant = affine_constant(shape_Ax, b);
    Ref parts = Ref::steal(PyList_New(0));
    if (right || left) {
        Ref part = affine_part(Ref::borrow(A), Ref::borrow(right ? x_right : x_left), right, fresh);
        rt::check(PyList_Append(parts.get(), part.get()));
    }
    return new_compact(cls, parts.get(), constant.get());
}

PyObject *mlinexpr__from_compact_affine_expr(const Args &a) {
    return compact_affine(a[0], a[1], a[2], a[3], a[4], false).release();
}

// ---------------------------------------------------------------- product constructors

[[noreturn]] static void cannot_construct(PyObject *o) {
    rt::raise_new(PyExc_ValueError, format_text("Cannot construct MLinExpr from ", o));
}

static Ref shape_of_matrix(PyObject *A) {
    if (Ref known = scipy_shape(A)) return known;
    Ref shape = Ref::steal_or_null(PyObject_GetAttr(A, RT_STR("shape")));
    if (!shape) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) rt::raise();
        CaughtError caught;
        raise_in_except(PyExc_ValueError, format_text("Cannot construct MLinExpr from ", A).get(), caught);
    }
    return shape;
}

// A @ x (x_on_right) or x @ A.
static PyObject *from_matmul(PyObject *cls, PyObject *A, PyObject *x, bool x_on_right) {
    if (!is_operand(x, Operand::MVar)) cannot_construct(x);
    Ref xshape = Ref::borrow(x).attr(RT_STR("shape"));
    Ref Ashape = shape_of_matrix(A);
    const Ref &shape_left = x_on_right ? Ashape : xshape, &shape_right = x_on_right ? xshape : Ashape;
    Ref shape_result = matmul_shape(shape_left.get(), shape_right.get());
    Ref c = Ref::borrow(cls);
    if (empty_product(shape_left, shape_right, shape_result.get()))
        return c.call_method(RT_STR("zeros"), shape_result).release();
    if (keeps_compact(cls) && allows_compact(cls, shape_result.get()) &&
        allows_compact(cls, Ref::borrow(x).attr(RT_STR("shape")).get())) {
        Ref f = c.attr(RT_STR("_from_compact_affine_expr"));
        PyObject *names = x_on_right ? RT_KWNAMES("A", "x_right") : RT_KWNAMES("A", "x_left");
        return f.call_kw(names, A, x).release();
    }
    if (Ref::borrow(A).isinstance(np().attr(RT_STR("ndarray"))))
        return x_on_right ? c.call_method(RT_STR("_from_matmul_right_ndarray"), A, x).release()
                          : c.call_method(RT_STR("_from_matmul_left_ndarray"), x, A).release();
    if (issparse(A))
        return x_on_right ? c.call_method(RT_STR("_from_matmul_right_spmatrix"), A, x).release()
                          : c.call_method(RT_STR("_from_matmul_left_spmatrix"), x, A).release();
    cannot_construct(A);
}

PyObject *mlinexpr__from_matmul_right(const Args &a) { return from_matmul(a[0], a[1], a[2], true); }
PyObject *mlinexpr__from_matmul_left(const Args &a) { return from_matmul(a[0], a[2], a[1], false); }

// ---------------------------------------------------------------- full-form kernels

// The operands of a full-form kernel as two-dimensional arrays: a one-dimensional matrix
// becomes a row (x on the right) or a column, the variable array the other way round, and
// each axis added is remembered for the final squeeze.
struct FullOperands {
    Ref A, vararr, squeeze;
};

static Ref expand_dims(const Ref &arr, long axis) { return np().attr(RT_STR("expand_dims"))(arr, rt::from(axis)); }
static long ndim_of(const Ref &arr) {
    long n = PyLong_AsLong(arr.attr(RT_STR("ndim")).get());
    if (n == -1 && PyErr_Occurred()) rt::raise();
    return n;
}

static FullOperands full_operands(PyObject *A_in, PyObject *x, bool x_on_right, bool sparse) {
    FullOperands op{Ref::borrow(A_in), Ref::borrow(x).attr(RT_STR("_vararr")), Ref::steal(PyList_New(0))};
    long a_axis = x_on_right ? 0 : 1, v_axis = x_on_right ? 1 : 0;
    auto squeeze_on = [&](long axis) { rt::check(PyList_Append(op.squeeze.get(), rt::from(axis).get())); };
    auto expand_A = [&] {
        if (ndim_of(op.A) != 1) return;
        Ref minus1 = rt::from(-1L), one = rt::from(1L);
        op.A = sparse ? op.A.call_method(RT_STR("reshape"), x_on_right ? rt::tuple({one.get(), minus1.get()})
                                                                         : rt::tuple({minus1.get(), one.get()}))
                      : expand_dims(op.A, a_axis);
        squeeze_on(a_axis);
    };
    auto expand_vars = [&] {
        if (ndim_of(op.vararr) != 1) return;
        op.vararr = expand_dims(op.vararr, v_axis);
        squeeze_on(v_axis);
    };
    // The squeeze axes are listed in the order the operands are expanded.
    if (x_on_right || sparse) {
        expand_A();
        expand_vars();
    } else {
        expand_vars();
        expand_A();
    }
    // Only two axes are read: operands with more are refused rather than cut.
    if (ndim_of(op.A) != 2 || ndim_of(op.vararr) != 2)
        rt::raise(PyExc_ValueError, "matrix product operands must have one or two dimensions");
    return op;
}

static Py_ssize_t int32_count(Py_ssize_t n) {
    if (n > INT32_MAX) rt::raise(PyExc_OverflowError, "value too large to convert to int");
    return n;
}

static PyObject *finish(PyObject *cls, const Ref &ret, const Ref &squeeze) {
    Ref out = ret;
    if (PyList_GET_SIZE(squeeze.get()) > 0)
        out = np().attr(RT_STR("squeeze"))(out, Ref::steal(PySequence_Tuple(squeeze.get())));
    return new_full(cls, out.get()).release();
}

// True when every cell of the variable matrix is a Var: the terms can then be stored
// straight into new expressions. Otherwise each expression goes through the core's own
// constructor, which judges the operands.
static bool all_vars(const Matrix2D &V) {
    Ref var = var_type();
    if (!var || !V.holds_objects()) return false;
    for (Py_ssize_t i = 0; i < V.rows(); i++)
        for (Py_ssize_t j = 0; j < V.cols(); j++)
            if (!is_var(var, V.object(i, j))) return false;
    return true;
}

// LinExpr(coeffs, vars) for lists made for this expression alone.
static Ref term_linexpr(bool direct, Ref coeffs, Ref vars) {
    if (direct) return new_linexpr(0.0, std::move(coeffs), std::move(vars));
    return Ref::borrow((PyObject *)LinExprType)(coeffs, vars);
}

static void set_list_item(const Ref &list, Py_ssize_t t, PyObject *item) {
    Py_INCREF(item);
    PyList_SET_ITEM(list.get(), t, item);
}

// A new list holding the given objects (new references taken).
static Ref list_of(const std::vector<Ref> &items) {
    Ref l = Ref::steal(PyList_New((Py_ssize_t)items.size()));
    for (size_t t = 0; t < items.size(); t++) PyList_SET_ITEM(l.get(), (Py_ssize_t)t, items[t].new_ref());
    return l;
}

// Dense kernels: element (i, j) holds A[i, t] * V[t, j] (x on the right) or A[t, j] * V[i, t].
// The fast path reads a float64 matrix and an object matrix of variables directly.
static void dense_terms(ObjectMatrix &ret, const Matrix2D &A, const Matrix2D &V, bool x_on_right, Py_ssize_t k) {
    bool direct = all_vars(V);
    Py_ssize_t m = x_on_right ? A.rows() : V.rows(), n = x_on_right ? V.cols() : A.cols();
    // The coefficients of one output row (x on the right) or column, shared by its cells.
    auto line = [&](Py_ssize_t fixed) {
        std::vector<Ref> c;
        for (Py_ssize_t t = 0; t < k; t++) {
            const char *p = x_on_right ? A.cell(fixed, t) : A.cell(t, fixed);
            double d;
            memcpy(&d, p, sizeof d);
            c.push_back(rt::from(d));
        }
        return c;
    };
    Py_ssize_t outer = x_on_right ? m : n, inner = x_on_right ? n : m;
    for (Py_ssize_t o = 0; o < outer; o++) {
        std::vector<Ref> coeffs = line(o);
        for (Py_ssize_t in = 0; in < inner; in++) {
            Py_ssize_t i = x_on_right ? o : in, j = x_on_right ? in : o;
            Ref vars = Ref::steal(PyList_New(k));
            for (Py_ssize_t t = 0; t < k; t++) set_list_item(vars, t, x_on_right ? V.object(t, j) : V.object(i, t));
            ret.store(i, j, term_linexpr(direct, list_of(coeffs), vars).release());
        }
    }
}

// Any other element type: each cell is the core's LinExpr(row or column of A, column or row
// of the variables), both as NumPy views.
static void dense_terms_general(ObjectMatrix &ret, const FullOperands &op, bool x_on_right, Py_ssize_t m, Py_ssize_t n) {
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    for (Py_ssize_t i = 0; i < m; i++)
        for (Py_ssize_t j = 0; j < n; j++) {
            Ref I = rt::from_ssize(i), J = rt::from_ssize(j);
            Ref coeffs = op.A.item(x_on_right ? rt::tuple({I.get(), all.get()}) : rt::tuple({all.get(), J.get()}));
            Ref vars = op.vararr.item(x_on_right ? rt::tuple({all.get(), J.get()}) : rt::tuple({I.get(), all.get()}));
            ret.store(i, j, term_linexpr(false, coeffs, vars).release());
        }
}

static PyObject *dense_kernel(PyObject *cls, PyObject *A_in, PyObject *x, bool x_on_right) {
    Ref numpy = np();
    FullOperands op = full_operands(A_in, x, x_on_right, false);
    Shape a = shape_of(op.A.attr(RT_STR("shape")).get()), v = shape_of(op.vararr.attr(RT_STR("shape")).get());
    Py_ssize_t m = int32_count(x_on_right ? a[0] : v[0]), n = int32_count(x_on_right ? v[1] : a[1]);
    Py_ssize_t k = x_on_right ? a[1] : a[0];
    if (k != (x_on_right ? v[0] : v[1])) rt::raise(PyExc_ValueError, "matrix product operands do not align");
    // Real element types convert to the float the core stores; others go to the core as they are.
    Ref kind = op.A.attr(RT_STR("dtype")).attr(RT_STR("kind"));
    bool real = PyUnicode_Check(kind.get()) && PyUnicode_GET_LENGTH(kind.get()) == 1 &&
                strchr("biuf", (int)PyUnicode_READ_CHAR(kind.get(), 0));
    ObjectMatrix ret(m, n);
    rt::GcPause pause;
    if (real) {
        Ref A64 = numpy.attr(RT_STR("asarray")).call_kw(RT_KWNAMES("dtype"), op.A, numpy.attr(RT_STR("float64")));
        Matrix2D A(A64.get()), V(op.vararr.get());
        if (A.holds_doubles() && V.holds_objects() && A.rows() == a[0] && A.cols() == a[1] && V.rows() == v[0] &&
            V.cols() == v[1]) {
            dense_terms(ret, A, V, x_on_right, k);
            return finish(cls, ret.array(), op.squeeze);
        }
    }
    dense_terms_general(ret, op, x_on_right, m, n);
    return finish(cls, ret.array(), op.squeeze);
}

// Sparse kernels: A read by rows (x on the right) or by columns, one coefficient list per
// stored line serving every output cell of it.
static PyObject *sparse_kernel(PyObject *cls, PyObject *A_in, PyObject *x, bool x_on_right) {
    Ref numpy = np(), sparse = sp();
    // SciPy's reshaping and conversion read the caller's arrays: a broken structure is refused first.
    check_sparse_structure(A_in);
    FullOperands op = full_operands(A_in, x, x_on_right, true);
    Ref conv = sparse.attr(x_on_right ? RT_STR("csr_matrix") : RT_STR("csc_matrix"))
                   .call_kw(RT_KWNAMES("dtype", "copy"), op.A, numpy.attr(RT_STR("float64")), Py_False);
    if (!x_on_right && !conv.attr(RT_STR("has_sorted_indices")).truth()) conv = conv.call_method(RT_STR("sorted_indices"));
    CompressedView S(conv.get(), !x_on_right);
    S.require_int32();
    Matrix2D V(op.vararr.get());
    if (!V.holds_objects()) rt::raise(PyExc_ValueError, "the variables of a matrix product must be an object array");
    if (S.minor() != (x_on_right ? V.rows() : V.cols())) rt::raise(PyExc_ValueError, "matrix product operands do not align");
    bool direct = all_vars(V);
    Py_ssize_t m = int32_count(x_on_right ? S.major() : V.rows()), n = int32_count(x_on_right ? V.cols() : S.major());
    ObjectMatrix ret(m, n);
    rt::GcPause pause;
    Py_ssize_t inner = x_on_right ? n : m;
    // Without `copy`, S may read the caller's arrays, and the core's LinExpr runs Python code
    // for cells that are not exact Vars: every pointer and index is checked as it is read.
    for (Py_ssize_t line = 0; line < S.major(); line++) {
        Py_ssize_t s, e;
        S.checked_line(line, s, e);
        std::vector<Ref> coeffs;
        for (Py_ssize_t p = s; p < e; p++) {
            double d;
            memcpy(&d, S.values(p), sizeof d);
            coeffs.push_back(rt::from(d));
        }
        for (Py_ssize_t other = 0; other < inner; other++) {
            Ref vars = Ref::steal(PyList_New(e - s));
            for (Py_ssize_t p = s; p < e; p++)
                set_list_item(vars, p - s,
                              x_on_right ? V.object(S.checked_index(p), other) : V.object(other, S.checked_index(p)));
            Py_ssize_t i = x_on_right ? line : other, j = x_on_right ? other : line;
            ret.store(i, j, term_linexpr(direct, list_of(coeffs), vars).release());
        }
    }
    return finish(cls, ret.array(), op.squeeze);
}

PyObject *mlinexpr__from_matmul_right_ndarray(const Args &a) { return dense_kernel(a[0], a[1], a[2], true); }
PyObject *mlinexpr__from_matmul_left_ndarray(const Args &a) { return dense_kernel(a[0], a[2], a[1], false); }
PyObject *mlinexpr__from_matmul_right_spmatrix(const Args &a) { return sparse_kernel(a[0], a[1], a[2], true); }
PyObject *mlinexpr__from_matmul_left_spmatrix(const Args &a) { return sparse_kernel(a[0], a[2], a[1], false); }

}  // namespace tk
