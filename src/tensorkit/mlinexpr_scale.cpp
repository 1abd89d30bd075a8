// mlinexpr_scale.cpp - MLinExpr scaled in place (`*=` by a number, a NumPy array or a SciPy
// sparse matrix, with the compact kernels on the constant and the part's stored values and
// the full kernels on each element's `_mul`) and divided (`/=`, `/` and the reflected `/`,
// which scale by the reciprocal or hand the expression to MNLExpr).
#include "tensorkit/kernels/exprkernels.h"
#include "mlinexpr.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/vectorize.h"

#include <optional>

using rt::Args;
using rt::Ref;

namespace tk {

// ---------------------------------------------------------------- in-place scaling

// Fused twin: fused_compact_scale (fusedops.h).
PyObject *mlinexpr___imul__(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    bool compact = take_compact_path(a[0]);
    if (rt::is_ndarray(other))
        return self.call_method(compact ? RT_STR("_imul_compact_ndarray") : RT_STR("_imul_ndarray"), other).release();
    if (issparse(other))
        return self.call_method(compact ? RT_STR("_imul_compact_spmatrix") : RT_STR("_imul_full_spmatrix"), other)
            .release();
    if (isscalar(other)) {
        if (!compact) return self.call_method(RT_STR("_imul_scalar"), other).release();
        return self.call_method(RT_STR("_imul_compact_scalar"), Ref::steal(PyNumber_Float(other))).release();
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// `_const *= multiplier` as an iterator over the constant (read-write, never broadcast) and
// the multiplier read as float64 under the same-kind rule of NumPy's in-place arithmetic,
// cell by cell in row-major order: made before anything changes, it raises NumPy's errors
// for a multiplier that does not fit.
static rt::NdIter constant_scaling(PyObject *constant, PyObject *multiplier) {
    npy_uint32 flags = NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK | NPY_ITER_COPY_IF_OVERLAP;
    if (!multiplier) return rt::NdIter({{constant, NPY_ITER_READWRITE, NPY_DOUBLE}}, flags, NPY_CORDER, NPY_SAME_KIND_CASTING);
    return rt::NdIter({{constant, NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_DOUBLE},
                       {multiplier, NPY_ITER_READONLY, NPY_DOUBLE}},
                      flags, NPY_CORDER, NPY_SAME_KIND_CASTING);
}

// The merged part's stored values, checked; none for an expression without parts.
static void part_values(const Ref &self, bool by_rows, std::optional<CsrValues> &values) {
    if (self.attr(RT_STR("_matmulparts")).len() == 0) return;
    std::vector<Ref> Ax = merged_matmul_part(self);
    values.emplace(Ax[0].get(), by_rows);
}

// Both compact kernels merge and check everything first and change the constant and the
// stored values only then, so a refused multiplier leaves the expression as it was.
// Fused twin: fused_compact_scale (fusedops.h).
PyObject *mlinexpr__imul_compact_scalar(const Args &a) {
    Ref self = Ref::borrow(a[0]), value = Ref::borrow(a[1]);
    if (rt::equal(value, rt::from(1.0))) return self.release();
    double c = PyFloat_AsDouble(value.get());
    if (c == -1.0 && PyErr_Occurred()) rt::raise();
    std::optional<CsrValues> values;
    part_values(self, false, values);
    Ref constant = self.attr(RT_STR("_const"));
    rt::NdIter it = constant_scaling(constant.get(), nullptr);
    it.for_each_cells<double>([&](Py_ssize_t n, rt::Cells<double> b) {
        for (Py_ssize_t i = 0; i < n; i++) b.set(i, b[i] * c);
    });
    if (values) values->scale(c);
    return self.release();
}

PyObject *mlinexpr__imul_compact_ndarray(const Args &a) {
    Ref self = Ref::borrow(a[0]), arr = Ref::borrow(a[1]);
    if (!all_finite(arr.get())) {
        Ref code = RT_GLOBAL(g_globals, "QVR").attr(RT_STR("ERROR_INVALID_ARGUMENT"));
        rt::raise_quovra(g_globals, code, rt::from("Multiplier is infinite or NaN"));
    }
    Ref constant = self.attr(RT_STR("_const"));
    rt::NdIter it = constant_scaling(constant.get(), arr.get());
    // A target without elements admits any multiplier that broadcasts into its shape
    // (three values over a zero-length axis).
    if (rt::assertions_enabled()) {
        Ref size = arr.attr(RT_STR("size")), rows = self.attr(RT_STR("_leading_adim"));
        rt::check_assert(rt::equal(size, rt::from(1L)) || rt::equal(size, rows) || !rows.truth());
    }
    // Row i of the part is element i of the row-major constant; its multiplier is the one
    // the constant's cell i meets (a single multiplier meets every row).
    std::optional<CsrValues> rows;
    part_values(self, true, rows);
    Py_ssize_t cells = cell_count(constant);
    if (rows && rows->rows() != cells)
        rt::raisef(PyExc_ValueError, "compact part has %zd rows for %zd elements", rows->rows(), cells);
    Py_ssize_t row = 0;
    it.for_each_cells<double, double>([&](Py_ssize_t n, rt::Cells<double> b, rt::Cells<double> by) {
        for (Py_ssize_t i = 0; i < n; i++) b.set(i, b[i] * by[i]);
        if (rows) rows->scale_rows(row, n, by.data, by.stride);
        row += n;
    });
    return self.release();
}

PyObject *mlinexpr__imul_compact_spmatrix(const Args &a) {
    return Ref::borrow(a[0]).call_method(RT_STR("_imul_compact_ndarray"), dense(a[1])).release();
}

PyObject *mlinexpr__imul_full_spmatrix(const Args &a) {
    return Ref::borrow(a[0]).call_method(RT_STR("_imul_ndarray"), dense(a[1])).release();
}

// Fused twin: fused_scale (fusedops.h).
PyObject *mlinexpr__imul_scalar(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref c = Ref::steal(PyNumber_Float(a[1]));
    if (rt::equal(c, rt::from(1.0))) return self.release();
    call_each(self.attr(RT_STR("_learr")).get(), RT_STR("_mul"), LinExprType, NPY_ITER_ZEROSIZE_OK, c.get());
    return self.release();
}

PyObject *mlinexpr__imul_ndarray(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    // An expression without elements stays empty, as NumPy's in-place product leaves it.
    scale_each(self.attr(RT_STR("_learr")).get(), a[1], LinExprType, NPY_ITER_ZEROSIZE_OK);
    return self.release();
}

// ---------------------------------------------------------------- division

static PyObject *product(PyObject *self, const Ref &r) { return PyNumber_Multiply(self, r.get()); }

PyObject *mlinexpr___itruediv__(const Args &a) {
    Ref r = numeric_reciprocal(a[1]);
    if (!r) Py_RETURN_NOTIMPLEMENTED;
    return PyNumber_InPlaceMultiply(a[0], r.get());
}

// Fused twin: fused_scale (fusedops.h).
PyObject *mlinexpr___truediv__(const Args &a) {
    PyObject *self = a[0], *other = a[1];
    if (rt::is_ndarray(other)) return product(self, reciprocal(other));
    if (issparse(other)) return product(self, reciprocal(dense(other).get()));
    if (is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::QuadExpr, Operand::NLExpr, Operand::MVar,
                               Operand::MLinExpr, Operand::MQuadExpr}))
        return PyNumber_TrueDivide(nonlinear(self).get(), other);
    if (isscalar(other)) return product(self, reciprocal(Ref::steal(PyNumber_Float(other)).get()));
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mlinexpr___rtruediv__(const Args &a) { return reflected_quotient(a[0], a[1], nonlinear); }

}  // namespace tk
