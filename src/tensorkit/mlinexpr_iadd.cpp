// mlinexpr_iadd.cpp - the in-place addition of MLinExpr (`+=`): the dispatch on the
// target's storage form and the operand's kind, the compact kernels (the constant changed in
// place, sparse parts appended) and the full kernels (the LinExpr objects of `_learr`
// changed in place, so every view that holds them sees the change).
#include "tensorkit/kernels/exprkernels.h"
#include "mlinexpr.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/scipystandins.h"

using rt::Args;
using rt::Ref;

namespace tk {

// self._const += value (NumPy's in-place addition, then the attribute rebound as Python does).
static void add_to_const(const Ref &self, PyObject *value) {
    Ref constant = self.attr(RT_STR("_const"));
    Ref sum = Ref::steal(PyNumber_InPlaceAdd(constant.get(), value));
    self.setattr(RT_STR("_const"), sum);
}

static Py_ssize_t leading_adim(const Ref &self) {
    Py_ssize_t m = PyNumber_AsSsize_t(self.attr(RT_STR("_leading_adim")).get(), PyExc_OverflowError);
    if (m == -1 && PyErr_Occurred()) rt::raise();
    return m;
}

// self._add_matmul_part(A, x). A compact expression without elements holds no terms, so it
// takes no part (the part would have no rows).
static void append_part(const Ref &self, PyObject *A, PyObject *x) {
    if (leading_adim(self) == 0) return;
    Ref r = self.call_method(RT_STR("_add_matmul_part"), A, x);
}

// numpy.ones((rows, 1)): the float64 column that spreads one term over every row.
static Ref ones_column(Py_ssize_t rows) {
    return np().attr(RT_STR("ones"))(Ref::steal(Py_BuildValue("(nn)", rows, (Py_ssize_t)1)));
}

// ---------------------------------------------------------------- dispatch

PyObject *mlinexpr___iadd__(const Args &a) {
    rt::import_numpy_and_scipy_sparse();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    Ref MLinExpr = mlinexpr_class();
    if (take_compact_path(a[0])) {
        if (is_operand(a[1], Operand::Var)) return self.call_method(RT_STR("_iadd_compact_var"), other).release();
        if (is_operand(a[1], Operand::LinExpr))
            return self.call_method(RT_STR("_iadd_compact_linexpr"), other).release();
        if (is_operand(a[1], Operand::MVar)) {
            Ref operand = MLinExpr.call_method(RT_STR("_from_mvar"), other);
            return self.call_method(RT_STR("_iadd_compact_mlinexpr"), operand).release();
        }
        if (is_operand(a[1], Operand::MLinExpr))
            return self.call_method(RT_STR("_iadd_compact_mlinexpr"), other).release();
        if (rt::is_ndarray(a[1])) {
            add_to_const(self, a[1]);
            return self.release();
        }
        if (issparse(a[1])) {
            add_to_const(self, dense(other.get()).get());
            return self.release();
        }
        if (isscalar(a[1])) {
            add_to_const(self, a[1]);
            return self.release();
        }
        Py_RETURN_NOTIMPLEMENTED;
    }
    // Self was converted before the operand is looked at: an operand refused below leaves it full.
    if (is_operand(a[1], Operand::MLinExpr)) {
        if (is_compact(a[1])) other = other.call_method(RT_STR("_to_full"));
        return self.call_method(RT_STR("_iadd_full_mlinexpr"), other).release();
    }
    if (is_operand(a[1], Operand::MVar)) {
        Ref operand = MLinExpr.attr(RT_STR("_from_mvar")).call_kw(RT_KWNAMES("force_full"), other, Py_True);
        return self.call_method(RT_STR("_iadd_full_mlinexpr"), operand).release();
    }
    if (is_operand(a[1], Operand::LinExpr)) {
        Ref operand = MLinExpr.call_method(RT_STR("_from_linexpr"), other);
        return self.call_method(RT_STR("_iadd_full_mlinexpr"), operand).release();
    }
    if (is_operand(a[1], Operand::Var)) {
        Ref operand = MLinExpr.call_method(RT_STR("_from_var"), other);
        return self.call_method(RT_STR("_iadd_full_mlinexpr"), operand).release();
    }
    if (rt::is_ndarray(a[1])) return self.call_method(RT_STR("_iadd_full_ndarray"), other).release();
    if (issparse(a[1]))
        return self.call_method(RT_STR("_iadd_full_ndarray"), dense(other.get())).release();
    if (isscalar(a[1])) return self.call_method(RT_STR("_iadd_full_scalar"), other).release();
    Py_RETURN_NOTIMPLEMENTED;
}

// ---------------------------------------------------------------- compact kernels

PyObject *mlinexpr__iadd_compact_mlinexpr_compact(const Args &a) {
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    if (rt::assertions_enabled()) {
        rt::check_assert(is_compact(a[0]));
        rt::check_assert(is_compact(a[1]));
    }
    Ref shape = broadcast_shapes(self.attr(RT_STR("shape")).get(), other.attr(RT_STR("shape")).get());
    // NumPy refuses an operand that would widen the target here, before anything changed.
    add_to_const(self, other.attr(RT_STR("_const")).get());
    if (other.attr(RT_STR("_matmulparts")).len() == 0) return self.release();
    // A target without elements takes no terms, whatever the operand's row count (an
    // operand with a zero-length axis broadcast from one of length 2).
    Py_ssize_t m = leading_adim(self);
    if (m == 0) return self.release();
    std::vector<Ref> Ax = merged_matmul_part(other);
    const Ref &A = Ax[0], &x = Ax[1];
    Ref rows = A.attr(RT_STR("shape")).at(0);
    if (rt::equal(rows, rt::from_ssize(m))) {
        Ref A_copy = csr_same_copy(A.get());
        // Refused before SciPy's copy, which has words of its own for some faults, as the stored copy would be.
        if (!A_copy) {
            check_part_for_scipy(A.get());
            A_copy = A.call_method(RT_STR("copy"));
        }
        append_part(self, A_copy.get(), x.call_method(RT_STR("copy")).get());
    } else if (equals_one(rows.get())) {
        // One row serves every element: the Kronecker product repeats it m times.
        check_part_for_scipy(A.get());
        Ref spread = sp().attr(RT_STR("kron"))(ones_column(m), A);
        append_part(self, spread.get(), x.call_method(RT_STR("copy")).get());
    } else {
        rt::check_assert(false);  // a part whose rows match neither the target nor one element
    }
    return self.release();
}

PyObject *mlinexpr__iadd_compact_var(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref A = ones_column(leading_adim(self));
    Ref vars = new_object_array(rt::tuple({rt::from(1L).get()}).get());
    Ref cell_zero = rt::from(0L);
    vars.setitem(cell_zero.get(), a[1]);
    Ref x = RT_GLOBAL(g_globals, "MVar")(vars);
    append_part(self, A.get(), x.get());
    return self.release();
}

PyObject *mlinexpr__iadd_compact_linexpr(const Args &a) {
    Ref numpy = np();
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    as_linexpr(a[1]);
    Ref r = other.call_method(RT_STR("_flatten"));
    LinTerms terms = linexpr_terms(a[1]);
    // Held: the conversions below run Python code.
    Ref coeffs = Ref::borrow(terms.coeffs), vars = Ref::borrow(terms.vars);
    Ref c = rt::from(terms.constant);
    Py_ssize_t m = leading_adim(self);
    Ref A = numpy.attr(RT_STR("broadcast_to"))
                .call_kw(RT_KWNAMES("shape"), coeffs,
                         Ref::steal(Py_BuildValue("(nn)", m, terms.n)));
    Ref x = RT_GLOBAL(g_globals, "MVar").call_method(RT_STR("fromlist"), vars);
    add_to_const(self, c.get());
    if (A.attr(RT_STR("size")).truth()) append_part(self, A.call_method(RT_STR("copy")).get(), x.get());
    return self.release();
}

PyObject *mlinexpr__iadd_compact_mlinexpr(const Args &a) {
    Ref self = Ref::borrow(a[0]), other = Ref::borrow(a[1]);
    if (is_compact(a[1])) return self.call_method(RT_STR("_iadd_compact_mlinexpr_compact"), other).release();
    Ref full = self.call_method(RT_STR("_to_full"));
    Ref r = full.call_method(RT_STR("_iadd_full_mlinexpr"), other);
    self.setattr(RT_STR("_learr"), full.attr(RT_STR("_learr")));
    self.setattr(RT_STR("_matmulparts"), Py_None);
    self.setattr(RT_STR("_const"), Py_None);
    return self.release();
}

// ---------------------------------------------------------------- full kernels

// Fused twin: fused_add (fusedops.h).
PyObject *mlinexpr__iadd_full_scalar(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    double c = PyFloat_AsDouble(a[1]);
    if (c == -1.0 && PyErr_Occurred()) rt::raise();
    Ref zero = rt::from(0.0);
    if (rt::equal(Ref::borrow(a[1]), zero)) return self.release();
    Ref learr = self.attr(RT_STR("_learr"));
    expect_elements(learr.get(), LinExprType);  // a foreign element changes nothing
    rt::NdIter it({{learr.get(), NPY_ITER_READWRITE}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK);
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> elements) {
        for (Py_ssize_t i = 0; i < n; i++) as_linexpr(elements[i])->constant += c;
    });
    return self.release();
}

PyObject *mlinexpr__iadd_full_ndarray(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    add_to_constants(self.attr(RT_STR("_learr")).get(), a[1]);
    return self.release();
}

PyObject *mlinexpr__iadd_full_mlinexpr(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    Ref learr = self.attr(RT_STR("_learr"));
    Ref operand = Ref::borrow(a[1]).attr(RT_STR("_learr"));
    // Every element of both arrays is checked before any changes: a foreign one leaves the
    // expression as it was.
    expect_elements(learr.get(), LinExprType);
    expect_elements(operand.get(), LinExprType);
    // An operand that holds some of the target's elements elsewhere (a shifted view, a
    // broadcast row of the target) would be read after earlier steps changed it: it is read
    // from a copy. The same objects at the same places (e += e) double in place.
    if (!same_objects(learr.get(), operand.get()) && share_objects(learr.get(), operand.get()))
        operand = copy_elements(operand.get(), LinExprType);
    rt::NdIter it({{learr.get(), NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_OBJECT},
                   {operand.get(), NPY_ITER_READWRITE | NPY_ITER_UPDATEIFCOPY, NPY_OBJECT}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_REDUCE_OK |
                      NPY_ITER_ZEROSIZE_OK);
    it.for_each_cells<PyObject *, PyObject *>([](Py_ssize_t n, rt::Cells<PyObject *> t, rt::Cells<PyObject *> o) {
        for (Py_ssize_t i = 0; i < n; i++) {
            // Held: the core's add() runs Python code.
            Ref target = Ref::borrow(t[i]), added = Ref::borrow(o[i]);
            add_linexpr_into(target.get(), added.get());
        }
    });
    return self.release();
}

}  // namespace tk
