// mlinexpr_add.cpp - `+` and `-` of MLinExpr: the operand ladders of __add__ on the compact
// and the full path, the four addition kernels (compact sums stack the operands' parts side
// by side; full sums are NumPy's element-wise sums of the LinExpr arrays), the reflected
// addition, and the three subtractions, which add the operand multiplied by -1.0.
// The in-place kernels that sums made on a copy finish with live in mlinexpr_iadd.cpp.
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/exprkernels.h"
#include "fusedops.h"
#include "mlinexpr.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/scipystandins.h"
#include "runtime/gcpause.h"

using rt::Args;
using rt::Ref;

namespace tk {

// `result += other` on a name, as Python rebinds it: the in-place operator's result.
static Ref add_in_place(const Ref &result, PyObject *other) {
    return Ref::steal(PyNumber_InPlaceAdd(result.get(), other));
}

// `-1.0 * other`, with the float on the left so its own multiplication is tried first.
static Ref negated(PyObject *other) {
    Ref minus_one = rt::from(-1.0);
    return Ref::steal(PyNumber_Multiply(minus_one.get(), other));
}

// result = MQuadExpr._from_mlinexpr(self); result += other
static PyObject *quadratic_sum(PyObject *self, PyObject *other) {
    Ref result = RT_GLOBAL(g_globals, "MQuadExpr").call_method(RT_STR("_from_mlinexpr"), self);
    return add_in_place(result, other).release();
}

// result = self.copy(); result += other
static PyObject *sum_on_copy(const Ref &self, PyObject *other) {
    return add_in_place(self.call_method(RT_STR("copy")), other).release();
}

// Fused twins: fused_add, fused_compact_add (fusedops.h).
PyObject *mlinexpr___add__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    if (is_operand(a[1], Operand::NLExpr)) {
        Ref nl = nonlinear(a[0]);
        return PyNumber_Add(nl.get(), a[1]);
    }
    Ref MLinExpr = mlinexpr_class();
    if (take_compact_path(a[0])) {
        if (is_operand(a[1], Operand::MLinExpr))
            return self.call_method(RT_STR("_add_compact_mlinexpr"), other).release();
        if (is_operand(a[1], Operand::MVar)) {
            Ref operand = MLinExpr.call_method(RT_STR("_from_mvar"), other);
            return self.call_method(RT_STR("_add_compact_mlinexpr"), operand).release();
        }
        bool array = rt::is_ndarray(a[1]);
        if (array || issparse(a[1])) {
            Ref b = array ? other : dense(other.get());
            Ref constant = MLinExpr.attr(RT_STR("_from_compact_affine_expr")).call_kw(RT_KWNAMES("b"), b);
            return self.call_method(RT_STR("_add_compact_mlinexpr"), constant).release();
        }
        if (is_any_operand(a[1], {Operand::Var, Operand::LinExpr})) return sum_on_copy(self, a[1]);
        if (is_operand(a[1], Operand::QuadExpr)) return quadratic_sum(a[0], a[1]);
        if (isscalar(a[1])) {
            Ref value = Ref::steal(PyNumber_Float(a[1]));
            return sum_on_copy(self, value.get());
        }
        Py_RETURN_NOTIMPLEMENTED;
    }
    // Self was converted before the operand is looked at: an operand refused below leaves it full.
    if (Ref r = fused_add(a[0], a[1], false)) return r.release();
    if (is_operand(a[1], Operand::MLinExpr)) {
        if (is_compact(a[1])) other = other.call_method(RT_STR("_to_full"));
        return self.call_method(RT_STR("_add_full_mlinexpr"), other).release();
    }
    if (is_operand(a[1], Operand::MVar)) {
        Ref operand = MLinExpr.attr(RT_STR("_from_mvar")).call_kw(RT_KWNAMES("force_full"), other, Py_True);
        return self.call_method(RT_STR("_add_full_mlinexpr"), operand).release();
    }
    if (rt::is_ndarray(a[1])) return self.call_method(RT_STR("_add_full_ndarray"), other).release();
    if (issparse(a[1]))
        return self.call_method(RT_STR("_add_full_ndarray"), dense(other.get())).release();
    if (is_operand(a[1], Operand::QuadExpr)) return quadratic_sum(a[0], a[1]);
    if (isscalar(a[1]) || is_any_operand(a[1], {Operand::Var, Operand::LinExpr})) return sum_on_copy(self, a[1]);
    Py_RETURN_NOTIMPLEMENTED;
}

// Fused twin: fused_compact_add (fusedops.h).
PyObject *mlinexpr__add_compact_mlinexpr(const Args &a) {
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    Ref shape = broadcast_shapes(self.attr(RT_STR("shape")).get(), other.attr(RT_STR("shape")).get());
    if (!is_compact(a[1])) {
        Ref result = self.call_method(RT_STR("_to_full"));
        // A sum of the left operand's shape is formed in the fresh copy itself.
        if (rt::equal(shape, result.attr(RT_STR("shape"))))
            return result.call_method(RT_STR("_iadd_full_mlinexpr"), other).release();
        return result.call_method(RT_STR("_add_full_mlinexpr"), other).release();
    }
    if (allows_compact(mlinexpr_class().get(), shape.get()))
        return self.call_method(RT_STR("_add_compact_mlinexpr_compact"), other).release();
    Ref left = self.call_method(RT_STR("_to_full")), right = other.call_method(RT_STR("_to_full"));
    return left.call_method(RT_STR("_add_full_mlinexpr"), right).release();
}

// Fused twins: fused_compact_add, mvar_of (fusedops.h).
PyObject *mlinexpr__add_compact_mlinexpr_compact(const Args &a) {
    Ref numpy = np();
    rt::import_scipy_sparse();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    Ref constant_sum = Ref::steal(PyNumber_Add(self.attr(RT_STR("_const")).get(), other.attr(RT_STR("_const")).get()));
    Ref b = numpy.attr(RT_STR("asarray"))(constant_sum);
    Ref m = b.attr(RT_STR("size"));
    // A sum without elements holds no terms: it gets no part (a part would have no rows).
    // Its operands may have any number of elements (a zero-length axis broadcast against
    // one of length 3), as NumPy's sum allows.
    bool has_elements = m.truth();
    if (rt::assertions_enabled()) {
        rt::check_assert(allows_compact(mlinexpr_class().get(), b.attr(RT_STR("shape")).get()));
        for (const Ref &op : {self, other}) {
            Ref rows = op.attr(RT_STR("_leading_adim"));
            rt::check_assert(!has_elements || equals_one(rows.get()) || rt::equal(rows, m));
        }
    }
    // The parts side by side: hstack of the matrices, a one-element operand's row repeated on
    // every row of the sum (kron(numpy.ones((m, 1)), A)).
    RepeatedStack matrices(m);
    Ref vararrs = Ref::steal(PyList_New(0));
    for (const Ref &op : {self, other}) {
        if (!has_elements || op.attr(RT_STR("_matmulparts")).len() == 0) continue;
        std::vector<Ref> Ax = merged_matmul_part(op);
        if (rt::equal(op.attr(RT_STR("_leading_adim")), m)) matrices.add(Ax[0]);
        else matrices.add_repeated(Ax[0]);
        rt::check(PyList_Append(vararrs.get(), Ax[1].attr(RT_STR("_vararr")).get()));
    }
    Ref parts = Ref::steal(PyList_New(0));
    if (!matrices.empty()) {
        Ref A = matrices.native();
        if (!A) A = hstack_part_matrices(matrices.scipy_blocks());
        Ref x = mvar_of(concatenated(vararrs));
        rt::check(PyList_Append(parts.get(), rt::tuple({A.get(), x.get()}).get()));
    }
    return new_compact(mlinexpr_class().get(), parts.get(), b.get()).release();
}

// MLinExpr(learr) for the result of an element-wise sum: NumPy gives the bare element when
// both operands are zero-dimensional.
static PyObject *wrap_sum(Ref learr) {
    if (is_operand(learr.get(), Operand::LinExpr)) learr = np().attr(RT_STR("array"))(learr);
    return new_full(mlinexpr_class().get(), learr.get()).release();
}

// NumPy's element-wise sum of an object array: one new element per cell.
static Ref elementwise_sum(PyObject *left, PyObject *right) {
    rt::GcPause pause;
    return Ref::steal(PyNumber_Add(left, right));
}

// Fused twin: fused_add (fusedops.h).
PyObject *mlinexpr__add_full_mlinexpr(const Args &a) {
    rt::import_numpy();
    Ref left = Ref::borrow(a[0]).attr(RT_STR("_learr")), right = Ref::borrow(a[1]).attr(RT_STR("_learr"));
    return wrap_sum(elementwise_sum(left.get(), right.get()));
}

// An array whose elements do not stay linear when added to a LinExpr (quadratic or nonlinear
// expressions, anything else whose sum is not a LinExpr) would leave the result holding
// elements of another kind: refused, naming what the sum gave.
[[noreturn]] static void refuse_nonlinear_sum(PyObject *element) {
    rt::raisef(PyExc_TypeError, "Cannot add an array to MLinExpr: an element sum is %.200s, not LinExpr",
               Py_TYPE(element)->tp_name);
}

static void check_linear_elements(const Ref &learr) {
    if (!rt::is_ndarray(learr.get())) {
        if (!is_operand(learr.get(), Operand::LinExpr)) refuse_nonlinear_sum(learr.get());
        return;
    }
    rt::NdIter it({{learr.get(), NPY_ITER_READONLY}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK);
    if (!it.holds<PyObject *>(0)) rt::raise(PyExc_TypeError, "Cannot add an array to MLinExpr: the sum is not an object array");
    it.for_each_cells<PyObject *>([](Py_ssize_t n, rt::Cells<PyObject *> cells) {
        for (Py_ssize_t i = 0; i < n; i++)
            if (!is_operand(cells[i], Operand::LinExpr)) refuse_nonlinear_sum(cells[i]);
    });
}

// Fused twin: fused_add (fusedops.h).
PyObject *mlinexpr__add_full_ndarray(const Args &a) {
    rt::import_numpy();
    Ref left = Ref::borrow(a[0]).attr(RT_STR("_learr"));
    Ref learr = elementwise_sum(left.get(), a[1]);
    check_linear_elements(learr);
    return wrap_sum(learr);
}

PyObject *mlinexpr___radd__(const Args &a) {
    if (is_operand(a[1], Operand::NLExpr)) {
        Ref nl = nonlinear(a[0]);
        return PyNumber_Add(a[1], nl.get());
    }
    return PyNumber_Add(a[0], a[1]);
}

// ---------------------------------------------------------------- subtraction

// Fused twin: fused_add (fusedops.h).
PyObject *mlinexpr___sub__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    PyObject *other = a[1];
    if (is_operand(other, Operand::NLExpr)) {
        Ref nl = nonlinear(a[0]);
        return PyNumber_Subtract(nl.get(), other);
    }
    bool accepted = is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::QuadExpr}) ||
                    rt::is_ndarray(other) || is_any_operand(other, {Operand::MVar, Operand::MLinExpr, Operand::MQuadExpr}) ||
                    isscalar(other) || issparse(other);
    if (!accepted) Py_RETURN_NOTIMPLEMENTED;
    if (Ref r = fused_add(a[0], other, true)) return r.release();
    Ref negation = negated(other);
    return PyNumber_Add(a[0], negation.get());
}

// Fused twin: fused_rsub (fusedops.h).
PyObject *mlinexpr___rsub__(const Args &a) {
    if (is_operand(a[1], Operand::NLExpr)) {
        Ref nl = nonlinear(a[0]);
        return PyNumber_Subtract(a[1], nl.get());
    }
    if (Ref r = fused_rsub(a[0], a[1])) return r.release();
    Ref negation = negated(a[0]);
    return PyNumber_Add(negation.get(), a[1]);
}

PyObject *mlinexpr___isub__(const Args &a) {
    Ref negation = negated(a[1]);
    return PyNumber_InPlaceAdd(a[0], negation.get());
}

}  // namespace tk
