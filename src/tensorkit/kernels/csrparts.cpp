// csrparts.cpp - typed views of compressed sparse matrices and their structural checks.
#include "tensorkit/kernels/csrparts.h"

#include "runtime/errors.h"
#include "runtime/ndarray.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/sparseclasses.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

using rt::Ref;

namespace tk {

// The strided export every array of a matrix is read through.
constexpr int kArrayFlags = PyBUF_STRIDES | PyBUF_FORMAT;

template <class View>
static bool is_signed_index(const View &b) {
    return b.template holds<int32_t>() || b.template holds<int64_t>();
}
// The largest int32 index below a dimension (-1 for none): int32 indices cannot exceed it.
static int32_t last_index(Py_ssize_t dim) { return (int32_t)(std::min<Py_ssize_t>(dim, INT32_MAX + 1LL) - 1); }

static bool is_signed_buffer(const rt::BufferView &b) { return is_signed_index(b); }

// arr.astype(dtype, casting=casting)
static Ref astype(const Ref &arr, const char *dtype, const char *casting) {
    Ref dt = np().attr(dtype);
    return arr.attr(RT_STR("astype")).call_kw(RT_KWNAMES("casting"), dt, rt::from(casting));
}

// A one-dimensional array of the matrix, exported; converted first when `ok` refuses it.
static void hold(Ref &arr, rt::BufferView &buf, bool (*ok)(const rt::BufferView &), const char *dtype,
                 const char *casting) {
    {
        rt::BufferView probe(arr.get(), kArrayFlags);
        if (probe.ndim() != 1) rt::raise(PyExc_ValueError, "sparse matrix arrays must be one-dimensional");
        if (ok(probe)) {
            buf.acquire(arr.get(), kArrayFlags);
            return;
        }
    }
    arr = astype(arr, dtype, casting);
    buf.acquire(arr.get(), kArrayFlags);
    if (buf.ndim() != 1 || !ok(buf)) rt::raise(PyExc_SystemError, "sparse matrix array conversion failed");
}

static bool is_float64(const rt::BufferView &b) { return b.holds<double>(); }

// The stored values, read as float64; the row, column and pointer arrays, as signed 32- or
// 64-bit indices (others widened to int64).
static void hold_values(Ref &arr, rt::BufferView &buf) { hold(arr, buf, is_float64, "float64", "same_kind"); }
static void hold_indices(Ref &arr, rt::BufferView &buf) { hold(arr, buf, is_signed_buffer, "int64", "safe"); }

// f(cells) over the first `count` entries of a one-dimensional index array: a plain pointer
// when they are packed and aligned (so that f's loop is vectorised), else typed strided cells.
template <class Index, class View, class F>
static auto with_cells(const View &b, Py_ssize_t count, F &&f) {
    if (b.stride(0) == (Py_ssize_t)sizeof(Index) && (uintptr_t)b.data() % alignof(Index) == 0)
        return f((const Index *)b.data());
    return f(rt::Cells<Index>{b.data(), b.stride(0), count});
}

// Whether ptr[0], ..., ptr[count - 1] never decrease.
template <class Index, class View>
static bool non_decreasing(const View &b, Py_ssize_t count) {
    return with_cells<Index>(b, count, [&](auto x) {
        bool falls = false;
        for (Py_ssize_t i = 1; i < count; i++) falls |= x[i] < x[i - 1];
        return !falls;
    });
}

// Checks a pointer array of major + 1 non-decreasing entries within `stored` values and
// returns its last entry.
template <class View>
static Py_ssize_t check_pointers(const View &ptr, Py_ssize_t major, Py_ssize_t stored) {
    if (ptr.shape(0) != major + 1) rt::raise(PyExc_ValueError, "sparse matrix index pointer has the wrong length");
    if (read_index(ptr, 0) < 0) rt::raise(PyExc_ValueError, "sparse matrix index pointer is negative");
    bool rises = ptr.itemsize() == 4 ? non_decreasing<int32_t>(ptr, major + 1) : non_decreasing<int64_t>(ptr, major + 1);
    if (!rises) rt::raise(PyExc_ValueError, "sparse matrix index pointer decreases");
    Py_ssize_t last = read_index(ptr, major);
    if (last > stored) rt::raise(PyExc_ValueError, "sparse matrix index pointer exceeds the stored entries");
    return last;
}

// The lengths of a matrix's `shape` (two for a matrix; a sparse array may have one).
static std::vector<Py_ssize_t> sparse_dims(const Ref &m) {
    Ref shape = shape_attr(m.get());
    std::vector<Py_ssize_t> d((size_t)shape.len());
    for (size_t k = 0; k < d.size(); k++) {
        d[k] = PyNumber_AsSsize_t(shape.at((Py_ssize_t)k).get(), PyExc_OverflowError);
        if (d[k] == -1 && PyErr_Occurred()) rt::raise();
        if (d[k] < 0) rt::raise(PyExc_ValueError, "sparse matrix has a negative dimension");
    }
    return d;
}

// An index k outside [0, size) of the axis `axis`, in NumPy's words.
[[noreturn]] static void raise_out_of_bounds(Py_ssize_t k, int axis, Py_ssize_t size) {
    rt::raisef(PyExc_IndexError, "index %zd is out of bounds for axis %d with size %zd", k, axis, size);
}

// The two lengths of a matrix's `shape`.
static void matrix_shape(const Ref &m, Py_ssize_t &rows, Py_ssize_t &cols) {
    std::vector<Py_ssize_t> d = sparse_dims(m);
    if (d.size() != 2) rt::raise(PyExc_ValueError, "sparse matrix must have two dimensions");
    rows = d[0];
    cols = d[1];
}

// Whether every entry of indices[begin, end) lies in [0, limit]: x | (limit - x), computed
// unsigned, has its sign bit set exactly for an entry outside, so one OR-reduction decides.
template <class Index>
static bool all_within(const rt::BufferView &b, Py_ssize_t begin, Py_ssize_t end, Index limit) {
    using Unsigned = std::make_unsigned_t<Index>;
    return with_cells<Index>(b, end, [&](auto x) {
        Unsigned outside = 0, top = (Unsigned)limit;
        for (Py_ssize_t p = begin; p < end; p++) outside |= (Unsigned)x[p] | (Unsigned)(top - (Unsigned)x[p]);
        return (outside >> (sizeof(Unsigned) * 8 - 1)) == 0;
    });
}

[[noreturn]] static void raise_pointer_range(Py_ssize_t begin, Py_ssize_t end, Py_ssize_t stored) {
    rt::raisef(PyExc_IndexError, "sparse matrix index pointer range %zd to %zd is out of bounds for %zd stored entries",
               begin, end, stored);
}

// IndexError unless every entry of indices[begin, end) lies in [0, bound), naming the first
// one outside.
static void check_indices(const rt::BufferView &b, Py_ssize_t begin, Py_ssize_t end, Py_ssize_t bound, int axis) {
    // A bound past the index type's range leaves only negative entries outside.
    bool within = b.itemsize() == 4
                      ? all_within<int32_t>(b, begin, end, last_index(bound))
                      : all_within<int64_t>(b, begin, end, (int64_t)bound - 1);
    if (within) return;
    for (Py_ssize_t p = begin; p < end; p++) {
        Py_ssize_t k = read_index(b, p);
        if (k < 0 || k >= bound) raise_out_of_bounds(k, axis, bound);
    }
}

CompressedView::CompressedView(PyObject *matrix, bool by_columns) {
    Ref m = Ref::borrow(matrix);
    Py_ssize_t rows, cols;
    matrix_shape(m, rows, cols);
    major_ = by_columns ? cols : rows;
    minor_ = by_columns ? rows : cols;

    data_ = m.attr(RT_STR("data"));
    indices_ = m.attr(RT_STR("indices"));
    indptr_ = m.attr(RT_STR("indptr"));
    hold_values(data_, val_);
    hold_indices(indices_, idx_);
    hold_indices(indptr_, ptr_);

    // Structure: the loops index with these values, so each one is checked here.
    stored_ = std::min(val_.shape(0), idx_.shape(0));
    minor_axis_ = by_columns ? 0 : 1;
    Py_ssize_t prev = check_pointers(ptr_, major_, stored_);
    nnz_ = prev - read_index(ptr_, 0);
    check_indices(idx_, read_index(ptr_, 0), prev, minor_, minor_axis_);
}

void CompressedView::checked_line(Py_ssize_t i, Py_ssize_t &begin, Py_ssize_t &end) const {
    begin = read_index(ptr_, i);
    end = read_index(ptr_, i + 1);
    if (begin < 0 || end < begin || end > stored_) raise_pointer_range(begin, end, stored_);
}

Py_ssize_t CompressedView::checked_index(Py_ssize_t p) const {
    Py_ssize_t k = read_index(idx_, p);
    if (k < 0 || k >= minor_) raise_out_of_bounds(k, minor_axis_, minor_);
    return k;
}

// The length of a matrix's values, which must be one-dimensional: SciPy's compiled routines
// take it as the count of cells.
static Py_ssize_t one_dimensional_length(const Ref &arr) {
    int ndim = rt::is_ndarray(arr.get()) ? rt::array_ndim(arr.get()) : rt::BufferView(arr.get(), kArrayFlags).ndim();
    if (ndim != 1) rt::raise(PyExc_ValueError, "sparse matrix arrays must be one-dimensional");
    return arr.len();
}

// Compressed arrays (CSR, CSC, BSR) as SciPy's full format check tests them, every index of
// the stored entries in [0, minor) on `axis`. BSR stores a block of values per index.
static void check_compressed(const Ref &m, Py_ssize_t major, Py_ssize_t minor, int axis, bool blocks = false) {
    Ref indices = m.attr(RT_STR("indices")), indptr = m.attr(RT_STR("indptr")), data = m.attr(RT_STR("data"));
    Py_ssize_t values = blocks ? data.len() : one_dimensional_length(data);
    rt::BufferView idx, ptr;
    hold_indices(indices, idx);
    hold_indices(indptr, ptr);
    // Pointers first, against the entries both arrays hold: the native kernels' words for a short array.
    Py_ssize_t last = check_pointers(ptr, major, std::min(values, idx.shape(0)));
    if (values != idx.shape(0)) rt::raise(PyExc_ValueError, "sparse matrix data and indices differ in length");
    if (read_index(ptr, 0) != 0) rt::raise(PyExc_ValueError, "sparse matrix index pointer does not start at 0");
    check_indices(idx, 0, last, minor, axis);
}

// COO coordinates: `coords` (one array per dimension) where SciPy has it, else `row` and `col`.
static void check_coordinates(const Ref &m, const std::vector<Py_ssize_t> &dims) {
    Py_ssize_t values = one_dimensional_length(m.attr(RT_STR("data")));
    Ref coords = Ref::steal_or_null(PyObject_GetAttr(m.get(), RT_STR("coords")));
    if (!coords) {
        if (!rt::catch_if(PyExc_AttributeError)) rt::raise();
        coords = rt::tuple({m.attr(RT_STR("row")).get(), m.attr(RT_STR("col")).get()});
    }
    if (coords.len() != (Py_ssize_t)dims.size())
        rt::raise(PyExc_ValueError, "sparse matrix coordinates do not match its dimensions");
    for (size_t k = 0; k < dims.size(); k++) {
        Ref axis = coords.at((Py_ssize_t)k);
        rt::BufferView b;
        hold_indices(axis, b);
        if (b.shape(0) != values) rt::raise(PyExc_ValueError, "sparse matrix data and coordinates differ in length");
        check_indices(b, 0, values, dims[k], (int)k);
    }
}

bool sparse_format_is(PyObject *matrix, const char *format) {
    if (PyObject *known = scipy_format(matrix)) return PyUnicode_CompareWithASCIIString(known, format) == 0;
    Ref f = Ref::borrow(matrix).attr(RT_STR("format"));
    return PyUnicode_Check(f.get()) && PyUnicode_CompareWithASCIIString(f.get(), format) == 0;
}

void check_sparse_structure(PyObject *matrix) {
    Ref m = Ref::borrow(matrix);
    auto is = [&](const char *f) { return sparse_format_is(matrix, f); };
    std::vector<Py_ssize_t> d = sparse_dims(m);
    if (is("coo")) return check_coordinates(m, d);
    bool csr = is("csr"), csc = is("csc");
    if (!csr && !csc && !is("bsr")) return;
    // A one-dimensional CSR array is stored as a single row.
    if (csr && d.size() == 1) return check_compressed(m, 1, d[0], 0);
    if (d.size() != 2) rt::raise(PyExc_ValueError, "sparse matrix must have two dimensions");
    if (csr) return check_compressed(m, d[0], d[1], 1);
    if (csc) return check_compressed(m, d[1], d[0], 0);
    // BSR: a pointer per block row, an index per stored block.
    std::vector<Ref> block = rt::unpack(m.attr(RT_STR("blocksize")).get(), 2);
    Py_ssize_t r = PyNumber_AsSsize_t(block[0].get(), PyExc_OverflowError);
    if (r == -1 && PyErr_Occurred()) rt::raise();
    Py_ssize_t c = PyNumber_AsSsize_t(block[1].get(), PyExc_OverflowError);
    if (c == -1 && PyErr_Occurred()) rt::raise();
    if (r <= 0 || c <= 0 || d[0] % r || d[1] % c) rt::raise(PyExc_ValueError, "sparse matrix blocks do not tile its shape");
    check_compressed(m, d[0] / r, d[1] / c, 1, true);
}

CoordinateView::CoordinateView(PyObject *matrix) {
    Ref m = Ref::borrow(matrix);
    data_ = m.attr(RT_STR("data"));
    // Where SciPy's own class stores them (its `row` and `col` are Python-level properties).
    if (!scipy_coo_indices(matrix, rows_, cols_)) {
        rows_ = m.attr(RT_STR("row"));
        cols_ = m.attr(RT_STR("col"));
    }
    hold_values(data_, val_);
    hold_indices(rows_, row_);
    hold_indices(cols_, col_);
    size_ = val_.shape(0);
    if (row_.shape(0) != size_ || col_.shape(0) != size_)
        rt::raise(PyExc_ValueError, "sparse matrix data and coordinates differ in length");
}

void CompressedView::require_int32() const {
    Py_ssize_t last = read_index(ptr_, major_);
    if (major_ > INT32_MAX || minor_ > INT32_MAX || last > INT32_MAX)
        rt::raise(PyExc_OverflowError, "sparse matrix too large for 32-bit indices");
}

CsrValues::CsrValues(PyObject *matrix, bool by_rows) {
    Ref m = Ref::borrow(matrix);
    Py_ssize_t cols;
    matrix_shape(m, rows_, cols);
    data_ = m.attr(RT_STR("data"));
    val_.acquire(data_.get(), kArrayFlags | PyBUF_WRITABLE);
    if (val_.ndim() != 1 || !is_float64(val_))
        rt::raise(PyExc_TypeError, "the stored values of a compact part must be a one-dimensional float64 array");
    packed_ = val_.stride(0) == (Py_ssize_t)sizeof(double) && (uintptr_t)val_.data() % alignof(double) == 0;
    if (!by_rows) return;
    indptr_ = m.attr(RT_STR("indptr"));
    hold_indices(indptr_, ptr_);
    check_pointers(ptr_, rows_, val_.shape(0));
    packed_rows_ = packed_ && ptr_.stride(0) == ptr_.itemsize() && (uintptr_t)ptr_.data() % ptr_.itemsize() == 0;
}

void CsrValues::scale(double c) {
    Py_ssize_t n = val_.shape(0);
    if (packed_) {
        double *v = (double *)val_.data();
        for (Py_ssize_t p = 0; p < n; p++) v[p] *= c;
    } else {
        for (Py_ssize_t p = 0; p < n; p++) scale_at(p, c);
    }
}

// Row i's values run from ptr[i] to ptr[i + 1]: one pass over them, the multiplier changing
// at each row's end.
template <class Index>
void CsrValues::scale_rows_by(const Index *ptr, Py_ssize_t first, Py_ssize_t n, const char *by, Py_ssize_t stride) {
    double *v = (double *)val_.data();
    Py_ssize_t p = (Py_ssize_t)ptr[first];
    for (Py_ssize_t i = 0; i < n; i++, by += stride) {
        double m;
        memcpy(&m, by, sizeof m);
        for (Py_ssize_t e = (Py_ssize_t)ptr[first + i + 1]; p < e; p++) v[p] *= m;
    }
}

void CsrValues::scale_rows(Py_ssize_t first, Py_ssize_t n, const char *by, Py_ssize_t stride) {
    if (packed_rows_ && ptr_.itemsize() == 4) return scale_rows_by((const int32_t *)ptr_.data(), first, n, by, stride);
    if (packed_rows_) return scale_rows_by((const int64_t *)ptr_.data(), first, n, by, stride);
    for (Py_ssize_t i = 0; i < n; i++, by += stride) {
        double m;
        memcpy(&m, by, sizeof m);
        for (Py_ssize_t p = read_index(ptr_, first + i), e = read_index(ptr_, first + i + 1); p < e; p++) scale_at(p, m);
    }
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
void fill_csr(const DenseRows &A, const std::vector<Py_ssize_t> &count, rt::BufferView &data, rt::BufferView &indices,
              rt::BufferView &indptr) {
    double *val = (double *)data.data();
    Index *ind = (Index *)indices.data(), *ptr = (Index *)indptr.data();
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

// Whether A's class is exactly SciPy's matrix class of a format or its sparse-array twin
// (a subclass is neither: its own methods may differ).
enum class SparseClass { Other, Matrix, Array };
SparseClass exact_sparse_class(PyObject *A, PyObject *matrix_name, PyObject *array_name) {
    Ref sparse = sp();
    PyObject *type = (PyObject *)Py_TYPE(A);
    if (type == sparse.attr(array_name).get()) return SparseClass::Array;
    return type == sparse.attr(matrix_name).get() ? SparseClass::Matrix : SparseClass::Other;
}

// scipy.sparse.csr_matrix((data, indices, indptr), shape=(rows, cols)) of new arrays, laid out
// as the SciPy call `made` stands for, which applies SciPy's index type rule for matrices:
// 64-bit arrays are narrowed where their contents fit. With `as_sparse_array` the arrays are
// handed to csr_array's constructor first and the matrix takes that array's index arrays
// unchanged, as csr_matrix(A, copy=True) does for a sparse array A (a conversion): the type is
// then the one the SciPy in use gives sparse arrays (kept 64-bit since SciPy's sparse arrays
// stopped narrowing, narrowed before), asked of SciPy at no cost beyond one more constructor call.
Ref csr_of_arrays(const Ref &data, const Ref &indices, const Ref &indptr, Py_ssize_t rows, Py_ssize_t cols,
                  bool as_sparse_array, Made made) {
    if (!as_sparse_array) return new_csr(false, data, indices, indptr, rows, cols, made);
    Ref sparse = sp();
    Ref shape = rt::tuple({rt::from_ssize(rows).get(), rt::from_ssize(cols).get()});
    Ref arrays = rt::tuple({data.get(), indices.get(), indptr.get()});
    Ref array = sparse.attr(RT_STR("csr_array")).call_kw(RT_KWNAMES("shape"), arrays, shape);
    return sparse.attr(RT_STR("csr_matrix"))(array);
}

}  // namespace

Ref dense_to_csr(PyObject *A) {
    if (!rt::is_plain_ndarray(A)) return Ref();
    rt::BufferView view(A, kArrayFlags);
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
    bool narrow = std::max({rows.rows, rows.cols, nnz}) <= INT32_MAX;
    int index_type = narrow ? NPY_INT32 : NPY_INT64;
    Ref data = rt::empty_array(nnz, NPY_DOUBLE), indices = rt::empty_array(nnz, index_type),
        indptr = rt::empty_array(rows.rows + 1, index_type);
    {
        rt::BufferView d(data.get(), kArrayFlags | PyBUF_WRITABLE), x(indices.get(), kArrayFlags | PyBUF_WRITABLE),
            p(indptr.get(), kArrayFlags | PyBUF_WRITABLE);
        if (narrow) fill_csr<int32_t>(rows, count, d, x, p);
        else fill_csr<int64_t>(rows, count, d, x, p);
    }
    return csr_of_arrays(data, indices, indptr, rows.rows, rows.cols, false, Made::Converted);
}

// ---------------------------------------------------------------- CSR to COO

namespace {

// The cells of an exact one-dimensional ndarray read in place (rt::in_place_cells), with the
// part of BufferView's interface the kernels below use. They read a matrix's arrays, and write
// the new ones, with no Python code running in between: holding the arrays is enough to keep
// the cells where they are, and no buffer needs exporting.
class ArrayView {
public:
    bool try_acquire(PyObject *array, bool writable = false) {
        if (rt::in_place_cells(array, c_) && (!writable || c_.writeable)) return true;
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
bool export_plain(const Ref &data, const Ref &indices, const Ref &indptr, ArrayView &d, ArrayView &x, ArrayView &p) {
    for (const Ref *a : {&data, &indices, &indptr})
        if (!rt::is_plain_ndarray(a->get())) return false;
    if (!d.try_acquire(data.get()) || !x.try_acquire(indices.get()) || !p.try_acquire(indptr.get())) return false;
    auto packed = [](const ArrayView &b) {
        return b.stride(0) == b.itemsize() && (uintptr_t)b.data() % b.itemsize() == 0;
    };
    return packed(d) && packed(x) && packed(p) && d.holds<double>() && is_signed_index(x) &&
           p.itemsize() == x.itemsize() && is_signed_index(p);
}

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
    Ref sparse = sp();
    if ((PyObject *)Py_TYPE(A) != sparse.attr(RT_STR("csr_matrix")).get()) return Ref();
    Ref m = Ref::borrow(A);
    Ref d = m.attr(RT_STR("data")), x = m.attr(RT_STR("indices")), p = m.attr(RT_STR("indptr"));
    Py_ssize_t rows, cols;
    matrix_shape(m, rows, cols);
    Py_ssize_t stored;
    int index_type;
    {
        CsrArrays first;
        if (!first.acquire(d, x, p)) return Ref();
        stored = first.indices.shape(0);
        index_type = first.indices.itemsize() == 4 ? NPY_INT32 : NPY_INT64;
    }
    // NumPy's allocations may run Python code: the arrays are exported and checked again after.
    Ref data = rt::empty_array(stored, NPY_DOUBLE), row = rt::empty_array(stored, index_type),
        col = rt::empty_array(stored, index_type);
    CsrArrays in;
    if (!in.acquire(d, x, p)) return Ref();
    Py_ssize_t nnz = in.indices.shape(0);
    rt::BufferView dv(data.get(), kArrayFlags | PyBUF_WRITABLE), rv(row.get(), kArrayFlags | PyBUF_WRITABLE),
        cv(col.get(), kArrayFlags | PyBUF_WRITABLE);
    if (in.data.shape(0) != nnz || in.indptr.shape(0) != rows + 1 || rv.shape(0) != nnz ||
        rv.itemsize() != in.indices.itemsize())
        return Ref();
    bool ok = in.indices.itemsize() == 4 ? expand_rows<int32_t>(in, cols, (int32_t *)rv.data(), (int32_t *)cv.data())
                                         : expand_rows<int64_t>(in, cols, (int64_t *)rv.data(), (int64_t *)cv.data());
    if (!ok) return Ref();
    if (nnz) memcpy(dv.data(), in.data.data(), (size_t)nnz * sizeof(double));
    return new_coo(false, data, row, col, rows, cols, Made::Converted);
}


// ---------------------------------------------------------------- CSR stacking and CSC to CSR

namespace {

// A compressed matrix's three arrays as the stacking and transposing kernels read them:
// exact one-dimensional, contiguous and aligned ndarrays, float64 values, indices and pointers
// of one signed width, `major` + 1 pointers from 0 up to the stored count. Owned references,
// so Python code run by an allocation can change the contents but never free the arrays;
// `open` exports them (again after such code) and checks everything the kernels rely on.
struct CompressedArrays {
    Ref data, indices, indptr;
    Py_ssize_t major = 0, minor = 0, stored = 0;
    ArrayView d, x, p;
    bool wide = false;

    // The arrays and lengths of `m` (shape rows x cols, compressed by rows unless
    // `by_columns`); false, nothing raised, for arrays the kernels do not read.
    bool read(const Ref &m, bool by_columns) {
        Py_ssize_t rows, cols;
        matrix_shape(m, rows, cols);
        major = by_columns ? cols : rows;
        minor = by_columns ? rows : cols;
        data = m.attr(RT_STR("data"));
        indices = m.attr(RT_STR("indices"));
        indptr = m.attr(RT_STR("indptr"));
        if (!open()) return false;
        stored = x.shape(0);
        close();
        return true;
    }
    bool open() {
        if (!export_plain(data, indices, indptr, d, x, p)) return false;
        wide = x.itemsize() == 8;
        Py_ssize_t n = x.shape(0);
        // SciPy's own kernels read such pointers past the arrays' ends: refused, never handed on.
        Py_ssize_t readable = std::min(n, d.shape(0));
        Py_ssize_t last = check_pointers(p, major, readable);
        return read_index(p, 0) == 0 && last == readable && d.shape(0) == n;
    }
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

// The new arrays of a CSR result, int32 or (`wide`) int64 indices and pointers.
struct CsrResult {
    Ref data, indices, indptr;
    bool wide;
    CsrResult(Py_ssize_t rows, Py_ssize_t stored, bool wide_indices)
        : data(rt::empty_array(stored, NPY_DOUBLE)), indices(rt::empty_array(stored, wide_indices ? NPY_INT64 : NPY_INT32)),
          indptr(rt::empty_array(rows + 1, wide_indices ? NPY_INT64 : NPY_INT32)), wide(wide_indices) {}
    Ref matrix(Py_ssize_t rows, Py_ssize_t cols, Made made) const {
        return csr_of_arrays(data, indices, indptr, rows, cols, wide, made);
    }
};

// A CsrResult's arrays for writing, indices and pointers as `Index`.
struct WritableArrays {
    ArrayView d, x, p;
    explicit WritableArrays(const CsrResult &r) {
        if (!d.try_acquire(r.data.get(), true) || !x.try_acquire(r.indices.get(), true) ||
            !p.try_acquire(r.indptr.get(), true))
            rt::raise(PyExc_SystemError, "a new sparse matrix array is not writable in place");
    }
    double *val() const { return (double *)d.data(); }
    template <class Index>
    Index *ind() const {
        return (Index *)x.data();
    }
    template <class Index>
    Index *ptr() const {
        return (Index *)p.data();
    }
};

// A stack or transpose of matrices (SciPy's constructor narrows its arrays) gets int32 indices
// while the shape and the stored count fit them, whatever the operands' widths; larger results
// are left to SciPy.
bool fits_int32(Py_ssize_t rows, Py_ssize_t cols, Py_ssize_t stored) {
    return std::max({rows, cols, stored}) <= INT32_MAX;
}

// Refuses a stored column of a block outside [0, cols), which a product would read past its
// variables: one pass that the compiler can vectorise, before the rows are copied.
template <class Index>
void check_columns(const CompressedArrays &b) {
    const Index *ind = b.ind<Index>();
    bool outside = false;
    for (Py_ssize_t q = 0; q < b.stored; q++) outside |= (uint64_t)ind[q] >= (uint64_t)b.minor;
    if (!outside) return;
    for (Py_ssize_t q = 0;; q++)
        if ((uint64_t)ind[q] >= (uint64_t)b.minor) raise_out_of_bounds((Py_ssize_t)ind[q], 1, b.minor);
}

// Row `row` of a block, its columns shifted by `offset`, written at out + at.
template <class Index>
void append_row(const CompressedArrays &b, Py_ssize_t row, int32_t offset, const WritableArrays &out,
                Py_ssize_t &at) {
    const Index *ptr = b.ptr<Index>(), *ind = b.ind<Index>();
    const double *val = b.val();
    Py_ssize_t first = (Py_ssize_t)ptr[row], n = (Py_ssize_t)ptr[row + 1] - first;
    int32_t *oind = out.ind<int32_t>() + at;
    double *oval = out.val() + at;
    for (Py_ssize_t t = 0; t < n; t++) {
        oind[t] = (int32_t)ind[first + t] + offset;
        oval[t] = val[first + t];
    }
    at += n;
}

// The one block's arrays copied whole, its indices and pointers narrowed to int32.
template <class Index>
void copy_block(const CompressedArrays &b, const WritableArrays &out) {
    const Index *ptr = b.ptr<Index>(), *ind = b.ind<Index>();
    int32_t *optr = out.ptr<int32_t>(), *oind = out.ind<int32_t>();
    for (Py_ssize_t q = 0; q < b.stored; q++) oind[q] = (int32_t)ind[q];
    for (Py_ssize_t i = 0; i <= b.major; i++) optr[i] = (int32_t)ptr[i];
    if (b.stored) memcpy(out.val(), b.val(), (size_t)b.stored * sizeof(double));
}

}  // namespace

bool scipys_own(const char *name) {
    Ref f = Ref::steal_or_null(PyObject_GetAttrString(sp().get(), name));
    if (!f) PyErr_Clear();
    return f && is_scipy_function(f.get(), name);
}

Ref csr_hstack(PyObject *blocks) {
    if (!scipys_own("hstack")) return Ref();
    Ref sparse = sp();
    Ref list = Ref::borrow(blocks);
    if (!PyList_CheckExact(blocks) || PyList_GET_SIZE(blocks) == 0) return Ref();
    PyObject *csr_type = sparse.attr(RT_STR("csr_matrix")).get();
    std::vector<CompressedArrays> in((size_t)PyList_GET_SIZE(blocks));
    Py_ssize_t rows = 0, cols = 0, stored = 0;
    for (size_t b = 0; b < in.size(); b++) {
        // Owned: reading an attribute runs Python code, which could shrink the list.
        if ((Py_ssize_t)b >= PyList_GET_SIZE(blocks)) return Ref();
        Ref m = Ref::borrow(PyList_GET_ITEM(blocks, (Py_ssize_t)b));
        if ((PyObject *)Py_TYPE(m.get()) != csr_type || !in[b].read(m, false)) return Ref();
        if (b > 0 && in[b].major != rows) return Ref();  // SciPy reports the mismatch
        rows = in[b].major;
        cols += in[b].minor;
        stored += in[b].stored;
        if (!fits_int32(rows, cols, stored)) return Ref();
    }
    if ((Py_ssize_t)in.size() != PyList_GET_SIZE(blocks)) return Ref();
    CsrResult result(rows, stored, false);
    // The allocations may have run Python code: every array is exported and checked again.
    Py_ssize_t total = 0;
    for (CompressedArrays &b : in) {
        if (!b.open() || b.x.shape(0) != b.stored) return Ref();
        total += b.stored;
    }
    if (total != stored) return Ref();
    {
        for (const CompressedArrays &b : in) {
            if (b.wide) check_columns<int64_t>(b);
            else check_columns<int32_t>(b);
        }
        WritableArrays out(result);
        if (in.size() == 1) {
            const CompressedArrays &b = in[0];
            if (b.wide) copy_block<int64_t>(b, out);
            else copy_block<int32_t>(b, out);
        } else {
            int32_t *optr = out.ptr<int32_t>();
            optr[0] = 0;
            Py_ssize_t at = 0;
            for (Py_ssize_t i = 0; i < rows; i++) {
                int32_t offset = 0;
                for (const CompressedArrays &b : in) {
                    if (b.wide) append_row<int64_t>(b, i, offset, out, at);
                    else append_row<int32_t>(b, i, offset, out, at);
                    offset += (int32_t)b.minor;
                }
                optr[i + 1] = (int32_t)at;
            }
        }
    }
    for (CompressedArrays &b : in) b.close();
    return result.matrix(rows, cols, Made::FromArrays);
}

namespace {

// The transpose of the compressed arrays `in` (major lines of minor entries) into `out`
// (minor rows of major columns): a stable counting sort of the entries by minor index, so
// each row holds its entries in the order of their major lines, ascending. The destinations
// are found first, in one pass over the indices, then the columns and the values are
// scattered each in a pass of its own (fewer streams of scattered writes at a time). An index
// out of range is refused (SciPy's conversion would write past its arrays). The counts and
// destinations are int32 (the result's shape and stored count fit); `Out` is the result's type.
template <class Index, class Out>
void transpose_entries(const CompressedArrays &in, const WritableArrays &out) {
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
    SparseClass cls = exact_sparse_class(A, RT_STR("csc_matrix"), RT_STR("csc_array"));
    if (cls == SparseClass::Other) return Ref();
    bool array = cls == SparseClass::Array;
    CompressedArrays in;
    if (!in.read(Ref::borrow(A), true) || !fits_int32(in.minor, in.major, in.stored)) return Ref();
    // SciPy's conversion keeps the operand's index type up to its constructor (see csr_of_arrays).
    CsrResult result(in.minor, in.stored, array && in.wide);
    // The allocations may have run Python code: the arrays are exported and checked again.
    if (!in.open() || in.x.shape(0) != in.stored || (result.wide && !in.wide)) return Ref();
    {
        WritableArrays out(result);
        if (result.wide) transpose_entries<int64_t, int64_t>(in, out);
        else if (in.wide) transpose_entries<int64_t, int32_t>(in, out);
        else transpose_entries<int32_t, int32_t>(in, out);
    }
    in.close();
    return result.matrix(in.minor, in.major, Made::Converted);
}

// ---------------------------------------------------------------- stacks of repeated rows

namespace {

// to[p] = from[p] for p < n, and whether every value copied lies in [0, limit]: all_within's
// test made in the copying pass.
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

bool is_csr_matrix(PyObject *A) {
    return exact_sparse_class(A, RT_STR("csr_matrix"), RT_STR("csr_array")) == SparseClass::Matrix;
}

// 1.0 * v as SciPy's kron computes it (a signalling NaN comes out quiet): the factor is read
// where the compiler cannot see its value, so the product is never folded into v.
double unit_factor() {
    static volatile double one = 1.0;
    return one;
}

// The row kron(ones((rows, 1)), B) repeats, from B's copy (`width` columns, its stored values
// and columns): false when the stack would not keep it as it is (its columns do not strictly
// increase).
bool repeated_row(Py_ssize_t width, const std::vector<double> &values, const std::vector<int32_t> &columns,
                  std::vector<double> &row_values, std::vector<int32_t> &row_columns) {
    size_t stored = values.size();
    double one = unit_factor();
    if (stored == 0) return true;
    if (2 * (Py_ssize_t)stored >= width) {
        std::vector<double> dense((size_t)width, 0.0);
        for (size_t q = 0; q < stored; q++) dense[(size_t)columns[q]] += values[q];
        for (Py_ssize_t j = 0; j < width; j++) {
            row_values.push_back(one * dense[(size_t)j]);
            row_columns.push_back((int32_t)j);
        }
        return true;
    }
    for (size_t q = 0; q < stored; q++) {
        if (q > 0 && columns[q] <= columns[q - 1]) return false;
        row_values.push_back(one * values[q]);
        row_columns.push_back(columns[q]);
    }
    return true;
}

template <class T>
Ref array_copy(const std::vector<T> &values) {
    Ref a = rt::empty_of<T>((Py_ssize_t)values.size());
    std::copy(values.begin(), values.end(), rt::cells_of<T>(a.get()));
    return a;
}

// SciPy's own kron(numpy.ones((rows, 1)), B), which also reports what it refuses.
Ref scipy_kron(const Ref &rows, const Ref &B) {
    Ref column = np().attr(RT_STR("ones"))(rt::tuple({rows.get(), rt::from(1L).get()}));
    return sp().attr(RT_STR("kron"))(column, B);
}

}  // namespace

RepeatedStack::RepeatedStack(const Ref &rows) : rows_(rows), n_rows_(-1) {
    if (PyLong_CheckExact(rows.get())) {
        n_rows_ = PyLong_AsSsize_t(rows.get());
        if (n_rows_ == -1 && PyErr_Occurred()) PyErr_Clear();
    }
}

void RepeatedStack::add(const Ref &A) {
    Block b;
    b.matrix = A;
    blocks_.push_back(std::move(b));
}

void RepeatedStack::add_repeated(const Ref &B) {
    Block b;
    CompressedArrays in;
    if (scipys_own("kron") && is_csr_matrix(B.get()) && sparse_dims(B).size() == 2 && in.read(B, false) && !in.wide &&
        in.major == 1 && in.open()) {
        Py_ssize_t stored = in.x.shape(0);
        b.columns.resize((size_t)stored);
        if (copy_within(in.ind<int32_t>(), b.columns.data(), stored, last_index(in.minor))) {
            b.repeated = true;
            b.width = in.minor;
            b.values.assign(in.val(), in.val() + stored);
        } else {
            b.columns.clear();
        }
        in.close();
    }
    if (!b.repeated) {
        if (issparse(B.get())) check_sparse_structure(B.get());  // SciPy's kron trusts B's arrays
        b.matrix = scipy_kron(rows_, B);
    }
    blocks_.push_back(std::move(b));
}

Ref RepeatedStack::scipy_blocks() const {
    Ref list = Ref::steal(PyList_New(0));
    for (const Block &b : blocks_) {
        Ref block = b.matrix;
        if (b.repeated) {
            Ref B = new_csr(false, array_copy(b.values), array_copy(b.columns),
                            rt::array_of<int32_t>({0, (int32_t)b.values.size()}), 1, b.width);
            block = scipy_kron(rows_, B);
        }
        rt::check(PyList_Append(list.get(), block.get()));
    }
    return list;
}

Ref RepeatedStack::build() {
    size_t n = blocks_.size();
    std::vector<CompressedArrays> plain(n);
    std::vector<std::vector<double>> row_values(n);
    std::vector<std::vector<int32_t>> row_columns(n);
    std::vector<Py_ssize_t> widths(n);
    Py_ssize_t cols = 0, stored = 0;
    // Blocks that are all CSR take SciPy's own stacking of CSR matrices (csr_hstack's).
    bool any_repeated = std::any_of(blocks_.begin(), blocks_.end(), [](const Block &b) { return b.repeated; });
    // Rows within int32 also keep rows * entries of a repeated row within Py_ssize_t.
    if (n_rows_ < 0 || n_rows_ > INT32_MAX || !any_repeated) return Ref();
    for (size_t k = 0; k < n; k++) {
        Block &b = blocks_[k];
        if (b.repeated) {
            if (!repeated_row(b.width, b.values, b.columns, row_values[k], row_columns[k])) return Ref();
            widths[k] = b.width;
            stored += n_rows_ * (Py_ssize_t)row_values[k].size();
        } else {
            CompressedArrays &in = plain[k];
            if (!is_csr_matrix(b.matrix.get()) || sparse_dims(b.matrix).size() != 2 || !in.read(b.matrix, false) ||
                in.wide || in.major != n_rows_)
                return Ref();
            widths[k] = in.minor;
            stored += in.stored;
        }
        cols += widths[k];
        if (!fits_int32(n_rows_, cols, stored)) return Ref();
    }
    // SciPy makes a stack without entries as an empty matrix of another layout.
    if (stored == 0) return Ref();
    CsrResult result(n_rows_, stored, false);
    // The allocations may have run Python code: every array is exported and checked again.
    Py_ssize_t total = 0;
    for (size_t k = 0; k < n; k++) {
        if (blocks_[k].repeated) {
            total += n_rows_ * (Py_ssize_t)row_values[k].size();
        } else {
            if (!plain[k].open() || plain[k].x.shape(0) != plain[k].stored) return Ref();
            total += plain[k].stored;
        }
    }
    if (total != stored) return Ref();
    bool kept = true;
    {
        WritableArrays out(result);
        int32_t *optr = out.ptr<int32_t>(), *oind = out.ind<int32_t>();
        double *oval = out.val();
        optr[0] = 0;
        Py_ssize_t at = 0;
        for (Py_ssize_t i = 0; i < n_rows_ && kept; i++) {
            int32_t offset = 0;
            for (size_t k = 0; k < n; k++) {
                if (blocks_[k].repeated) {
                    const std::vector<int32_t> &c = row_columns[k];
                    for (size_t t = 0; t < c.size(); t++, at++) {
                        oind[at] = c[t] + offset;
                        oval[at] = row_values[k][t];
                    }
                } else {
                    // Columns in range and strictly increasing: a row SciPy keeps as it is.
                    const CompressedArrays &in = plain[k];
                    const int32_t *ptr = in.ptr<int32_t>(), *ind = in.ind<int32_t>();
                    const double *val = in.val();
                    int32_t last = -1;
                    for (Py_ssize_t q = ptr[i]; q < ptr[i + 1]; q++, at++) {
                        int32_t c = ind[q];
                        kept &= c > last && c < (int32_t)in.minor;
                        last = c;
                        oind[at] = c + offset;
                        oval[at] = val[q];
                    }
                }
                offset += (int32_t)widths[k];
            }
            optr[i + 1] = (int32_t)at;
        }
    }
    for (size_t k = 0; k < n; k++)
        if (!blocks_[k].repeated) plain[k].close();
    if (!kept) return Ref();
    return new_canonical_csr(result.data, result.indices, result.indptr, n_rows_, cols);
}

// The native stack of a sample that takes every road (a block as it is with an empty row and an
// explicit zero; a dense repeated row with a duplicate, unsorted columns and a -0.0 alone in its
// column; a sparse one with -0.0 and a NaN; one storing nothing), against SciPy's.
bool RepeatedStack::matches_scipy() {
    Ref three = rt::from(3L);
    Ref plain = new_csr(false, rt::array_of<double>({1.5, 0.0, -2.0}), rt::array_of<int32_t>({0, 1, 1}),
                        rt::array_of<int32_t>({0, 2, 2, 3}), 3, 2);
    Ref dense = new_csr(false, rt::array_of<double>({-0.0, 2.5, 0.5, 1.0}), rt::array_of<int32_t>({2, 0, 1, 0}),
                        rt::array_of<int32_t>({0, 4}), 1, 3);
    Ref sparse_row = new_csr(false, rt::array_of<double>({-0.0, std::numeric_limits<double>::quiet_NaN()}),
                             rt::array_of<int32_t>({1, 3}), rt::array_of<int32_t>({0, 2}), 1, 5);
    Ref nothing = new_csr(false, rt::array_of<double>({}), rt::array_of<int32_t>({}), rt::array_of<int32_t>({0, 0}), 1, 2);
    RepeatedStack stack(three);
    stack.add(plain);
    Ref blocks = Ref::steal(PyList_New(0));
    rt::check(PyList_Append(blocks.get(), plain.get()));
    for (const Ref &B : {dense, sparse_row, nothing}) {
        stack.add_repeated(B);
        rt::check(PyList_Append(blocks.get(), scipy_kron(three, B).get()));
    }
    Ref built = stack.build();
    Ref expected = sp().attr(RT_STR("hstack")).call_kw(RT_KWNAMES("format"), blocks, RT_STR("csr"));
    return built && same_sparse(built.get(), expected.get());
}

Ref RepeatedStack::native() {
    static CheckedOnce matches;
    if (!scipys_own("hstack") || !matches.passes(matches_scipy)) return Ref();
    return build();
}

// ---------------------------------------------------------------- checked CSR copy

Ref csr_copy(PyObject *A) {
    SparseClass cls = exact_sparse_class(A, RT_STR("csr_matrix"), RT_STR("csr_array"));
    if (cls == SparseClass::Other) return Ref();
    bool array = cls == SparseClass::Array;
    Ref m = Ref::borrow(A);
    CompressedArrays in;
    if (sparse_dims(m).size() != 2 || !in.read(m, false)) return Ref();
    int index_type = in.wide ? NPY_INT64 : NPY_INT32;
    Ref data = rt::empty_array(in.stored, NPY_DOUBLE), indices = rt::empty_array(in.stored, index_type),
        indptr = rt::empty_array(in.major + 1, index_type);
    // The allocations may have run Python code: the arrays are exported and checked again.
    if (!in.open() || in.x.shape(0) != in.stored) return Ref();
    {
        rt::BufferView dv(data.get(), kArrayFlags | PyBUF_WRITABLE), xv(indices.get(), kArrayFlags | PyBUF_WRITABLE),
            pv(indptr.get(), kArrayFlags | PyBUF_WRITABLE);
        bool within = in.wide ? copy_within(in.ind<int64_t>(), (int64_t *)xv.data(), in.stored, (int64_t)in.minor - 1)
                              : copy_within(in.ind<int32_t>(), (int32_t *)xv.data(), in.stored, last_index(in.minor));
        if (!within) return Ref();  // SciPy's road, whose check names the entry
        if (in.stored) memcpy(dv.data(), in.val(), (size_t)in.stored * sizeof(double));
        memcpy(pv.data(), in.p.data(), (size_t)((in.major + 1) * in.p.itemsize()));
    }
    in.close();
    // The copy's arrays have the operand's index type; SciPy's constructors pick the result's.
    return csr_of_arrays(data, indices, indptr, in.major, in.minor, array && in.wide, Made::Converted);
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
    Ref sparse = sp(), numpy = np();
    Ref three = rt::from(3L);
    Ref expected = sparse.attr(RT_STR("csr_matrix"))
                       .call_kw(RT_KWNAMES("dtype", "copy"), sparse.attr(RT_STR("eye"))(three),
                                numpy.attr(RT_STR("float64")), Py_True);
    return same_sparse(native_identity(3).get(), expected.get());
}

}  // namespace

Ref identity_csr(Py_ssize_t n, double value) {
    static CheckedOnce matches;
    if (n < 1 || n >= INT32_MAX || !matches.passes(identity_matches_scipy)) return Ref();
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
    Ref data = rt::empty_array(in.stored, NPY_DOUBLE), indices = rt::empty_array(in.stored, NPY_INT32),
        indptr = rt::empty_array(in.major + 1, NPY_INT32);
    // The allocations may have run Python code: the arrays are exported and checked again.
    if (!in.open() || in.x.shape(0) != in.stored || in.wide) return Ref();
    if (!copy_within(in.ind<int32_t>(), rt::cells_of<int32_t>(indices.get()), in.stored, last_index(in.minor)))
        return Ref();
    double *val = rt::cells_of<double>(data.get());
    if (in.stored) {
        if (factor)
            for (Py_ssize_t q = 0; q < in.stored; q++) val[q] = in.val()[q] * *factor;
        else
            memcpy(val, in.val(), (size_t)in.stored * sizeof(double));
    }
    memcpy(rt::array_data(indptr.get()), in.p.data(), (size_t)(in.major + 1) * sizeof(int32_t));
    in.close();
    return new_csr(false, data, indices, indptr, in.major, in.minor);
}

// The copy of a sample that carries a flag SciPy sets, against SciPy's own copy of it.
bool copy_matches_scipy() {
    Ref sample = native_identity(3);
    set_sorted_indices(sample.get());
    Ref built = copy_int32_csr(sample.get(), nullptr);
    return built && same_sparse(built.get(), sample.call_method(RT_STR("copy")).get());
}

}  // namespace

Ref csr_same_copy(PyObject *A, const double *factor) {
    static CheckedOnce matches;
    if (!matches.passes(copy_matches_scipy)) return Ref();
    return copy_int32_csr(A, factor);
}

// ---------------------------------------------------------------- copy of a quadratic part

namespace {

// A COO part as the native copy and concatenation read it: its arrays, held (read again once
// the result's arrays are made), and its shape.
struct CooBlock {
    Ref data, row, col;
    Py_ssize_t rows = 0, cols = 0, stored = 0;
};

bool read_coo_block(PyObject *Q, CooBlock &b) {
    Ref shape = scipy_shape(Q);
    std::vector<Py_ssize_t> dims;
    if (exact_sparse_class(Q, RT_STR("coo_matrix"), RT_STR("coo_array")) != SparseClass::Matrix || !shape ||
        !rt::shape_dims(shape.get(), dims) || dims.size() != 2 || !scipy_coo_indices(Q, b.row, b.col))
        return false;
    b.data = Ref::steal_or_null(PyObject_GenericGetAttr(Q, RT_STR("data")));
    if (!b.data) {
        PyErr_Clear();
        return false;
    }
    for (const Ref *a : {&b.data, &b.row, &b.col})
        if (!rt::is_exact_ndarray(a->get()) || rt::array_ndim(a->get()) != 1) return false;
    b.rows = dims[0];
    b.cols = dims[1];
    b.stored = rt::array_size(b.data.get());
    return true;
}

// to[p] = from[p] + offset for p < n, and whether every from[p] lies below `limit`. Unsigned
// throughout: a negative coordinate counts as one past the end, and a shifted one out of range
// wraps (the result is then dropped) instead of overflowing. Compiled for the baseline and,
// on x86-64, for AVX2 as well, taken where the processor has it (the loop is bound by its
// vector width); each a function of its own, so that its loop is vectorised.
#define QVR_SHIFT_WITHIN_BODY                                  \
    uint32_t outside = 0;                                      \
    for (Py_ssize_t p = 0; p < n; p++) {                       \
        uint32_t v = from[p];                                  \
        outside |= (uint32_t)(v >= limit);                     \
        to[p] = v + offset;                                    \
    }                                                          \
    return outside == 0;

[[gnu::noinline]] bool shift_within_baseline(const uint32_t *__restrict from, uint32_t *__restrict to, Py_ssize_t n,
                                             uint32_t limit, uint32_t offset) {
    QVR_SHIFT_WITHIN_BODY
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::noinline, gnu::target("avx2")]] bool shift_within_avx2(const uint32_t *__restrict from, uint32_t *__restrict to,
                                                              Py_ssize_t n, uint32_t limit, uint32_t offset) {
    QVR_SHIFT_WITHIN_BODY
}
#endif
#undef QVR_SHIFT_WITHIN_BODY

bool shift_within(const uint32_t *from, uint32_t *to, Py_ssize_t n, uint32_t limit, uint32_t offset) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return shift_within_avx2(from, to, n, limit, offset);
#endif
    return shift_within_baseline(from, to, n, limit, offset);
}

// One block's entries written at `at`, its coordinates shifted; false (the rest unwritten)
// when an array is not what was read or a coordinate lies outside the block.
bool copy_coo_block(const CooBlock &b, Py_ssize_t at, uint32_t row_offset, uint32_t col_offset, double *data,
                    int32_t *row, int32_t *col) {
    ArrayView d, r, c;
    if (!d.try_acquire(b.data.get()) || !r.try_acquire(b.row.get()) || !c.try_acquire(b.col.get())) return false;
    for (const ArrayView *v : {&d, &r, &c})
        if (v->shape(0) != b.stored || v->stride(0) != v->itemsize() || (uintptr_t)v->data() % v->itemsize() != 0)
            return false;
    if (!d.holds<double>() || !r.holds<int32_t>() || !c.holds<int32_t>()) return false;
    auto limit = [](Py_ssize_t dim) { return (uint32_t)last_index(dim) + 1; };
    bool within = shift_within((const uint32_t *)r.data(), (uint32_t *)(row + at), b.stored, limit(b.rows), row_offset);
    within &= shift_within((const uint32_t *)c.data(), (uint32_t *)(col + at), b.stored, limit(b.cols), col_offset);
    if (b.stored) memcpy(data + at, d.data(), (size_t)b.stored * sizeof(double));
    return within;
}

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
    Ref sparse = sp();
    for (bool canonical : {true, false}) {
        Ref sample = new_coo(false, rt::array_of<double>({1.5, 0.0}), rt::array_of<int32_t>({0, 0}),
                             rt::array_of<int32_t>({0, 0}), 2, 2);
        sample.setattr(RT_STR("has_canonical_format"), canonical ? Py_True : Py_False);
        auto same = [&](Made made, bool carry, const Ref &expected) {
            Ref built = copy_int32_coo(sample.get(), made, carry);
            return built && same_sparse(built.get(), expected.get());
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
    if (!coo_copies.check.passes(coo_copies_match_scipy)) return Ref();
    return constructor ? copy_int32_coo(Q, Made::Converted, coo_copies.constructor_carries_flag)
                       : copy_int32_coo(Q, Made::FromArrays, false);
}

// ---------------------------------------------------------------- block diagonal of quadratic parts

namespace {

Ref native_block_diag(PyObject *Qs) {
    if (!PyList_CheckExact(Qs)) return Ref();
    std::vector<CooBlock> blocks((size_t)PyList_GET_SIZE(Qs));
    Py_ssize_t rows = 0, cols = 0, stored = 0;
    for (size_t k = 0; k < blocks.size(); k++) {
        // Owned: reading an attribute may run Python code, which could shrink the list.
        if ((Py_ssize_t)k >= PyList_GET_SIZE(Qs)) return Ref();
        Ref Q = Ref::borrow(PyList_GET_ITEM(Qs, (Py_ssize_t)k));
        if (!read_coo_block(Q.get(), blocks[k])) return Ref();
        rows += blocks[k].rows;
        cols += blocks[k].cols;
        stored += blocks[k].stored;
        if (!fits_int32(rows, cols, stored)) return Ref();
    }
    if ((Py_ssize_t)blocks.size() != PyList_GET_SIZE(Qs)) return Ref();
    Ref data = rt::empty_array(stored, NPY_DOUBLE), row = rt::empty_array(stored, NPY_INT32),
        col = rt::empty_array(stored, NPY_INT32);
    // Read after the allocations, which may have run Python code: no Python code runs from here.
    double *d = rt::cells_of<double>(data.get());
    int32_t *r = rt::cells_of<int32_t>(row.get()), *c = rt::cells_of<int32_t>(col.get());
    Py_ssize_t at = 0;
    uint32_t row_offset = 0, col_offset = 0;  // within int32: the totals are
    for (const CooBlock &b : blocks) {
        if (!copy_coo_block(b, at, row_offset, col_offset, d, r, c)) return Ref();
        at += b.stored;
        row_offset += (uint32_t)b.rows;
        col_offset += (uint32_t)b.cols;
    }
    return native_coo(data, row, col, rows, cols);
}

// A sample with every kind of entry (a duplicate, unsorted coordinates, -0.0, a NaN), a block
// storing nothing and one of another shape, against SciPy's block_diag and the part
// _add_quadpart makes of it.
bool block_diag_matches_scipy() {
    double nan = std::numeric_limits<double>::quiet_NaN();
    Ref blocks = Ref::steal(PyList_New(0));
    for (Ref Q : {new_coo(false, rt::array_of<double>({2.5, -0.0, nan, 1.0}), rt::array_of<int32_t>({1, 0, 1, 1}),
                          rt::array_of<int32_t>({2, 1, 0, 2}), 2, 3),
                  new_coo(false, rt::array_of<double>({}), rt::array_of<int32_t>({}), rt::array_of<int32_t>({}), 1, 2),
                  new_coo(false, rt::array_of<double>({4.0}), rt::array_of<int32_t>({0}), rt::array_of<int32_t>({1}), 2, 2)})
        rt::check(PyList_Append(blocks.get(), Q.get()));
    Ref built = native_block_diag(blocks.get());
    Ref sparse = sp();
    Ref joined = sparse.attr(RT_STR("block_diag")).call_kw(RT_KWNAMES("format"), blocks, RT_STR("coo"));
    Ref stored = sparse.attr(RT_STR("coo_matrix"))
                     .call_kw(RT_KWNAMES("dtype", "copy"), joined, np().attr(RT_STR("float64")), Py_False);
    return built && same_sparse(built.get(), joined.get()) && same_sparse(built.get(), stored.get());
}

}  // namespace

Ref coo_block_diag(PyObject *Qs) {
    static CheckedOnce matches;
    if (!scipys_own("block_diag") || !matches.passes(block_diag_matches_scipy)) return Ref();
    return native_block_diag(Qs);
}

}  // namespace tk
