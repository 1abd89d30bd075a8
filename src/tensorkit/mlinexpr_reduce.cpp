// mlinexpr_reduce.cpp - MLinExpr as a whole: clearing, constants and copies in both storage
// forms, the normal form of the elements, sums along axes (term lists concatenated into new
// elements in one pass) and values under the current solution (one bulk read of the
// variables' values and one sparse product for the compact form).
#include "tensorkit/kernels/exprkernels.h"
#include "fusedops.h"
#include "mlinexpr.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/vectorize.h"
#include "tensorkit/kernels/scipystandins.h"

using rt::Args;
using rt::Ref;

namespace tk {

static Ref learr_of(PyObject *self) { return Ref::borrow(self).attr(RT_STR("_learr")); }

// ---------------------------------------------------------------- clearing

PyObject *mlinexpr_clear(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    return self.call_method(is_compact(a[0]) ? RT_STR("_clear_compact") : RT_STR("_clear_full")).release();
}

PyObject *mlinexpr__clear_compact(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    self.setattr(RT_STR("_matmulparts"), Ref::steal(PyList_New(0)));
    Ref r = self.attr(RT_STR("_const")).call_method(RT_STR("fill"), rt::from(0.0));
    Py_RETURN_NONE;
}

PyObject *mlinexpr__clear_full(const Args &a) {
    rt::import_numpy();
    call_each(learr_of(a[0]).get(), RT_STR("clear"), LinExprType, 0);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- constants

PyObject *mlinexpr_getConstant(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    if (is_compact(a[0])) return self.attr(RT_STR("_const")).call_method(RT_STR("copy")).release();
    Ref learr = self.attr(RT_STR("_learr"));
    // numpy.vectorize without output types cannot learn one from an array without elements.
    if (cell_count(learr) == 0) refuse_empty_vectorize();
    return element_values(learr.get(), RT_STR("getConstant"), LinExprType).release();
}

// ---------------------------------------------------------------- copies

PyObject *mlinexpr_copy(const Args &a) {
    Ref self = Ref::borrow(a[0]);
    bool compact = is_compact(a[0]) && keeps_compact(a[0]);
    return self.call_method(compact ? RT_STR("_copy_compact") : RT_STR("_copy_full")).release();
}

// arr * factor as an array: NumPy's product of a 0-d array is a scalar, made a 0-d array
// again (the constant of a compact expression is always an array).
static Ref scaled_array_copy(const Ref &arr, PyObject *factor) {
    Ref product = Ref::steal(PyNumber_Multiply(arr.get(), factor));
    if (rt::is_ndarray(product.get())) return product;
    return np().attr(RT_STR("asarray"))(product);
}

Ref compact_copy(const Ref &self, PyObject *factor) {
    Ref parts = Ref::steal(PyList_New(0));
    if (self.attr(RT_STR("_matmulparts")).len() > 0) {
        std::vector<Ref> Ax = merged_matmul_part(self);
        const Ref &A = Ax[0];
        // Made natively for a plain CSR part (and a float factor): the same matrix SciPy makes.
        Ref A_copy;
        if (!factor) {
            A_copy = csr_same_copy(A.get());
        } else if (PyFloat_CheckExact(factor)) {
            double by = PyFloat_AS_DOUBLE(factor);
            A_copy = csr_same_copy(A.get(), &by);
        }
        if (!A_copy && !factor) {
            A_copy = A.call_method(RT_STR("copy"));
        } else if (!A_copy) {
            // type(A)((A.data * factor, A.indices.copy(), A.indptr.copy()), shape=A.shape), as A.copy() makes it
            Ref data = scaled_array_copy(A.attr(RT_STR("data")), factor);
            Ref arrays = rt::tuple({data.get(), A.attr(RT_STR("indices")).call_method(RT_STR("copy")).get(),
                                    A.attr(RT_STR("indptr")).call_method(RT_STR("copy")).get()});
            A_copy = Ref::borrow((PyObject *)Py_TYPE(A.get())).call_kw(RT_KWNAMES("shape"), arrays, A.attr(RT_STR("shape")));
        }
        Ref part = rt::tuple({A_copy.get(), Ax[1].call_method(RT_STR("copy")).get()});
        rt::check(PyList_Append(parts.get(), part.get()));
    }
    Ref constant = self.attr(RT_STR("_const"));
    Ref b = factor ? scaled_array_copy(constant, factor) : constant.call_method(RT_STR("copy"));
    return new_compact(mlinexpr_class().get(), parts.get(), b.get());
}

PyObject *mlinexpr__copy_compact(const Args &a) { return compact_copy(Ref::borrow(a[0])).release(); }

// Fused twins: fused_add, fused_scale (fusedops.h).
PyObject *mlinexpr__copy_full(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    Ref r = self.call_method(RT_STR("_convert_to_full"));
    Ref copies = copy_elements(self.attr(RT_STR("_learr")).get(), LinExprType);
    return new_full(mlinexpr_class().get(), copies.get()).release();
}

// ---------------------------------------------------------------- normal form

// Fused twin: fused_sum (fusedops.h).
PyObject *mlinexpr__flatten(const Args &a) {
    rt::import_numpy();
    if (is_compact(a[0])) Py_RETURN_NONE;
    call_each(learr_of(a[0]).get(), RT_STR("_flatten"), LinExprType, NPY_ITER_ZEROSIZE_OK);
    Py_RETURN_NONE;
}

PyObject *mlinexpr__normalize(const Args &a) {
    rt::import_numpy();
    if (is_compact(a[0])) Py_RETURN_NONE;
    call_each(learr_of(a[0]).get(), RT_STR("_normalize"), LinExprType, NPY_ITER_BUFFERED);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- sums

// Fused twin: fused_sum (fusedops.h).
Ref sum_elements(PyObject *arr, PyObject *axis, const std::function<void()> &prepare,
                 const std::function<void(PyObject *target, PyObject *source)> &add) {
    Shape shape = shape_of(Ref::borrow(arr).attr(RT_STR("shape")).get());
    std::vector<int> axes = axes_list(axis, (Py_ssize_t)shape.size());
    Shape kept = kept_lengths(shape, axes);
    Ref res = mlinexpr_class().call_method(RT_STR("_zeros_full"), shape_tuple(kept));
    prepare();
    reduce_into(arr, res.attr(RT_STR("_learr")).get(), std::move(axes), add);
    return res;
}

// Fused twin: fused_sum (fusedops.h).
PyObject *mlinexpr_sum(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    Ref r = self.call_method(RT_STR("_convert_to_full"));
    if (Ref fused = fused_sum(a[0], a[1])) return fused.release();
    Ref learr = self.attr(RT_STR("_learr"));
    // Every summed element is flattened first, so each holds all its terms in its own lists.
    auto flatten = [&] { Ref flattened = self.call_method(RT_STR("_flatten")); };
    return sum_elements(learr.get(), a[1], flatten, add_linexpr_into).release();
}

// ---------------------------------------------------------------- values

PyObject *mlinexpr_getValue(const Args &a) {
    rt::import_numpy();
    Ref self = Ref::borrow(a[0]);
    if (!is_compact(a[0])) return element_values(learr_of(a[0]).get(), RT_STR("getValue"), LinExprType).release();
    Ref value = self.attr(RT_STR("_const")).call_method(RT_STR("copy"));
    if (self.attr(RT_STR("_matmulparts")).len() > 0) {
        std::vector<Ref> Ax = merged_matmul_part(self);
        Ref xval = Ax[1].attr(RT_STR("X"));  // one bulk read of the solution values
        check_part_for_scipy(Ax[0].get());
        Ref product = Ref::steal(PyNumber_MatrixMultiply(Ax[0].get(), xval.get()));
        Ref added = product.call_method(RT_STR("reshape"), value.attr(RT_STR("shape")));
        value = Ref::steal(PyNumber_InPlaceAdd(value.get(), added.get()));
    }
    return value.release();
}

}  // namespace tk
