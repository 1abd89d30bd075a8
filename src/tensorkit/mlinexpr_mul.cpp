// mlinexpr_mul.cpp - the element-wise product of MLinExpr (`*` and its reflection: scaling by
// numbers and arrays in both storage forms, products of two linear operands as MQuadExpr,
// nonlinear operands to MNLExpr), the split of element products into quadratic and linear
// parts, the unary operators and the powers.
#include "tensorkit/kernels/exprkernels.h"
#include "fusedops.h"
#include "mquadexpr.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

// ---------------------------------------------------------------- element-wise product

// Whether self.copy() and the in-place scaling of its result are this class's own compact
// steps: self exactly MLinExpr (no subclass overrides them) keeping the compact form.
static bool own_copy_and_scaling(const Ref &self) {
    Ref cls = mlinexpr_class();
    return (PyObject *)Py_TYPE(self.get()) == cls.get() && keeps_compact(self.get());
}

// Fused twins: fused_mul_array, fused_scale (fusedops.h).
PyObject *mlinexpr___mul__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]);
    PyObject *other = a[1];
    if (is_any_operand(other, {Operand::QuadExpr, Operand::NLExpr}))
        return PyNumber_Multiply(nonlinear(a[0]).get(), other);
    bool compact = take_compact_path(a[0]);
    if (!compact && rt::is_ndarray(other))
        if (Ref r = fused_mul_array(a[0], other)) return r.release();
    if (rt::is_ndarray(other))
        return self.call_method(compact ? RT_STR("_mul_compact_ndarray") : RT_STR("_mul_ndarray_numpy"), other).release();
    if (issparse(other)) {
        return self.call_method(compact ? RT_STR("_mul_compact_ndarray") : RT_STR("_mul_ndarray_numpy"), dense(other))
            .release();
    }
    // The product of two linear operands is built from the full form; the compact path
    // works on a full copy, made before the operand is converted.
    auto quadratic = [&](auto make_operand) {
        Ref full = compact ? self.call_method(RT_STR("_to_full")) : self;
        Ref operand = make_operand();
        return full.call_method(RT_STR("_mul_full_mlinexpr_mvar"), operand).release();
    };
    if (is_operand(other, Operand::MVar)) return quadratic([&] { return Ref::borrow(other); });
    if (is_operand(other, Operand::Var))
        return quadratic([&] { return RT_GLOBAL(g_globals, "MVar").call_method(RT_STR("fromlist"), other); });
    if (is_operand(other, Operand::LinExpr))
        return quadratic([&] { return mlinexpr_class().call_method(RT_STR("_from_linexpr"), other); });
    if (is_operand(other, Operand::MLinExpr)) return quadratic([&] { return Ref::borrow(other); });
    if (isscalar(other)) {
        if (compact && own_copy_and_scaling(self)) {
            // self.copy() then `*=`, with the values scaled as they are copied: the same steps
            // (merge, conversion of the factor, the shortcut for 1.0) and the same result.
            Ref r = self.call_method(RT_STR("_concat_matmulparts"));
            Ref factor = Ref::steal(PyNumber_Float(other));
            bool one = rt::equal(factor, rt::from(1.0));
            return compact_copy(self, one ? nullptr : factor.get()).release();
        }
        if (!compact)
            if (Ref r = fused_scale(a[0], other)) return r.release();
        Ref ret = self.call_method(RT_STR("copy"));
        Ref factor = Ref::steal(PyNumber_Float(other));
        return PyNumber_InPlaceMultiply(ret.get(), factor.get());
    }
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mlinexpr___rmul__(const Args &a) {
    PyObject *self = a[0], *other = a[1];
    if (is_any_operand(other, {Operand::QuadExpr, Operand::NLExpr}))
        return PyNumber_Multiply(other, nonlinear(self).get());
    if (is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::MVar, Operand::MLinExpr}) ||
        rt::is_ndarray(other) || issparse(other) || isscalar(other))
        return PyNumber_Multiply(self, other);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mlinexpr__mul_compact_ndarray(const Args &a) {
    Ref numpy = np(), sparse = sp();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    Ref MLinExpr = mlinexpr_class();
    Ref result_shape = broadcast_shapes(self.attr(RT_STR("shape")).get(), other.attr(RT_STR("shape")).get());
    if (!allows_compact(MLinExpr.get(), result_shape.get()))
        return PyNumber_Multiply(self.call_method(RT_STR("_to_full")).get(), other.get());
    Ref b = numpy.attr(RT_STR("array"))(numpy.attr(RT_STR("broadcast_to"))(self.attr(RT_STR("_const")), result_shape));
    Ref ret = new_compact(MLinExpr.get(), Ref::steal(PyList_New(0)).get(), b.get());
    // An empty result gets no part, as MLinExpr.zeros gives none.
    if (self.attr(RT_STR("_matmulparts")).len() > 0 && b.attr(RT_STR("size")).truth()) {
        std::vector<Ref> Ax = merged_matmul_part(self);
        Ref size = other.attr(RT_STR("size")), leading = self.attr(RT_STR("_leading_adim"));
        Ref one = rt::from(1L);
        Ref A_new;
        // SciPy reads the part either way: its kron trusts the arrays, its copy has words of its own.
        check_part_for_scipy(Ax[0].get());
        if (rt::equal(size, one) || rt::equal(size, leading)) {
            A_new = sparse.attr(RT_STR("csr_matrix")).call_kw(RT_KWNAMES("copy"), Ax[0], Py_True);
        } else {
            // One element broadcast over the multiplier: its row repeated once per result element.
            if (rt::assertions_enabled())
                rt::check_assert(rt::equal(leading, one) && rt::compare(size, one, Py_GT).truth());
            Ref ones = numpy.attr(RT_STR("ones"))(rt::tuple({b.attr(RT_STR("size")).get(), one.get()}));
            A_new = sparse.attr(RT_STR("kron"))(ones, Ax[0]);
        }
        Ref x_new = RT_GLOBAL(g_globals, "MVar")(Ax[1].attr(RT_STR("_vararr")));
        Ref r = ret.call_method(RT_STR("_add_matmul_part"), A_new, x_new);
    }
    return PyNumber_InPlaceMultiply(ret.get(), other.get());
}

// Fused twin: fused_mul_array (fusedops.h).
PyObject *mlinexpr__mul_ndarray_numpy(const Args &a) {
    rt::import_numpy();
    Ref learr = Ref::borrow(a[0]).attr(RT_STR("_learr"));
    Ref out = scaled_copies(learr.get(), a[1], LinExprType, copy_linexpr);
    return new_full(mlinexpr_class().get(), out.get()).release();
}

[[noreturn]] static void raise_unbound_arr() {
#if PY_VERSION_HEX >= 0x030B0000
    rt::raise(PyExc_UnboundLocalError, "cannot access local variable 'arr' where it is not associated with a value");
#else
    rt::raise(PyExc_UnboundLocalError, "local variable 'arr' referenced before assignment");
#endif
}

PyObject *mlinexpr__mul_full_mlinexpr_mvar(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    Ref arr;
    if (is_operand(other.get(), Operand::MLinExpr))
        arr = (is_compact(other.get()) ? other.call_method(RT_STR("_to_full")) : other).attr(RT_STR("_learr"));
    else if (is_operand(other.get(), Operand::MVar))
        arr = other.attr(RT_STR("_vararr"));
    else
        raise_unbound_arr();
    Ref qearr;
    {
        rt::GcPause pause;  // NumPy's object product makes an expression per element
        qearr = Ref::steal(PyNumber_Multiply(self.attr(RT_STR("_learr")).get(), arr.get()));
    }
    if (is_operand(qearr.get(), Operand::QuadExpr))
        return mquadexpr_class().call_method(RT_STR("_from_quad_expr"), qearr).release();
    // The core may give a single LinExpr for two 0-d operands (one of them constant): it is
    // split like any element.
    qearr = as_array(qearr);
    Ref learr = mlinexpr_class().call_method(RT_STR("_split_lin_quad"), qearr);
    Ref ndle = new_full(mlinexpr_class().get(), learr.get());
    return new_full_quad(mquadexpr_class().get(), qearr.get(), ndle.get()).release();
}

PyObject *mlinexpr__split_lin_quad(const Args &a) {
    rt::import_numpy();
    return split_lin_quad(a[0]).release();
}

// ---------------------------------------------------------------- unary operators and powers

PyObject *mlinexpr___pos__(const Args &a) { return Ref::borrow(a[0]).call_method(RT_STR("copy")).release(); }

PyObject *mlinexpr___neg__(const Args &a) { return PyNumber_Multiply(a[0], rt::from(-1.0).get()); }

static PyObject *nonlinear_power(PyObject *self, PyObject *exponent) {
    return PyNumber_Power(nonlinear(self).get(), exponent, Py_None);
}

PyObject *mlinexpr___pow__(const Args &a) {
    Ref numpy = np();
    PyObject *self = a[0], *other = a[1];
    Ref two = rt::from(2.0);
    if (rt::is_ndarray(other)) {
        Ref o = Ref::borrow(other);
        if (rt::equal(o.attr(RT_STR("size")), rt::from(1L)) &&
            rt::equal(o.call_method(RT_STR("item")), two)) {
            Ref shape = Ref::borrow(self).attr(RT_STR("shape"));
            Ref base = Ref::borrow(self);
            if (!rt::equal(broadcast_shapes(shape.get(), o.attr(RT_STR("shape")).get()), shape))
                base = Ref::steal(PyNumber_Multiply(self, numpy.attr(RT_STR("ones"))(o.attr(RT_STR("shape"))).get()));
            return PyNumber_Multiply(base.get(), base.get());
        }
        return nonlinear_power(self, other);
    }
    if (isscalar(other)) {
        if (rt::equal(Ref::borrow(other), two)) return PyNumber_Multiply(self, self);
        return nonlinear_power(self, other);
    }
    if (is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::QuadExpr, Operand::NLExpr, Operand::MVar,
                               Operand::MLinExpr, Operand::MQuadExpr}))
        return nonlinear_power(self, other);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *mlinexpr___rpow__(const Args &a) {
    rt::import_numpy();
    PyObject *self = a[0], *other = a[1];
    if (rt::is_ndarray(other) ||
        is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::QuadExpr, Operand::NLExpr}) || isscalar(other)) {
        Ref exponent = nonlinear(self);
        return PyNumber_Power(other, exponent.get(), Py_None);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

}  // namespace tk
