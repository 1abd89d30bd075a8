// mlinexpr_matmul.cpp - the matrix products of MLinExpr, `e @ other` and `other @ e`:
// with a dense or sparse matrix an MLinExpr (one sparse or Kronecker product on the merged
// part while the result allows the compact form, NumPy's object-array product otherwise),
// with a matrix variable or another expression an MQuadExpr (one bilinear part, or the
// object-array product split into quadratic and linear terms).
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/exprkernels.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/scipystandins.h"

using rt::Args;
using rt::Ref;

namespace tk {

// ---------------------------------------------------------------- helpers

static Ref shape_of_obj(const Ref &o) { return o.attr(RT_STR("shape")); }
static bool more_than_two_dims(const Ref &o) { return rt::compare(o.attr(RT_STR("ndim")), rt::from(2L), Py_GT).truth(); }

static bool quadratic_allows_compact(const Ref &shape) { return allows_compact(mquadexpr_class().get(), shape.get()); }

// MQuadExpr(qearr=mixarr, ndle=MLinExpr(learr)) after splitting the element products.
static Ref quadratic_full(const Ref &self, const Ref &mixarr) {
    Ref learr = self.call_method(RT_STR("_split_lin_quad"), mixarr);
    Ref ndle = new_full(mlinexpr_class().get(), learr.get());
    return new_full_quad(mquadexpr_class().get(), mixarr.get(), ndle.get());
}

static Ref quadratic_compact(const Ref &quadparts, const Ref &ndle) {
    return new_compact_quad(mquadexpr_class().get(), quadparts.get(), ndle.get());
}

// NumPy's matrix product of object arrays (each element a sum of the core's products), as
// an array also when both operands are one-dimensional.
static Ref object_product(PyObject *left, PyObject *right) {
    rt::GcPause pause;  // an expression per product and per partial sum
    return as_array(Ref::steal(PyNumber_MatrixMultiply(left, right)));
}

static Ref csr_no_copy(const Ref &m) {
    return sp().attr(RT_STR("csr_matrix")).call_kw(RT_KWNAMES("copy"), m, Py_False);
}

// The compact kernels' shapes are one- or two-dimensional; anything else is an internal error.
[[noreturn]] static void not_compact_dims(const Ref &shape) {
    rt::check_assert(false);
    rt::raise_new(PyExc_SystemError, format_text("compact matrix product of shape ", shape.get(), " is not compact"));
}

static Ref matmul_part_matrix(const Ref &self, const Ref &M, const Ref &A, bool self_on_left) {
    Ref shape = shape_of_obj(self);
    Py_ssize_t ndim = shape.len();
    if (ndim == 1) return csr_no_copy(Ref::steal(PyNumber_MatrixMultiply(M.get(), A.get())));
    if (ndim != 2) not_compact_dims(shape);
    // e @ M: a row multiplies like a vector, a column meets a single coefficient. M @ e: a
    // column multiplies like a vector, a row repeats A for every row of M.
    bool vector_like = self_on_left ? rt::equal(shape.at(0), 1) : !rt::equal(shape.at(0), 1);
    if (vector_like) return csr_no_copy(Ref::steal(PyNumber_MatrixMultiply(M.get(), A.get())));
    return sp().attr(RT_STR("kron")).call_kw(RT_KWNAMES("format"), M, A, RT_STR("csr"));
}

static Ref constant_only(const Ref &b_out) {
    return mlinexpr_class().attr(RT_STR("_from_compact_affine_expr")).call_kw(RT_KWNAMES("b"), b_out);
}

// The compact product with a matrix on either side: constants through NumPy or SciPy, the
// merged part's matrix through one sparse (or Kronecker) product.
static PyObject *compact_matrix_product(const Ref &self, const Ref &spmat, bool self_on_left) {
    Ref numpy = np();
    rt::import_scipy_sparse();
    // SciPy's products read the matrix's indices: a broken structure is refused first.
    if (issparse(spmat.get())) check_sparse_structure(spmat.get());
    Ref shape_prod = self_on_left ? matmul_shape(shape_of_obj(self).get(), shape_of_obj(spmat).get())
                                  : matmul_shape(shape_of_obj(spmat).get(), shape_of_obj(self).get());
    if (has_zero(shape_prod.get())) return linear_zeros(shape_prod.get()).release();
    // Stacked operands (more than two dimensions) are left to NumPy's product on the full form.
    if (!allows_compact(mlinexpr_class().get(), shape_prod.get()) || more_than_two_dims(spmat)) {
        Ref tmp = self.call_method(RT_STR("_to_full"));
        return tmp.call_method(self_on_left ? RT_STR("_matmul_full_spmatrix_or_ndarray")
                                            : RT_STR("_rmatmul_full_spmatrix_or_ndarray"),
                               spmat)
            .release();
    }
    Ref constant = self.attr(RT_STR("_const"));
    Ref b_prod = Ref::steal(self_on_left ? PyNumber_MatrixMultiply(constant.get(), spmat.get())
                                         : PyNumber_MatrixMultiply(spmat.get(), constant.get()));
    Ref ret = constant_only(numpy.attr(RT_STR("asarray"))(b_prod));
    if (self.attr(RT_STR("_matmulparts")).len() == 0) return ret.release();
    std::vector<Ref> Axb = unpack(self.call_method(RT_STR("_extract_Axb")).get(), 3);
    check_part_for_scipy(Axb[0].get());
    Ref M = spmat;
    Ref minus1 = rt::from(-1L), one = rt::from(1L);
    if (rt::equal(M.attr(RT_STR("ndim")), 1))
        M = M.call_method(RT_STR("reshape"),
                          self_on_left ? rt::tuple({minus1.get(), one.get()}) : rt::tuple({one.get(), minus1.get()}));
    // Element i of e @ M sums M[k, i] times element k: the part's matrix is M.T @ A.
    if (self_on_left) M = M.attr(RT_STR("T"));
    Ref A_out = matmul_part_matrix(self, M, Axb[0], self_on_left);
    Ref r = ret.call_method(RT_STR("_add_matmul_part"), A_out, Axb[1].call_method(RT_STR("copy")));
    return ret.release();
}

// The full product with a matrix: NumPy's object product, every element normalised.
static PyObject *full_matrix_product(const Ref &self, PyObject *other_in, bool self_on_left) {
    rt::import_numpy_and_scipy_sparse();
    Ref other = Ref::borrow(other_in);
    Ref self_shape = shape_of_obj(self), other_shape = shape_of_obj(other);
    // The left product warns before its shape check, the reflected one after its zero tests.
    if (self_on_left) warn_chained_product(self_shape.get(), other_shape.get());
    Ref res_shape = self_on_left ? matmul_shape(self_shape.get(), other_shape.get())
                                 : matmul_shape(other_shape.get(), self_shape.get());
    const Ref &left = self_on_left ? self_shape : other_shape, &right = self_on_left ? other_shape : self_shape;
    if (empty_product(left, right, res_shape.get())) return linear_zeros(res_shape.get()).release();
    if (!self_on_left) warn_chained_product(self_shape.get(), other_shape.get());
    if (issparse(other.get())) other = dense(other.get());
    Ref learr_in = self.attr(RT_STR("_learr"));
    Ref learr_out = self_on_left ? object_product(learr_in.get(), other.get()) : object_product(other.get(), learr_in.get());
    Ref ret = new_full(mlinexpr_class().get(), learr_out.get());
    Ref r = ret.call_method(RT_STR("_normalize"));
    return ret.release();
}

// The compact product with a matrix variable: one element, so (A x + b)^T y = y^T A x + b^T y.
static PyObject *compact_variable_product(const Ref &self, const Ref &y, bool self_on_left) {
    Ref shape_result = self_on_left ? matmul_shape(shape_of_obj(self).get(), shape_of_obj(y).get())
                                    : matmul_shape(shape_of_obj(y).get(), shape_of_obj(self).get());
    if (has_zero(shape_result.get())) return quadratic_zeros(shape_result.get()).release();
    if (!quadratic_allows_compact(shape_result)) {
        Ref tmp = self.call_method(RT_STR("_to_full"));
        return tmp.call_method(self_on_left ? RT_STR("_matmul_full_mvar") : RT_STR("_rmatmul_full_mvar"), y).release();
    }
    Ref sparse = sp();
    std::vector<Ref> Axb = unpack(self.call_method(RT_STR("_extract_Axb")).get(), 3);
    const Ref &A = Axb[0], &x = Axb[1], &b = Axb[2];
    Ref ndle = Ref::steal(self_on_left ? PyNumber_MatrixMultiply(b.get(), y.get()) : PyNumber_MatrixMultiply(y.get(), b.get()));
    Ref quadparts = Ref::steal(PyList_New(0));
    if (!A.is_none()) {
        Ref u = RT_GLOBAL(g_globals, "MVar")(y.attr(RT_STR("_vararr")).call_method(RT_STR("reshape"), rt::from(-1L)));
        // A CSR part is converted natively, to the matrix SciPy's conversion gives.
        Ref Q = csr_to_coo(A.get());
        if (!Q) {
            check_part_for_scipy(A.get());
            Q = sparse.attr(RT_STR("coo_matrix")).call_kw(RT_KWNAMES("copy"), A, Py_True);
        }
        Ref triple = rt::tuple({u.get(), Q.get(), x.call_method(RT_STR("copy")).get()});
        rt::check(PyList_Append(quadparts.get(), triple.get()));
    }
    return quadratic_compact(quadparts, ndle).release();
}

// The full product with a matrix variable: the object product split into its two parts.
static PyObject *full_variable_product(const Ref &self, const Ref &y, bool self_on_left) {
    rt::import_numpy();
    Ref self_shape = shape_of_obj(self), y_shape = shape_of_obj(y);
    Ref res_shape = self_on_left ? matmul_shape(self_shape.get(), y_shape.get()) : matmul_shape(y_shape.get(), self_shape.get());
    const Ref &left = self_on_left ? self_shape : y_shape, &right = self_on_left ? y_shape : self_shape;
    if (empty_product(left, right, res_shape.get())) return quadratic_zeros(res_shape.get()).release();
    Ref learr = self.attr(RT_STR("_learr")), vararr = y.attr(RT_STR("_vararr"));
    Ref mixarr = self_on_left ? object_product(learr.get(), vararr.get()) : object_product(vararr.get(), learr.get());
    return quadratic_full(self, mixarr).release();
}

// ---------------------------------------------------------------- e @ other

PyObject *mlinexpr___matmul__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    bool compact = take_compact_path(a[0]);
    if (issparse(other) || rt::is_ndarray(other))
        return self.call_method(compact ? RT_STR("_matmul_compact_spmatrix_or_ndarray")
                                        : RT_STR("_matmul_full_spmatrix_or_ndarray"),
                                other)
            .release();
    if (is_operand(other, Operand::MVar))
        return self.call_method(compact ? RT_STR("_matmul_compact_mvar") : RT_STR("_matmul_full_mvar"), other).release();
    if (is_operand(other, Operand::MLinExpr))
        return self.call_method(compact ? RT_STR("_matmul_compact_mlinexpr") : RT_STR("_matmul_full_mlinexpr"), other)
            .release();
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mlinexpr__matmul_compact_spmatrix_or_ndarray(const Args &a) {
    return compact_matrix_product(Ref::borrow(a[0]), Ref::borrow(a[1]), true);
}

PyObject *mlinexpr__matmul_full_spmatrix_or_ndarray(const Args &a) { return full_matrix_product(Ref::borrow(a[0]), a[1], true); }

PyObject *mlinexpr__matmul_compact_mvar(const Args &a) {
    return compact_variable_product(Ref::borrow(a[0]), Ref::borrow(a[1]), true);
}

PyObject *mlinexpr__matmul_full_mvar(const Args &a) { return full_variable_product(Ref::borrow(a[0]), Ref::borrow(a[1]), true); }

PyObject *mlinexpr__matmul_compact_mlinexpr(const Args &a) {
    Ref self = Ref::borrow(a[0]), ndle = Ref::borrow(a[1]);
    Ref res_shape = matmul_shape(shape_of_obj(self).get(), shape_of_obj(ndle).get());
    if (is_compact(ndle.get()) && quadratic_allows_compact(res_shape))
        return self.call_method(RT_STR("_matmul_compact_mlinexpr_compact"), ndle).release();
    // Unlike the other fallbacks, this one turns self itself into the full form.
    Ref r = self.call_method(RT_STR("_convert_to_full"));
    return self.call_method(RT_STR("_matmul_full_mlinexpr"), ndle).release();
}

// (A x + b)^T (C y + d) = x^T (A^T C) y + (b^T C) y + (d^T A) x + b^T d, for one element.
PyObject *mlinexpr__matmul_compact_mlinexpr_compact(const Args &a) {
    Ref numpy = np(), sparse = sp();
    Ref self = Ref::borrow(a[0]), ndle = Ref::borrow(a[1]);
    Ref res_shape = matmul_shape(shape_of_obj(self).get(), shape_of_obj(ndle).get());
    if (has_zero(res_shape.get())) return quadratic_zeros(res_shape.get()).release();
    std::vector<Ref> Axb = unpack(self.call_method(RT_STR("_extract_Axb")).get(), 3);
    std::vector<Ref> Cyd = unpack(ndle.call_method(RT_STR("_extract_Axb")).get(), 3);
    const Ref &A = Axb[0], &x = Axb[1], &b = Axb[2], &C = Cyd[0], &y = Cyd[1], &d = Cyd[2];
    // Every product below is SciPy's.
    check_part_for_scipy(A.get());
    check_part_for_scipy(C.get());
    Ref b_out = numpy.attr(RT_STR("asarray"))(Ref::steal(PyNumber_MatrixMultiply(b.get(), d.get())));
    Ref matmulparts = Ref::steal(PyList_New(0));
    if (!C.is_none()) {
        Ref bC = csr_no_copy(Ref::steal(PyNumber_MatrixMultiply(b.get(), C.get())));
        rt::check(PyList_Append(matmulparts.get(), rt::tuple({bC.get(), y.get()}).get()));
    }
    if (!A.is_none()) {
        Ref dA = csr_no_copy(Ref::steal(PyNumber_MatrixMultiply(d.attr(RT_STR("T")).get(), A.get())));
        rt::check(PyList_Append(matmulparts.get(), rt::tuple({dA.get(), x.get()}).get()));
    }
    Ref linear = new_compact(mlinexpr_class().get(), matmulparts.get(), b_out.get());
    Ref quadparts = Ref::steal(PyList_New(0));
    if (!A.is_none() && !C.is_none()) {
        Ref AtC = Ref::steal(PyNumber_MatrixMultiply(A.attr(RT_STR("T")).get(), C.get()));
        Ref Q = sparse.attr(RT_STR("coo_matrix")).call_kw(RT_KWNAMES("copy"), AtC, Py_False);
        rt::check(PyList_Append(quadparts.get(), rt::tuple({x.get(), Q.get(), y.get()}).get()));
    }
    return quadratic_compact(quadparts, linear).release();
}

PyObject *mlinexpr__matmul_full_mlinexpr(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]), ndle = Ref::borrow(a[1]);
    Ref self_shape = shape_of_obj(self), ndle_shape = shape_of_obj(ndle);
    Ref res_shape = matmul_shape(self_shape.get(), ndle_shape.get());
    if (empty_product(self_shape, ndle_shape, res_shape.get())) return quadratic_zeros(res_shape.get()).release();
    warn_chained_product(self_shape.get(), ndle_shape.get());
    if (is_compact(ndle.get())) Ref r = ndle.call_method(RT_STR("_convert_to_full"));
    Ref mixprod = object_product(self.attr(RT_STR("_learr")).get(), ndle.attr(RT_STR("_learr")).get());
    if (rt::assertions_enabled()) rt::check_assert(rt::equal(mixprod.attr(RT_STR("shape")), res_shape));
    return quadratic_full(self, mixprod).release();
}

// ---------------------------------------------------------------- other @ e

PyObject *mlinexpr___rmatmul__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    bool compact = take_compact_path(a[0]);
    if (issparse(other) || rt::is_ndarray(other))
        return self.call_method(compact ? RT_STR("_rmatmul_compact_spmatrix_or_ndarray")
                                        : RT_STR("_rmatmul_full_spmatrix_or_ndarray"),
                                other)
            .release();
    if (is_operand(other, Operand::MVar))
        return self.call_method(compact ? RT_STR("_rmatmul_compact_mvar") : RT_STR("_rmatmul_full_mvar"), other).release();
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mlinexpr__rmatmul_compact_spmatrix_or_ndarray(const Args &a) {
    return compact_matrix_product(Ref::borrow(a[0]), Ref::borrow(a[1]), false);
}

PyObject *mlinexpr__rmatmul_full_spmatrix_or_ndarray(const Args &a) {
    return full_matrix_product(Ref::borrow(a[0]), a[1], false);
}

PyObject *mlinexpr__rmatmul_full_mvar(const Args &a) { return full_variable_product(Ref::borrow(a[0]), Ref::borrow(a[1]), false); }

PyObject *mlinexpr__rmatmul_compact_mvar(const Args &a) {
    return compact_variable_product(Ref::borrow(a[0]), Ref::borrow(a[1]), false);
}

}  // namespace tk
