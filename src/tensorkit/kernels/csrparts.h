// csrparts.h - sparse matrices read natively: the float64 values, the signed 32- or 64-bit
// index arrays and the pointer array of a SciPy CSR matrix (or of a CSC matrix, read by
// columns), and the values and coordinates of a COO matrix, held as typed views for the
// element loops of the expression classes, and the stored values of a CSR matrix scaled in
// place. Owns the structural checks that make those loops safe whatever a matrix holds, and
// what the native stand-ins for SciPy's conversions and constructions share: the arrays they
// read in place, the new arrays they write, the int32 rule. The stand-ins themselves are
// declared in scipystandins.h.
#pragma once
#include "tensorkit/_tensorkit.h"
#include "runtime/buffer.h"
#include "runtime/ndarray.h"
#include "tensorkit/kernels/sparseclasses.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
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
// (DIA, LIL, DOK) pass unchecked. The layout is the class's (sparse_family), which SciPy's
// methods read the arrays in; SciPy picks some routines by the `format` text instead (the
// stacks' `b.format == "csr"`, the products' `format + "_matvecs"`), so a text naming another
// layout holds the arrays to that one too.
void check_sparse_structure(PyObject *matrix);
// A stored part's matrix about to be handed to SciPy, whose compiled routines trust its arrays:
// its structure is checked first (check_sparse_structure's errors, the native kernels' own), so
// a broken part raises the same error on either road. Anything not sparse is SciPy's to judge.
void check_part_for_scipy(PyObject *A);
// Whether SciPy's constructor of `family`'s format (csr_matrix(A, ...), coo_matrix(A, ...))
// takes a sparse A's arrays as they are, none of its compiled routines reading them: it copies
// them when A's `format` text names its format, and A's own conversion to the format returns A
// when A's class is of it (sparse_family). A caller checks what such a constructor stored.
bool taken_as_given(PyObject *A, SparseFamily family);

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

// ---------------------------------------------------------------- shared by the stand-ins

// The largest int32 index below a dimension (-1 for none): int32 indices cannot exceed it.
inline int32_t last_index(Py_ssize_t dim) { return (int32_t)(std::min<Py_ssize_t>(dim, INT32_MAX + 1LL) - 1); }
// An index k outside [0, size) of the axis `axis`, in NumPy's words (IndexError).
[[noreturn]] void raise_out_of_bounds(Py_ssize_t k, int axis, Py_ssize_t size);
// The lengths of a matrix's `shape` (two for a matrix; a sparse array may have one).
std::vector<Py_ssize_t> sparse_dims(const rt::Ref &m);
// The two lengths of a matrix's `shape` (ValueError for another number of dimensions).
void matrix_shape(const rt::Ref &m, Py_ssize_t &rows, Py_ssize_t &cols);

// to[p] = from[p] for p < n, and whether every value copied lies in [0, limit]: x | (limit - x),
// computed unsigned, has its sign bit set exactly for a value outside, so one OR-reduction in
// the copying pass decides.
template <class Index>
bool copy_within(const Index *from, Index *to, Py_ssize_t n, Index limit) {
    using Unsigned = std::make_unsigned_t<Index>;
    Unsigned outside = 0, top = (Unsigned)limit;
    for (Py_ssize_t p = 0; p < n; p++) {
        Index v = from[p];
        to[p] = v;
        outside |= (Unsigned)v | (Unsigned)(top - (Unsigned)v);
    }
    return (outside >> (sizeof(Unsigned) * 8 - 1)) == 0;
}

// The cells of an exact one-dimensional ndarray read in place (rt::in_place_cells), with the
// part of BufferView's interface the kernels use. They read a matrix's arrays, and write the
// new ones, with no Python code running in between: holding the arrays is enough to keep the
// cells where they are, and no buffer needs exporting.
class ArrayView {
public:
    bool try_acquire(PyObject *array) {
        if (rt::in_place_cells(array, c_)) return true;
        c_ = {};
        return false;
    }
    void release() { c_ = {}; }
    char *data() const { return c_.data; }
    int ndim() const { return 1; }
    Py_ssize_t shape(int) const { return c_.size; }
    Py_ssize_t stride(int) const { return c_.stride; }
    Py_ssize_t itemsize() const { return c_.elem.itemsize; }
    template <class T>
    bool holds() const {
        return rt::elem_is<T>(c_.elem);
    }

private:
    rt::InPlaceCells c_;
};

// A compressed matrix's values, indices and pointers where the native kernels can read them
// as typed pointers: exact one-dimensional ndarrays, packed and aligned, float64 values,
// indices and pointers of one signed width. False (nothing raised) for anything else.
bool export_plain(const rt::Ref &data, const rt::Ref &indices, const rt::Ref &indptr, ArrayView &d, ArrayView &x,
                  ArrayView &p);

// A compressed matrix's three arrays as the stacking, copying and transposing kernels read
// them: exact one-dimensional, contiguous and aligned ndarrays, float64 values, indices and
// pointers of one signed width, `major` + 1 pointers from 0 up to the stored count. Owned
// references, so Python code run by an allocation can change the contents but never free the
// arrays; `open` exports them (again after such code) and checks everything the kernels rely on.
struct CompressedArrays {
    rt::Ref data, indices, indptr;
    Py_ssize_t major = 0, minor = 0, stored = 0;
    ArrayView d, x, p;
    bool wide = false;

    // The arrays and lengths of `m` (shape rows x cols, compressed by rows unless
    // `by_columns`); false, nothing raised, for arrays the kernels do not read.
    bool read(const rt::Ref &m, bool by_columns);
    bool open();
    void close() {
        d.release();
        x.release();
        p.release();
    }
    template <class Index>
    const Index *ptr() const {
        return (const Index *)p.data();
    }
    template <class Index>
    const Index *ind() const {
        return (const Index *)x.data();
    }
    const double *val() const { return (const double *)d.data(); }
};

// The new arrays of a CSR result, int32 or (`wide`) int64 indices and pointers, made as every
// new array of the stand-ins is (rt::empty_of) and written through their cells (rt::cells_of):
// nothing else holds them, so the cells stay where they are while the result is held.
struct CsrResult {
    rt::Ref data, indices, indptr;
    bool wide;
    CsrResult(Py_ssize_t rows, Py_ssize_t stored, bool wide_indices)
        : data(rt::empty_of<double>(stored)), indices(index_array(stored, wide_indices)),
          indptr(index_array(rows + 1, wide_indices)), wide(wide_indices) {}
    double *val() const { return rt::cells_of<double>(data.get()); }
    // `Index` is int64_t for a wide result, int32_t otherwise.
    template <class Index>
    Index *ind() const {
        return rt::cells_of<Index>(indices.get());
    }
    template <class Index>
    Index *ptr() const {
        return rt::cells_of<Index>(indptr.get());
    }
    rt::Ref matrix(Py_ssize_t rows, Py_ssize_t cols, Made made) const;

private:
    static rt::Ref index_array(Py_ssize_t n, bool wide) {
        return wide ? rt::empty_of<int64_t>(n) : rt::empty_of<int32_t>(n);
    }
};

// Whether A's class is exactly SciPy's matrix class of a format or its sparse-array twin
// (a subclass is neither: its own methods may differ).
enum class SparseClass { Other, Matrix, Array };
SparseClass exact_sparse_class(PyObject *A, PyObject *matrix_name, PyObject *array_name);

// scipy.sparse.csr_matrix((data, indices, indptr), shape=(rows, cols)) of new arrays, laid out
// as the SciPy call `made` stands for, which applies SciPy's index type rule for matrices:
// 64-bit arrays are narrowed where their contents fit. With `as_sparse_array` the arrays are
// handed to csr_array's constructor first and the matrix takes that array's index arrays
// unchanged, as csr_matrix(A, copy=True) does for a sparse array A (a conversion): the type is
// then the one the SciPy in use gives sparse arrays (kept 64-bit since SciPy's sparse arrays
// stopped narrowing, narrowed before), asked of SciPy at no cost beyond one more constructor call.
rt::Ref csr_of_arrays(const rt::Ref &data, const rt::Ref &indices, const rt::Ref &indptr, Py_ssize_t rows,
                      Py_ssize_t cols, bool as_sparse_array, Made made);

// A COO part as the native copy and concatenation read it: its arrays, held (read again once
// the result's arrays are made), and its shape.
struct CooBlock {
    rt::Ref data, row, col;
    Py_ssize_t rows = 0, cols = 0, stored = 0;
};
// Q's arrays and shape when Q is exactly a coo_matrix of two dimensions whose arrays are exact
// one-dimensional ndarrays; false (nothing raised) for anything else.
bool read_coo_block(PyObject *Q, CooBlock &b);
// One block's entries written at `at`, its coordinates shifted; false (the rest unwritten)
// when an array is not what was read (packed float64 values, int32 coordinates) or a
// coordinate lies outside the block.
bool copy_coo_block(const CooBlock &b, Py_ssize_t at, uint32_t row_offset, uint32_t col_offset, double *data,
                    int32_t *row, int32_t *col);

}  // namespace tk
