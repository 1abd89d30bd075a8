// fusedcompact.cpp - the compact-form operators of one-dimensional matrix variables in one
// step (fusedops.h names the general bodies each one reproduces).
//
// What the general road builds, and so what these kernels build at once:
// - the linear expression of x (n variables): one part, the n x n CSR identity (float64 ones,
//   int32 indices, as SciPy converts eye(n)) over MVar(x._vararr.reshape(-1)), and the
//   constant numpy.zeros(n); for x without a dimension the 1 x 1 matrix SciPy converts
//   [[1.0]] to (the same arrays) over its one variable, and a zero constant without one;
// - scaled by c: the identity's values 1.0 * c and the constant's 0.0 * c, the products the
//   in-place scaling makes (so -0.0 for a negative c);
// - x + y: the sum of the two linear expressions stacks their parts side by side: row i holds
//   1.0 at columns i and n + i over numpy.concatenate of both flat variable arrays, and the
//   constant is 0.0 + 0.0.
// Objects are made as their classes' constructors make them (object.__new__, then the
// attributes __init__ assigns, in its order), which the fused road's conditions allow: the
// classes and the names are the module body's own.
#include "fusedops.h"

#include "handle.h"
#include "mlinexpr.h"
#include "runtime/ndarray.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/sparseclasses.h"
#include "tensorkit/kernels/scipystandins.h"

#include <algorithm>
#include <cstdint>
#include <vector>

using rt::Ref;

namespace tk {

namespace {

// An MVar operand whose linear expression the kernels build: its variables, an exact
// writeable array of n objects of one dimension or of one object without (its flat view is
// then the same cells, writeable, as MVar.__init__ keeps it), while MLinExpr keeps the compact
// form.
struct FlatVars {
    Ref vararr;
    Py_ssize_t n = 0;
    bool zero_dim = false;
    std::vector<Py_ssize_t> dims() const { return zero_dim ? std::vector<Py_ssize_t>{} : std::vector<Py_ssize_t>{n}; }
};

bool flat_vars(PyObject *x, FlatVars &out) {
    if (!is_original_mvar(x)) return false;
    Ref arr = Ref::steal_or_null(PyObject_GenericGetAttr(x, RT_STR("_vararr")));
    if (!arr) {
        PyErr_Clear();
        return false;
    }
    if (!rt::is_writeable_object_array(arr.get()) || rt::array_ndim(arr.get()) > 1) return false;
    Py_ssize_t n = rt::array_size(arr.get());
    // Two identities side by side must keep int32 indices.
    if (n < 1 || n > INT32_MAX / 2 - 1) return false;
    out.zero_dim = rt::array_ndim(arr.get()) == 0;
    // The general road copies x without a dimension through its own `copy`.
    if (out.zero_dim && holds_own_copy(x)) return false;
    out.vararr = arr;
    out.n = n;
    return true;
}

bool compact_kept() { return keeps_compact(mlinexpr_class().get()); }

// The model MVar(arr) records: that of its first cell (None without cells).
Ref model_of(const Ref &arr) {
    return rt::array_size(arr.get()) > 0 ? rt::first_object(arr.get()).attr(RT_STR("_cmodel")) : rt::none();
}

// MVar(arr) for an exact writeable array of objects: what __init__ assigns (numpy.require
// gives such an array back as it is).
Ref new_mvar(const Ref &arr) {
    Ref cls = RT_GLOBAL(g_globals, "MVar");
    auto *tp = reinterpret_cast<PyTypeObject *>(cls.get());
    Ref cmodel = model_of(arr);
    Ref obj = Ref::steal(tp->tp_alloc(tp, 0));
    set_instance_attr(obj.get(), RT_STR("_vararr"), arr.get());
    set_instance_attr(obj.get(), RT_STR("_cmodel"), cmodel.get());
    return obj;
}

// MLinExpr(matmulparts=[(A, v)], b=b), as __init__ assigns it (its invariant checks hold by
// construction).
Ref new_compact_expr(const Ref &A, const Ref &v, const Ref &b) {
    Ref parts = Ref::steal(PyList_New(1));
    PyList_SET_ITEM(parts.get(), 0, rt::tuple({A.get(), v.get()}).release());
    return assigned_compact(parts.get(), b.get());
}


// The linear expression of x with every value scaled by c (c = 1.0: unscaled). Empty when the
// CSR identity is not made natively for this SciPy.
Ref scaled_linear(const FlatVars &x, double c) {
    Ref A = identity_csr(x.n, 1.0 * c);
    if (!A) return Ref();
    Ref b = rt::zeros_array(x.dims(), NPY_DOUBLE);
    if (c != 1.0) std::fill_n(rt::cells_of<double>(b.get()), x.n, 0.0 * c);
    Ref v = new_mvar(rt::reshape_flat(x.vararr.get()));
    return new_compact_expr(A, v, b);
}

// The general road asks the module's `_matmul_shape` for the shape of the identity's product.
bool own_matmul_shape() { return is_original(Original::MatmulShape); }

bool open_for(PyObject *x, FlatVars &vars) {
    return fused_road_open() && own_matmul_shape() && flat_vars(x, vars) && compact_kept();
}

}  // namespace

Ref flat_vararr(PyObject *mvar, Py_ssize_t length) {
    if (!is_original_mvar(mvar)) return Ref();
    Ref arr = Ref::steal_or_null(PyObject_GenericGetAttr(mvar, RT_STR("_vararr")));
    if (!arr) PyErr_Clear();
    if (!arr || !rt::is_exact_ndarray(arr.get()) || rt::array_ndim(arr.get()) != 1 || rt::array_size(arr.get()) != length)
        return Ref();
    return arr;
}

Ref mvar_of(const Ref &arr) {
    if (fused_road_open() && rt::is_writeable_object_array(arr.get())) return new_mvar(arr);
    return RT_GLOBAL(g_globals, "MVar")(arr);
}

Ref fused_compact_linear(PyObject *x) {
    FlatVars vars;
    if (!open_for(x, vars)) return Ref();
    return scaled_linear(vars, 1.0);
}

Ref fused_compact_scale(PyObject *x, PyObject *factor) {
    FlatVars vars;
    double c;
    if (!fused_number(factor, c) || !open_for(x, vars) || holds_own_toexpr(x)) return Ref();
    return scaled_linear(vars, c);
}

// What making x's linear expression reads of x before anything else: the model of its first
// cell, for MVar(...) of its variables (an error there is the operator's, in its order).
void read_model(const FlatVars &x) { model_of(x.vararr); }

Ref fused_compact_add(PyObject *x, PyObject *y) {
    FlatVars left, right;
    if (!open_for(x, left) || !flat_vars(y, right) || left.n != right.n || holds_own_toexpr(x)) return Ref();
    read_model(left);
    read_model(right);
    Py_ssize_t n = left.n;
    Ref data = rt::empty_array(2 * n, NPY_DOUBLE), indices = rt::empty_array(2 * n, NPY_INT32),
        indptr = rt::empty_array(n + 1, NPY_INT32);
    std::fill_n(rt::cells_of<double>(data.get()), 2 * n, 1.0);
    int32_t *ind = rt::cells_of<int32_t>(indices.get()), *ptr = rt::cells_of<int32_t>(indptr.get());
    for (Py_ssize_t i = 0; i <= n; i++) ptr[i] = (int32_t)(2 * i);
    for (Py_ssize_t i = 0; i < n; i++) {
        ind[2 * i] = (int32_t)i;
        ind[2 * i + 1] = (int32_t)(n + i);
    }
    Ref A = new_csr(false, data, indices, indptr, n, 2 * n);
    Ref both = rt::tuple({rt::reshape_flat(left.vararr.get()).get(), rt::reshape_flat(right.vararr.get()).get()});
    Ref v = new_mvar(rt::concatenate(both.get()));
    // The constants' sum has the broadcast shape: none only when neither operand has a dimension.
    return new_compact_expr(A, v, rt::zeros_array(left.zero_dim ? right.dims() : left.dims(), NPY_DOUBLE));
}

}  // namespace tk
