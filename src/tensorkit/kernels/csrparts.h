// csrparts.h - sparse matrices read natively: the float64 values, the signed 32- or 64-bit
// index arrays and the pointer array of a SciPy CSR matrix (or of a CSC matrix, read by
// columns), and the values and coordinates of a COO matrix, held as typed views for the
// element loops of the expression classes, and the stored values of a CSR matrix scaled in
// place. Owns the structural checks that make those loops safe whatever a matrix holds, and
// the conversions done natively, dense float64 to CSR, CSR to COO, CSC to CSR and the horizontal
// stacking of CSR blocks; every other conversion and construction of matrices is SciPy's.
// The index type of a native result is the one SciPy's own operation gives for the same input
// in the SciPy version in use: SciPy's matrix constructors narrow 64-bit index arrays whose
// contents fit int32 (in every version), its sparse-array constructors keep them in recent
// versions and narrow them in older ones, so a result that SciPy would build as a sparse array
// is handed to SciPy's csr_array constructor, which applies the rule of the version in use.
#pragma once
#include "tensorkit/_tensorkit.h"
#include "runtime/buffer.h"

#include <cstdint>
#include <vector>

namespace tk {

// Entry i of a held 32- or 64-bit signed index array (a BufferView, or a view with its
// data(), stride() and itemsize()).
template <class View>
inline Py_ssize_t read_index(const View &b, Py_ssize_t i) {
    const char *p = b.data() + i * b.stride(0);
    if (b.itemsize() == 4) {
        int32_t v;
        memcpy(&v, p, sizeof v);
        return v;
    }
    int64_t v;
    memcpy(&v, p, sizeof v);
    return (Py_ssize_t)v;
}

// Values, indices and pointers of a compressed sparse matrix. `major` is the number of
// rows (CSR) or columns (CSC); the entries of major line i are begin(i) .. end(i) - 1.
class CompressedView {
public:
    // Reads `matrix.data`, `.indices`, `.indptr` and `.shape`. Arrays of other element types
    // are converted first (values to float64, indices to int64 with NumPy's safe casting);
    // 32- and 64-bit signed index arrays are read in place. Checks the structure: indptr
    // has major + 1 non-decreasing entries within the stored values, and every index is in
    // [0, minor) (IndexError); a broken matrix never reaches memory it does not own.
    CompressedView(PyObject *matrix, bool by_columns);

    Py_ssize_t major() const { return major_; }
    Py_ssize_t minor() const { return minor_; }
    Py_ssize_t nnz() const { return nnz_; }  // entries the pointers reach
    Py_ssize_t begin(Py_ssize_t i) const { return read_index(ptr_, i); }
    Py_ssize_t end(Py_ssize_t i) const { return read_index(ptr_, i + 1); }
    Py_ssize_t index(Py_ssize_t p) const { return read_index(idx_, p); }
    // The same reads for loops that run Python code between them: the arrays are held (their
    // lengths stay) but may be rewritten in place, so each value read is checked again
    // (IndexError) against the stored entries and the minor length.
    void checked_line(Py_ssize_t i, Py_ssize_t &begin, Py_ssize_t &end) const;
    Py_ssize_t checked_index(Py_ssize_t p) const;
    const char *values(Py_ssize_t p) const { return val_.data() + p * val_.stride(0); }
    Py_ssize_t value_stride() const { return val_.stride(0); }

    // OverflowError unless the counts and every stored index fit a signed 32-bit integer
    // (the limit the full-form product kernels hold them in).
    void require_int32() const;

private:
    rt::Ref data_, indices_, indptr_;  // the arrays, converted where needed
    rt::BufferView val_, idx_, ptr_;
    Py_ssize_t major_ = 0, minor_ = 0, nnz_ = 0;
    Py_ssize_t stored_ = 0;  // entries both the values and the indices hold
    int minor_axis_ = 1;
};

// Refuses a SciPy sparse matrix or array whose structure SciPy's compiled routines (products,
// conversions, densifying) would read or write past its arrays, before any of them runs: CSR,
// CSC and BSR as SciPy's full format check tests them (indptr of one entry per row, column or
// block row plus one, from 0, non-decreasing, within the stored entries; data and indices of
// one length) and every index in range; COO coordinate arrays of the data's length, each
// coordinate within its dimension. ValueError or IndexError naming the fault; other formats
// (DIA, LIL, DOK) pass unchecked.
void check_sparse_structure(PyObject *matrix);
// Whether a sparse matrix's `format` is the given one ("csr", "coo", ...).
bool sparse_format_is(PyObject *matrix, const char *format);

// Values and coordinates of a COO matrix: `matrix.data`, `.row` and `.col`, converted as
// CompressedView converts them, checked to be one-dimensional and of one length. Entry p is
// value(p) at (row(p), col(p)); the coordinates are not checked against anything here.
class CoordinateView {
public:
    explicit CoordinateView(PyObject *matrix);
    Py_ssize_t size() const { return size_; }
    const char *values() const { return val_.data(); }
    Py_ssize_t value_stride() const { return val_.stride(0); }
    Py_ssize_t row(Py_ssize_t p) const { return read_index(row_, p); }
    Py_ssize_t col(Py_ssize_t p) const { return read_index(col_, p); }
    // f(row, col, value) for every entry in stored order, the index widths told once.
    template <class F>
    void for_each_entry(F &&f) const {
        if (row_.itemsize() == 4) with_cols<int32_t>(f);
        else with_cols<int64_t>(f);
    }

private:
    template <class R, class F>
    void with_cols(F &f) const {
        if (col_.itemsize() == 4) entries<R, int32_t>(f);
        else entries<R, int64_t>(f);
    }
    template <class R, class C, class F>
    void entries(F &f) const {
        rt::Cells<R> rows{row_.data(), row_.stride(0), size_};
        rt::Cells<C> cols{col_.data(), col_.stride(0), size_};
        rt::Cells<double> values{val_.data(), val_.stride(0), size_};
        for (Py_ssize_t p = 0; p < size_; p++) f((Py_ssize_t)rows[p], (Py_ssize_t)cols[p], values[p]);
    }
    rt::Ref data_, rows_, cols_;
    rt::BufferView val_, row_, col_;
    Py_ssize_t size_ = 0;
};

// The stored values of a CSR matrix, changed in place: the matrix's own `data` array (never a
// converted copy), which must be a writable one-dimensional float64 array (TypeError or
// NumPy's buffer error otherwise). With `by_rows`, also its row pointers, of either index
// width, read in place and checked as CompressedView checks them. All checks are made here,
// so a caller can test everything before it changes anything.
class CsrValues {
public:
    CsrValues(PyObject *matrix, bool by_rows);
    Py_ssize_t rows() const { return rows_; }
    void scale(double c);  // every stored value
    // Rows first .. first + n - 1, row first + i by the double at by + i * stride (by_rows only).
    void scale_rows(Py_ssize_t first, Py_ssize_t n, const char *by, Py_ssize_t stride);

private:
    template <class Index>
    void scale_rows_by(const Index *ptr, Py_ssize_t first, Py_ssize_t n, const char *by, Py_ssize_t stride);
    void scale_at(Py_ssize_t p, double c) {
        char *at = val_.data() + p * val_.stride(0);
        double v;
        memcpy(&v, at, sizeof v);
        v *= c;
        memcpy(at, &v, sizeof v);
    }
    rt::Ref data_, indptr_;
    rt::BufferView val_, ptr_;
    Py_ssize_t rows_ = 0;
    bool packed_ = false;       // contiguous, aligned doubles: scaled through a plain pointer
    bool packed_rows_ = false;  // ... and contiguous, aligned row pointers
};

// scipy.sparse.csr_matrix(A, dtype=float64, copy=True) for an A that is exactly a
// two-dimensional float64 ndarray of any strides: its nonzero entries (NaN included, zeros
// of either sign left out) row by row, in ascending column order, found in one native pass
// and handed to SciPy as (data, indices, indptr) of the index type SciPy picks for them
// (int32 while the shape and the entry count fit, else int64). The result equals SciPy's
// own conversion, which goes through a coordinate matrix. Null for any other A: the caller
// converts through SciPy.
rt::Ref dense_to_csr(PyObject *A);

// scipy.sparse.coo_matrix(A, copy=True) for an A that is exactly a scipy.sparse.csr_matrix
// whose arrays are one-dimensional contiguous ndarrays (float64 values, indices and pointers
// of one signed width) of a sound structure (pointers from 0 up to the stored count, every
// column in range): the entries in stored order (duplicates, explicit zeros and unsorted
// columns kept), rows and columns of the indices' type, in new arrays laid out as SciPy's
// conversion lays them out. Null for any other A: the caller converts through SciPy, which
// also reports a broken structure.
rt::Ref csr_to_coo(PyObject *A);

// Whether scipy.sparse's module-level `name` is SciPy's own function (a native stand-in for it
// is taken only then: a function put in its place is called, as the Python-level code would).
bool scipys_own(const char *name);

// scipy.sparse.hstack(blocks, format="csr") for a list of blocks that are each exactly a
// scipy.sparse.csr_matrix of one row count, whose arrays are one-dimensional contiguous
// ndarrays (float64 values, indices and pointers of one signed width, pointers from 0 up to
// the stored count), and whose result fits int32 indices: row i holds the blocks' rows i in
// block order, columns shifted past the blocks before, in new arrays. The indices are int32
// whatever the blocks' widths, as SciPy's stack of matrices is (its matrix constructor narrows
// them); a result past int32 is SciPy's. Null for anything else: the caller stacks through SciPy, which also reports
// mismatched blocks. Such a block whose structure SciPy's kernels would read past (pointers of
// the wrong length, decreasing or past the stored entries) or with a column out of range
// raises ValueError or IndexError instead.
rt::Ref csr_hstack(PyObject *blocks);

// The part matrix of a compact sum whose operands broadcast: scipy.sparse.hstack(blocks,
// format="csr") where each block is a part's matrix as it is, or
// scipy.sparse.kron(numpy.ones((rows, 1)), B) for the one-row matrix B of an operand of one
// element (its row repeated on every row of the sum). Blocks are added in order, each read
// where the general road reads it: a repeated block's B when it is added (where that road calls
// kron), a block as it is when the stack is made (where hstack reads it).
//
// What SciPy gives, and so the native stack: kron makes a B of 2 * stored >= columns dense
// (B.toarray(): duplicates summed in stored order from +0.0, so -0.0 alone becomes +0.0) and
// repeats every column, value 1.0 * d[j]; any other B's stored entries are repeated in stored
// order, value 1.0 * v (a B storing nothing gives no entry). hstack joins blocks that are not
// all CSR through COO, the entries block by block, and its conversion to CSR sums duplicates
// and sorts each row unless every row already holds strictly increasing columns, when it only
// records the matrix canonical and sorted.
class RepeatedStack {
public:
    // `rows`: the number of rows of the sum, the int the general road gives numpy.ones.
    explicit RepeatedStack(const rt::Ref &rows);
    void add(const rt::Ref &A);
    // B is read now: copied when it is exactly a csr_matrix of float64 values and int32
    // indices of one row, every column in range (a pointer array SciPy's kernels would read
    // past raises ValueError); anything else gets SciPy's kron now.
    void add_repeated(const rt::Ref &B);
    bool empty() const { return blocks_.empty(); }
    // The stack made natively, once the native stack was checked against SciPy's own road, for
    // at least one repeated block and blocks that are each exactly a csr_matrix of float64
    // values and int32 indices of a sound structure, every column in range and every row of the
    // stack strictly increasing, with at least one entry, the result within int32; null for
    // anything else (a pointer array SciPy's kernels would read past raises ValueError).
    rt::Ref native();
    // The blocks as SciPy's hstack takes them: a repeated block's kron made (of its copy where
    // it was read natively).
    rt::Ref scipy_blocks() const;

private:
    rt::Ref build();  // native() without the check
    struct Block {
        rt::Ref matrix;            // as it is, or SciPy's kron of a repeated block not copied
        bool repeated = false;     // copied: B's width, stored values and columns
        Py_ssize_t width = 0;
        std::vector<double> values;
        std::vector<int32_t> columns;
    };
    rt::Ref rows_;
    Py_ssize_t n_rows_;
    std::vector<Block> blocks_;
    static bool matches_scipy();
};

// scipy.sparse.csr_matrix(A, dtype=float64, copy=True) for an A that is exactly a
// scipy.sparse.csc_matrix or csc_array with the arrays csr_hstack reads (the matrix's columns
// in place of rows): the transpose of its arrays, each row's entries in ascending column
// order (duplicates and explicit zeros kept), as SciPy's conversion gives them. Indices int32
// for a csc_matrix (SciPy narrows them), of the index type SciPy's csr_array constructor gives
// for a csc_array of 64-bit indices; a result past int32 is SciPy's. The sorted indices are not
// flagged on the result. Null for anything else: the caller converts through
// SciPy. A broken structure raises as in csr_hstack (an index out of range: IndexError).
rt::Ref csc_to_csr(PyObject *A);

// scipy.sparse.csr_matrix(A, dtype=float64, copy=True) for an A that is exactly a
// scipy.sparse.csr_matrix or csr_array of two dimensions with the arrays csr_hstack reads: the
// arrays copied natively, every column checked in the copying pass, and handed to SciPy's
// constructor as SciPy's own copy does (csr_array's first for a csr_array, so the index type
// is the one SciPy's copy gives). Null for anything else, a broken structure included:
// the caller copies through SciPy and checks the copy.
rt::Ref csr_copy(PyObject *A);

// scipy.sparse.csr_matrix(scipy.sparse.eye(n), dtype=float64, copy=True): the n x n identity
// (ones, int32 indices), made natively for 0 < n within int32 once the native result was
// checked against SciPy's own conversion; null otherwise (the caller takes SciPy's road).
// With `value`, that matrix with its stored values set to it.
rt::Ref identity_csr(Py_ssize_t n, double value = 1.0);

// A.copy() of an A that is exactly a scipy.sparse.csr_matrix of float64 values and int32
// indices with the arrays csr_hstack reads, made natively once checked against SciPy's own
// copy; with `factor`, type(A)((A.data * *factor, A.indices.copy(), A.indptr.copy()),
// shape=A.shape). Null for anything else: the caller calls SciPy.
rt::Ref csr_same_copy(PyObject *A, const double *factor = nullptr);
// Q.copy(), or scipy.sparse.coo_matrix(Q, copy=True) with `constructor` (which also carries Q's
// has_canonical_format in SciPy's recent versions), of a Q that is exactly a
// scipy.sparse.coo_matrix of float64 values and int32 coordinates within its shape in
// one-dimensional contiguous arrays; made natively once both were checked against SciPy's own
// copies. Null for anything else, a coordinate out of range included: the caller calls SciPy,
// which refuses that.
rt::Ref coo_same_copy(PyObject *Q, bool constructor);

// scipy.sparse.block_diag(Qs, format="coo") for a list of blocks that are each exactly a
// scipy.sparse.coo_matrix of float64 values and int32 coordinates in one-dimensional contiguous
// arrays of the machine's byte order, every coordinate within its block's shape, the result
// within int32: the blocks' coordinates shifted past the blocks before them and their values,
// concatenated block by block into new arrays (has_canonical_format False). It is also what
// coo_matrix(that, dtype=float64, copy=False) gives (another object over the same arrays), so
// it stands for the part MQuadExpr._add_quadpart stores of it. Made natively once checked
// against both of SciPy's results; null for anything else: the caller takes SciPy's road
// (whose constructor refuses a coordinate past the whole shape, not one past its block's).
rt::Ref coo_block_diag(PyObject *Qs);

}  // namespace tk
