// standins_copy.cpp - the native identity and the native copies of a stored part (CSR of a linear
// expression, COO of a quadratic one), each checked once against SciPy's own.
#include "tensorkit/kernels/scipystandins.h"

#include "runtime/errors.h"
#include "runtime/ndarray.h"
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/scipyrecord.h"
#include "tensorkit/kernels/sparseclasses.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using rt::Ref;

namespace tk {

// What the identity stands for: csr_matrix(eye(n), dtype=float64, copy=True), eye making a DIA
// matrix (through diags, or diags_array in recent versions) converted to CSR (through COO in
// older versions).
static ScipyRecord &identity_record() {
    static ScipyRecord *record = new ScipyRecord({"eye"}, {"csr_matrix", "coo_matrix", "dia_matrix", "dia_array"});
    return *record;
}

// What the part copies stand for: A.copy() of a CSR or COO part, SciPy's construction of one
// from arrays, and coo_matrix(Q, copy=True).
static ScipyRecord &copies() {
    static ScipyRecord *record = new ScipyRecord({}, {"csr_matrix", "coo_matrix"});
    return *record;
}

// ---------------------------------------------------------------- identity

namespace {

Ref arange_int32(Py_ssize_t n) {
    Ref a = rt::empty_of<int32_t>(n);
    int32_t *p = rt::cells_of<int32_t>(a.get());
    for (Py_ssize_t i = 0; i < n; i++) p[i] = (int32_t)i;
    return a;
}

Ref native_identity(Py_ssize_t n, double value = 1.0) {
    Ref data = rt::empty_of<double>(n);
    std::fill_n(rt::cells_of<double>(data.get()), n, value);
    return new_csr(false, data, arange_int32(n), arange_int32(n + 1), n, n, Made::Converted);
}

bool identity_matches_scipy() {
    uint64_t stamp = identity_record().stamp();
    Ref sparse = sp(), numpy = np();
    Ref three = rt::from(3L);
    Ref expected = sparse.attr(RT_STR("csr_matrix"))
                       .call_kw(RT_KWNAMES("dtype", "copy"), sparse.attr(RT_STR("eye"))(three),
                                numpy.attr(RT_STR("float64")), Py_True);
    return self_check(same_sparse(native_identity(3).get(), expected.get()), "the native identity differs from SciPy's",
                      identity_record(), stamp);
}

}  // namespace

Ref identity_csr(Py_ssize_t n, double value) {
    static CheckedOnce matches;
    if (n < 1 || !fits_int32(n, n, n) || !identity_record().open() || !matches.passes(identity_record(), identity_matches_scipy)) return Ref();
    return native_identity(n, value);
}

// ---------------------------------------------------------------- copy of a stored part

namespace {

// The arrays of a plain float64 csr_matrix of int32 indices copied into a new one, the values
// multiplied by `*factor` when given; null for any other matrix (or a structure SciPy's
// constructor would trim or refuse, or a column outside the shape, which SciPy's copy keeps).
Ref copy_int32_csr(PyObject *A, const double *factor) {
    SparseClass cls = exact_sparse_class(A, RT_STR("csr_matrix"), RT_STR("csr_array"));
    Ref m = Ref::borrow(A);
    CompressedArrays in;
    if (cls != SparseClass::Matrix || sparse_dims(m).size() != 2 || !in.read(m, false) || in.wide) return Ref();
    CsrResult copy(in.major, in.stored, false);
    // The allocations may have run Python code: the arrays are exported and checked again.
    if (!in.open() || in.x.shape(0) != in.stored || in.wide) return Ref();
    if (!copy_within(in.ind<int32_t>(), copy.ind<int32_t>(), in.stored, last_index(in.minor))) return Ref();
    double *val = copy.val();
    if (in.stored) {
        if (factor)
            for (Py_ssize_t q = 0; q < in.stored; q++) val[q] = in.val()[q] * *factor;
        else
            memcpy(val, in.val(), (size_t)in.stored * sizeof(double));
    }
    std::copy_n(in.ptr<int32_t>(), in.major + 1, copy.ptr<int32_t>());
    in.close();
    return new_csr(false, copy.data, copy.indices, copy.indptr, in.major, in.minor);
}

// The copy of a sample that carries a flag SciPy sets, against SciPy's own copy of it.
bool copy_matches_scipy() {
    uint64_t stamp = copies().stamp();
    Ref sample = native_identity(3);
    set_sorted_indices(sample.get());
    Ref built = copy_int32_csr(sample.get(), nullptr);
    return built && self_check(same_sparse(built.get(), sample.call_method(RT_STR("copy")).get()),
                               "the native copy of a CSR part differs from SciPy's", copies(), stamp);
}

}  // namespace

Ref csr_same_copy(PyObject *A, const double *factor) {
    static CheckedOnce matches;
    if (!copies().open() || !matches.passes(copies(), copy_matches_scipy)) return Ref();
    return copy_int32_csr(A, factor);
}


// ---------------------------------------------------------------- copy of a quadratic part

namespace {

// The arrays of a plain float64 coo_matrix of int32 coordinates within its shape copied into a
// new one laid out as `made`; with `carry_flag`, its has_canonical_format too. Null for any
// other matrix, and for one with a coordinate outside its shape: SciPy's copy refuses those,
// and its routines would read and write past their arrays with them.
Ref copy_int32_coo(PyObject *Q, Made made, bool carry_flag) {
    CooBlock b;
    if (!read_coo_block(Q, b)) return Ref();
    Ref data = rt::empty_of<double>(b.stored), row = rt::empty_of<int32_t>(b.stored), col = rt::empty_of<int32_t>(b.stored);
    if (!copy_coo_block(b, 0, 0, 0, rt::cells_of<double>(data.get()), rt::cells_of<int32_t>(row.get()),
                        rt::cells_of<int32_t>(col.get())))
        return Ref();
    Ref copy = new_coo(false, data, row, col, b.rows, b.cols, made);
    if (carry_flag) {
        Ref flag = Ref::borrow(Q).attr(RT_STR("has_canonical_format"));
        rt::check(PyObject_GenericSetAttr(copy.get(), RT_STR("has_canonical_format"), flag.get()));
    }
    return copy;
}

// SciPy's two copies of a COO part, checked once: Q.copy(), and coo_matrix(Q, copy=True),
// which carries Q's flag in SciPy's recent versions (told by a sample of each flag).
struct CooCopies {
    CheckedOnce check;
    bool constructor_carries_flag = false;
};
CooCopies coo_copies;

bool coo_copies_match_scipy() {
    uint64_t stamp = copies().stamp();
    Ref sparse = sp();
    for (bool canonical : {true, false}) {
        Ref sample = new_coo(false, rt::array_of<double>({1.5, 0.0}), rt::array_of<int32_t>({0, 0}),
                             rt::array_of<int32_t>({0, 0}), 2, 2);
        sample.setattr(RT_STR("has_canonical_format"), canonical ? Py_True : Py_False);
        auto same = [&](Made made, bool carry, const Ref &expected) {
            Ref built = copy_int32_coo(sample.get(), made, carry);
            return built && self_check(same_sparse(built.get(), expected.get()),
                                       "the native copy of a COO part differs from SciPy's", copies(), stamp);
        };
        if (!same(Made::FromArrays, false, sample.call_method(RT_STR("copy")))) return false;
        Ref by_constructor = sparse.attr(RT_STR("coo_matrix")).call_kw(RT_KWNAMES("copy"), sample, Py_True);
        if (canonical) coo_copies.constructor_carries_flag = by_constructor.attr(RT_STR("has_canonical_format")).truth();
        if (!same(Made::Converted, coo_copies.constructor_carries_flag, by_constructor)) return false;
    }
    return true;
}

}  // namespace

Ref coo_same_copy(PyObject *Q, bool constructor) {
    if (!copies().open() || !coo_copies.check.passes(copies(), coo_copies_match_scipy)) return Ref();
    return constructor ? copy_int32_coo(Q, Made::Converted, coo_copies.constructor_carries_flag)
                       : copy_int32_coo(Q, Made::FromArrays, false);
}

}  // namespace tk
