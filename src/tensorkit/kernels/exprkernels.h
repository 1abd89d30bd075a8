// exprkernels.h - the element-wise and product kernels that every expression class shares
// (MLinExpr, MQuadExpr): a method of the core module called on every element (the in-place
// scaling, clearing, flattening and normalising), scaled copies with broadcasting, element
// values, the split of element products into quadratic and linear parts, the axis list and
// the axis reduction that concatenates term lists, and the pieces of the object-array matrix
// products (the chained-product warning, 0-d results). Every element's type is checked
// before its fields are touched; nothing here knows a matrix class.
//
// The in-place loops open the element array read-write unless the caller's flags say
// NPY_ITER_READONLY: a loop that only changes the elements (never the cells) may read the
// array, so one that is not writeable is not refused after other parts of an operation were
// done.
#pragma once
#include "tensorkit/kernels/cellloops.h"

#include <vector>

namespace tk {

// ---- a method of every element

// element.<method>(arg) (or element.<method>() without `arg`) for every element of the
// object array `arr`, all checked to be of `type` before the first call (not checked when
// `type` is null), so a foreign element changes none; results are dropped. `flags` are the
// iterator's flags besides refs_ok and external_loop, with the array's own op flag
// (read-write when none is given): without zerosize_ok an array without elements is refused
// with NumPy's ValueError.
void call_each(PyObject *arr, PyObject *method, PyTypeObject *type, npy_uint32 flags, PyObject *arg = nullptr);

// element._mul(value) for every element of `arr` (never broadcast) and the value of `values`
// (broadcast to arr's shape, read as float64 through the iterator's buffers under NumPy's
// safe casting), the elements checked as call_each checks them. `flags` as for call_each:
// without zerosize_ok arrays without elements are refused as NumPy refuses them.
void scale_each(PyObject *arr, PyObject *values, PyTypeObject *type, npy_uint32 flags = 0);
// The refusal scale_each would raise for `values` (an element type not read as float64 under
// safe casting), raised now, before the caller changes anything.
void expect_float64_values(PyObject *values);

// A new object array of the broadcast shape of `arr` and `values`: cell i holds copy(element)
// scaled in place by its `_mul(value)`. Empty shapes give an empty array.
rt::Ref scaled_copies(PyObject *arr, PyObject *values, PyTypeObject *type, rt::Ref (*copy)(PyObject *));

// A new float64 array of arr's shape holding float(element.<method>()) of each element
// (an empty one for an array without elements); elements checked as call_each checks them.
rt::Ref element_values(PyObject *arr, PyObject *method, PyTypeObject *type);

// np.isfinite(arr).all(): read natively for a plain float64 array, by NumPy otherwise (whose
// TypeError refuses element types it cannot test).
bool all_finite(PyObject *arr);

// ---- products of linear operands

// Splits each element of the object array `mixarr` (a QuadExpr or a LinExpr, normalised
// first) in place into its quadratic terms, left in `mixarr`, and its linear terms and
// constant, returned in a new object array of the same shape: a QuadExpr hands over the
// LinExpr object of its linear part and gets a new empty one; a LinExpr moves to the result
// and leaves a new empty QuadExpr behind.
rt::Ref split_lin_quad(PyObject *mixarr);

// ---- reductions

// `_axis_to_axeslist(axis, ndim)` as ints: one entry per axis, -1 for an axis summed away,
// else the axis of the result it becomes. Its IndexError becomes QuovraError(-1, "Invalid
// axis specifications: " + format(axis)), raised while the IndexError is handled.
std::vector<int> axes_list(PyObject *axis, Py_ssize_t ndim);
// The lengths of the axes that `axes` (as axes_list gives it) keeps: the shape of the sum.
Shape kept_lengths(const Shape &shape, const std::vector<int> &axes);

// f(target, source) for every element of `src` and the element of `dst` it is summed into:
// `axes` (as axes_list gives it) has one entry per axis of src, -1 for an axis summed away,
// else the axis of dst it runs along. One unbuffered pass of NumPy's iterator (its default order), both operands
// read-write object arrays; arrays without elements are allowed.
template <class F>
void reduce_into(PyObject *src, PyObject *dst, std::vector<int> axes, F &&f) {
    int ndim = (int)axes.size();
    rt::NdIter it({{src, NPY_ITER_READWRITE, NPY_OBJECT}, {dst, NPY_ITER_READWRITE, NPY_OBJECT, std::move(axes)}},
                  NPY_ITER_REFS_OK | NPY_ITER_REDUCE_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, NPY_KEEPORDER,
                  NPY_SAFE_CASTING, ndim);
    it.for_each_cells<PyObject *, PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> from, rt::Cells<PyObject *> to) {
        for (Py_ssize_t i = 0; i < n; i++) {
            rt::Ref target = rt::Ref::borrow(to[i]), source = rt::Ref::borrow(from[i]);
            f(target.get(), source.get());
        }
    });
}

// ---- matrix products of expression arrays

// The RuntimeWarning of a full-form product whose operands have a dimension longer than 25;
// under a filter that makes it an error, that error is raised.
void warn_chained_product(PyObject *shape_a, PyObject *shape_b);
// Division by constants, shared by the quotient operators: `1.0 / divisor` (NumPy's
// reciprocal array for an array, Python's float division otherwise); a sparse matrix's dense
// array, its structure checked first; and the reciprocal of a numeric divisor (an array, a sparse matrix through its dense
// array, a number through float()), or an empty Ref for any other operand.
rt::Ref reciprocal(PyObject *divisor);
rt::Ref dense(PyObject *sparse_matrix);
rt::Ref numeric_reciprocal(PyObject *divisor);
// The reflected quotient `other / self` of an expression class, always nonlinear: `other /
// to_nonlinear(self)` for a number, an ndarray or a core Var, LinExpr, QuadExpr or NLExpr
// (tested in this order), the dense array of a sparse matrix divided by it, else
// NotImplemented.
PyObject *reflected_quotient(PyObject *self, PyObject *other, rt::Ref (*to_nonlinear)(PyObject *));

// `value` itself when it is an ndarray, else a new 0-d object array holding it (the single
// element that NumPy's product of two one-dimensional operands gives).
rt::Ref as_array(rt::Ref value);

}  // namespace tk
