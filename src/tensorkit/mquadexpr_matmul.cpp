// mquadexpr_matmul.cpp - MQuadExpr's matrix products with NumPy arrays and sparse matrices,
// the expression on either side: the compact kernels scale the stored values of one merged
// part (a compact product has at most one element, so the operand is one number); the full
// kernels leave the sums of products to NumPy's matrix product of object arrays. Products
// with matrix variables and expressions are handed to the nonlinear form.
#include "tensorkit/kernels/exprkernels.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

namespace {
// Which side of the product the expression is on.
enum class Side { Left, Right };  // self @ other, other @ self

Ref product(Side side, PyObject *self_part, PyObject *other) {
    return Ref::steal(side == Side::Left ? PyNumber_MatrixMultiply(self_part, other)
                                         : PyNumber_MatrixMultiply(other, self_part));
}

PyObject *compact_kernel(Side side) {
    return side == Side::Left ? RT_STR("_matmul_compact_ndarray_or_spmatrix")
                              : RT_STR("_rmatmul_compact_ndarray_or_spmatrix");
}
PyObject *full_kernel(Side side) {
    return side == Side::Left ? RT_STR("_matmul_full_ndarray_or_spmatrix") : RT_STR("_rmatmul_full_ndarray_or_spmatrix");
}
}  // namespace

// __matmul__ and __rmatmul__: the nonlinear operands (MQuadExpr only with self on the left),
// then the storage decision, then the numeric operands; NotImplemented for anything else.
static PyObject *matmul_operator(const Args &a, Side side) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    bool nonlinear = side == Side::Left
                         ? is_any_operand(other, {Operand::MVar, Operand::MLinExpr, Operand::MQuadExpr})
                         : is_any_operand(other, {Operand::MVar, Operand::MLinExpr});
    if (nonlinear) return product(side, nonlinear_form(a[0]).get(), other).release();
    bool compact = on_compact_path(a[0]);
    if (!rt::is_ndarray(other) && !issparse(other)) Py_RETURN_NOTIMPLEMENTED;
    return self.call_method(compact ? compact_kernel(side) : full_kernel(side), other).release();
}

PyObject *mquadexpr___matmul__(const Args &a) { return matmul_operator(a, Side::Left); }
PyObject *mquadexpr___rmatmul__(const Args &a) { return matmul_operator(a, Side::Right); }

static PyObject *compact_product(const Args &a, Side side) {
    rt::import_scipy_sparse();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    Ref ndle = product(side, self.attr(RT_STR("_ndle")).get(), other.get());
    Ref MQuadExpr = mquadexpr_class();
    Ref shape = ndle.attr(RT_STR("shape"));
    if (!allows_compact(MQuadExpr.get(), shape.get())) {
        Ref r = self.call_method(RT_STR("_convert_to_full"));
        return self.call_method(full_kernel(side), other).release();
    }
    if (issparse(other.get())) other = dense(other.get());
    Ref zero = rt::from(0L);
    if (rt::equal(other.attr(RT_STR("size")), zero))
        return quadratic_zeros(shape.get()).release();
    // At most one element on each side, so the operand holds one number: the product's
    // quadratic part is the expression's times that number.
    Ref parts = scaled_quadparts(a[0], single_value(other.get()));
    return new_compact_quad(MQuadExpr.get(), parts.get(), ndle.get()).release();
}

PyObject *mquadexpr__matmul_compact_ndarray_or_spmatrix(const Args &a) { return compact_product(a, Side::Left); }
PyObject *mquadexpr__rmatmul_compact_ndarray_or_spmatrix(const Args &a) { return compact_product(a, Side::Right); }

static PyObject *full_product(const Args &a, Side side) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    Ref self_shape = self.attr(RT_STR("shape")), other_shape = other.attr(RT_STR("shape"));
    const Ref &left = side == Side::Left ? self_shape : other_shape;
    const Ref &right = side == Side::Left ? other_shape : self_shape;
    Ref res_shape = matmul_shape(left.get(), right.get());
    // An empty inner dimension or a result without elements: nothing to multiply.
    if (empty_product(left, right, res_shape.get())) return quadratic_zeros(res_shape.get()).release();
    Ref ndle = product(side, self.attr(RT_STR("_ndle")).get(), other.get());
    if (issparse(other.get())) other = dense(other.get());
    Ref qearr = as_array(product(side, self.attr(RT_STR("_qearr")).get(), other.get()));
    Ref result = new_full_quad(mquadexpr_class().get(), qearr.get(), ndle.get());
    Ref r = result.call_method(RT_STR("_normalize"));
    return result.release();
}

PyObject *mquadexpr__matmul_full_ndarray_or_spmatrix(const Args &a) { return full_product(a, Side::Left); }
PyObject *mquadexpr__rmatmul_full_ndarray_or_spmatrix(const Args &a) { return full_product(a, Side::Right); }

}  // namespace tk
