// standins_convert.cpp - the native conversions: dense to CSR, CSR to COO, CSC to CSR and the
// checked copy of a CSR matrix, each as SciPy's own conversion gives it.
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

// What the conversions stand for: SciPy's constructors of a format given a dense array or a
// matrix of another (or the same) format, and the conversion methods they call on it.
static ScipyRecord &conversions() {
    static ScipyRecord *record =
        new ScipyRecord({}, {"csr_matrix", "csr_array", "coo_matrix", "coo_array", "csc_matrix", "csc_array"});
    return *record;
}

// ---------------------------------------------------------------- dense to CSR

namespace {

// The float64 cells of a two-dimensional array, row i at base + i * rs, column j at + j * cs.
struct DenseRows {
    const char *base;
    Py_ssize_t rows, cols, rs, cs;
    double at(Py_ssize_t i, Py_ssize_t j) const {
        double v;
        memcpy(&v, base + i * rs + j * cs, sizeof v);
        return v;
    }
};

// indptr and the entries, written into arrays already sized from a first count; a row that
// has more nonzeros now than then (a finaliser run by an allocation changed the array) is
// refused before anything is written past its room.
template <class Index>
void fill_csr(const DenseRows &A, const std::vector<Py_ssize_t> &count, const CsrResult &out) {
    double *val = out.val();
    Index *ind = out.ind<Index>(), *ptr = out.ptr<Index>();
    Py_ssize_t p = 0;
    ptr[0] = 0;
    for (Py_ssize_t i = 0; i < A.rows; i++) {
        Py_ssize_t end = p + count[i];
        for (Py_ssize_t j = 0; j < A.cols; j++) {
            double v = A.at(i, j);
            if (v == 0.0) continue;
            if (p == end) rt::raise(PyExc_RuntimeError, "the array changed during its conversion to a sparse matrix");
            val[p] = v;
            ind[p++] = (Index)j;
        }
        if (p != end) rt::raise(PyExc_RuntimeError, "the array changed during its conversion to a sparse matrix");
        ptr[i + 1] = (Index)p;
    }
}

}  // namespace

Ref dense_to_csr(PyObject *A) {
    if (!rt::is_plain_ndarray(A) || !conversions().open()) return Ref();
    rt::BufferView view(A, PyBUF_STRIDES | PyBUF_FORMAT);
    if (view.ndim() != 2 || !view.holds<double>()) return Ref();
    DenseRows rows{view.data(), view.shape(0), view.shape(1), view.stride(0), view.stride(1)};
    std::vector<Py_ssize_t> count(rows.rows);
    Py_ssize_t nnz = 0;
    for (Py_ssize_t i = 0; i < rows.rows; i++) {
        Py_ssize_t c = 0;
        for (Py_ssize_t j = 0; j < rows.cols; j++) c += rows.at(i, j) != 0.0;
        count[i] = c;
        nnz += c;
    }
    // int32 indices while the shape and the entry count fit them, as SciPy picks them.
    CsrResult result(rows.rows, nnz, !fits_int32(rows.rows, rows.cols, nnz));
    if (result.wide) fill_csr<int64_t>(rows, count, result);
    else fill_csr<int32_t>(rows, count, result);
    return csr_of_arrays(result.data, result.indices, result.indptr, rows.rows, rows.cols, false, Made::Converted);
}

// ---------------------------------------------------------------- CSR to COO

namespace {

// The three arrays of a CSR matrix, exported as the native conversion reads them.
struct CsrArrays {
    ArrayView data, indices, indptr;
    bool acquire(const Ref &d, const Ref &x, const Ref &p) { return export_plain(d, x, p, data, indices, indptr); }
};

// The row of every stored entry and a copy of the columns, for a structure SciPy's own
// conversion reads the same way: pointers from 0 up to the stored count, columns in range.
// False, with `row` and `col` partly written, for any other structure.
template <class Index>
bool expand_rows(const CsrArrays &a, Py_ssize_t cols, Index *row, Index *col) {
    const Index *ptr = (const Index *)a.indptr.data(), *ind = (const Index *)a.indices.data();
    Py_ssize_t rows = a.indptr.shape(0) - 1, nnz = a.indices.shape(0);
    if (ptr[0] != 0 || ptr[rows] != nnz) return false;
    for (Py_ssize_t i = 0; i < rows; i++) {
        Py_ssize_t b = ptr[i], e = ptr[i + 1];
        if (e < b || e > nnz) return false;
        for (Py_ssize_t p = b; p < e; p++) {
            Index j = ind[p];
            if (j < 0 || j >= cols) return false;
            row[p] = (Index)i;
            col[p] = j;
        }
    }
    return true;
}

}  // namespace

Ref csr_to_coo(PyObject *A) {
    if (!conversions().open()) return Ref();
    Ref sparse = sp();
    if ((PyObject *)Py_TYPE(A) != sparse.attr(RT_STR("csr_matrix")).get() || shadows_stand_in_methods(A)) return Ref();
    Ref m = Ref::borrow(A);
    Ref d = m.attr(RT_STR("data")), x = m.attr(RT_STR("indices")), p = m.attr(RT_STR("indptr"));
    Py_ssize_t rows, cols;
    matrix_shape(m, rows, cols);
    Py_ssize_t stored;
    bool wide;
    {
        CsrArrays first;
        if (!first.acquire(d, x, p)) return Ref();
        stored = first.indices.shape(0);
        wide = first.indices.itemsize() == 8;
    }
    // NumPy's allocations may run Python code: the arrays are exported and checked again after.
    Ref data = rt::empty_of<double>(stored);
    Ref row = wide ? rt::empty_of<int64_t>(stored) : rt::empty_of<int32_t>(stored);
    Ref col = wide ? rt::empty_of<int64_t>(stored) : rt::empty_of<int32_t>(stored);
    CsrArrays in;
    if (!in.acquire(d, x, p)) return Ref();
    Py_ssize_t nnz = in.indices.shape(0);
    if (in.data.shape(0) != nnz || in.indptr.shape(0) != rows + 1 || nnz != stored || (in.indices.itemsize() == 8) != wide)
        return Ref();
    bool ok = wide ? expand_rows<int64_t>(in, cols, rt::cells_of<int64_t>(row.get()), rt::cells_of<int64_t>(col.get()))
                   : expand_rows<int32_t>(in, cols, rt::cells_of<int32_t>(row.get()), rt::cells_of<int32_t>(col.get()));
    if (!ok) return Ref();
    if (nnz) memcpy(rt::cells_of<double>(data.get()), in.data.data(), (size_t)nnz * sizeof(double));
    return new_coo(false, data, row, col, rows, cols, Made::Converted);
}


// ---------------------------------------------------------------- CSC to CSR

namespace {

// The transpose of the compressed arrays `in` (major lines of minor entries) into `out`
// (minor rows of major columns): a stable counting sort of the entries by minor index, so
// each row holds its entries in the order of their major lines, ascending. The destinations
// are found first, in one pass over the indices, then the columns and the values are
// scattered each in a pass of its own (fewer streams of scattered writes at a time). An index
// out of range is refused (SciPy's conversion would write past its arrays). The counts and
// destinations are int32 (the result's shape and stored count fit); `Out` is the result's type.
template <class Index, class Out>
void transpose_entries(const CompressedArrays &in, const CsrResult &out) {
    const Index *ptr = in.ptr<Index>(), *ind = in.ind<Index>();
    const double *val = in.val();
    Py_ssize_t major = in.major, minor = in.minor, stored = in.stored;
    Out *optr = out.ptr<Out>(), *oind = out.ind<Out>();
    double *oval = out.val();

    std::fill(optr, optr + minor + 1, Out(0));
    for (Py_ssize_t q = 0; q < stored; q++) {
        Index k = ind[q];
        if (k < 0 || k >= (Index)minor) raise_out_of_bounds((Py_ssize_t)k, 0, minor);
        optr[k + 1]++;
    }
    for (Py_ssize_t i = 0; i < minor; i++) optr[i + 1] += optr[i];
    std::vector<int32_t> next(optr, optr + minor);  // each at most `stored`
    std::unique_ptr<int32_t[]> dest(new int32_t[(size_t)std::max<Py_ssize_t>(stored, 1)]);
    for (Py_ssize_t q = 0; q < stored; q++) dest[(size_t)q] = next[(size_t)ind[q]]++;
    // The scattered writes miss the cache: each line is asked for a few entries ahead.
    constexpr Py_ssize_t kAhead = 64;
    for (Py_ssize_t j = 0; j < major; j++)
        for (Py_ssize_t q = (Py_ssize_t)ptr[j]; q < (Py_ssize_t)ptr[j + 1]; q++) {
            if (q + kAhead < stored) __builtin_prefetch(oind + dest[(size_t)(q + kAhead)], 1);
            oind[dest[(size_t)q]] = (Out)j;
        }
    for (Py_ssize_t q = 0; q < stored; q++) {
        if (q + kAhead < stored) __builtin_prefetch(oval + dest[(size_t)(q + kAhead)], 1);
        oval[dest[(size_t)q]] = val[q];
    }
}

}  // namespace

Ref csc_to_csr(PyObject *A) {
    if (!conversions().open()) return Ref();
    SparseClass cls = exact_sparse_class(A, RT_STR("csc_matrix"), RT_STR("csc_array"));
    if (cls == SparseClass::Other) return Ref();
    bool array = cls == SparseClass::Array;
    CompressedArrays in;
    if (!in.read(Ref::borrow(A), true) || !fits_int32(in.minor, in.major, in.stored)) return Ref();
    // SciPy's conversion keeps the operand's index type up to its constructor (see csr_of_arrays).
    CsrResult result(in.minor, in.stored, array && in.wide);
    // The allocations may have run Python code: the arrays are exported and checked again.
    if (!in.open() || in.x.shape(0) != in.stored || (result.wide && !in.wide)) return Ref();
    if (result.wide) transpose_entries<int64_t, int64_t>(in, result);
    else if (in.wide) transpose_entries<int64_t, int32_t>(in, result);
    else transpose_entries<int32_t, int32_t>(in, result);
    in.close();
    return result.matrix(in.minor, in.major, Made::Converted);
}

// ---------------------------------------------------------------- checked CSR copy

Ref csr_copy(PyObject *A) {
    if (!conversions().open()) return Ref();
    SparseClass cls = exact_sparse_class(A, RT_STR("csr_matrix"), RT_STR("csr_array"));
    if (cls == SparseClass::Other) return Ref();
    bool array = cls == SparseClass::Array;
    Ref m = Ref::borrow(A);
    CompressedArrays in;
    if (sparse_dims(m).size() != 2 || !in.read(m, false)) return Ref();
    // The copy's arrays have the operand's index type; SciPy's constructors pick the result's.
    CsrResult copy(in.major, in.stored, in.wide);
    // The allocations may have run Python code: the arrays are exported and checked again.
    if (!in.open() || in.x.shape(0) != in.stored || in.wide != copy.wide) return Ref();
    bool within = in.wide ? copy_within(in.ind<int64_t>(), copy.ind<int64_t>(), in.stored, (int64_t)in.minor - 1)
                          : copy_within(in.ind<int32_t>(), copy.ind<int32_t>(), in.stored, last_index(in.minor));
    if (!within) return Ref();  // SciPy's road, whose check names the entry
    if (in.stored) memcpy(copy.val(), in.val(), (size_t)in.stored * sizeof(double));
    if (in.wide) std::copy_n(in.ptr<int64_t>(), in.major + 1, copy.ptr<int64_t>());
    else std::copy_n(in.ptr<int32_t>(), in.major + 1, copy.ptr<int32_t>());
    in.close();
    return csr_of_arrays(copy.data, copy.indices, copy.indptr, in.major, in.minor, array && in.wide, Made::Converted);
}

}  // namespace tk
