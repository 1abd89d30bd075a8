// csrparts.cpp - typed views of compressed sparse matrices and their structural checks, and the
// array readers and writers the native stand-ins share.
#include "tensorkit/kernels/csrparts.h"

#include "runtime/errors.h"
#include "runtime/ndarray.h"
#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/scipyrecord.h"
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

std::vector<Py_ssize_t> sparse_dims(const Ref &m) {
    Ref shape = shape_attr(m.get());
    std::vector<Py_ssize_t> d((size_t)shape.len());
    for (size_t k = 0; k < d.size(); k++) {
        d[k] = PyNumber_AsSsize_t(shape.at((Py_ssize_t)k).get(), PyExc_OverflowError);
        if (d[k] == -1 && PyErr_Occurred()) rt::raise();
        if (d[k] < 0) rt::raise(PyExc_ValueError, "sparse matrix has a negative dimension");
    }
    return d;
}

void raise_out_of_bounds(Py_ssize_t k, int axis, Py_ssize_t size) {
    rt::raisef(PyExc_IndexError, "index %zd is out of bounds for axis %d with size %zd", k, axis, size);
}

void matrix_shape(const Ref &m, Py_ssize_t &rows, Py_ssize_t &cols) {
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

// The family a sparse matrix's `format` text names, read as Python reads it.
static SparseFamily format_family(PyObject *matrix) {
    if (PyObject *known = scipy_format(matrix)) return family_named(known);
    return family_named(Ref::borrow(matrix).attr(RT_STR("format")).get());
}

// The arrays held to the layout of `family`.
static void check_layout(const Ref &m, SparseFamily family) {
    if (family == SparseFamily::None) return;
    std::vector<Py_ssize_t> d = sparse_dims(m);
    if (family == SparseFamily::Coo) return check_coordinates(m, d);
    bool csr = family == SparseFamily::Csr, csc = family == SparseFamily::Csc;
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

void check_sparse_structure(PyObject *matrix) {
    Ref m = Ref::borrow(matrix);
    SparseFamily by_class = sparse_family(matrix);
    check_layout(m, by_class);
    SparseFamily by_text = format_family(matrix);
    if (by_text != by_class) check_layout(m, by_text);
}

bool taken_as_given(PyObject *A, SparseFamily family) {
    return sparse_family(A) == family || format_family(A) == family;
}

void check_part_for_scipy(PyObject *A) {
    if (issparse(A)) check_sparse_structure(A);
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
    if (!fits_int32(major_, minor_, read_index(ptr_, major_)))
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

// ---------------------------------------------------------------- shared by the stand-ins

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

bool CompressedArrays::read(const Ref &m, bool by_columns) {
    if (shadows_stand_in_methods(m.get())) return false;  // SciPy's road calls what the instance binds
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

bool CompressedArrays::open() {
    if (!export_plain(data, indices, indptr, d, x, p)) return false;
    wide = x.itemsize() == 8;
    Py_ssize_t n = x.shape(0);
    // SciPy's own kernels read such pointers past the arrays' ends: refused, never handed on.
    Py_ssize_t readable = std::min(n, d.shape(0));
    Py_ssize_t last = check_pointers(p, major, readable);
    return read_index(p, 0) == 0 && last == readable && d.shape(0) == n;
}

Ref CsrResult::matrix(Py_ssize_t rows, Py_ssize_t cols, Made made) const {
    return csr_of_arrays(data, indices, indptr, rows, cols, wide, made);
}

SparseClass exact_sparse_class(PyObject *A, PyObject *matrix_name, PyObject *array_name) {
    Ref sparse = sp();
    PyObject *type = (PyObject *)Py_TYPE(A);
    if (type == sparse.attr(array_name).get()) return SparseClass::Array;
    return type == sparse.attr(matrix_name).get() ? SparseClass::Matrix : SparseClass::Other;
}

Ref csr_of_arrays(const Ref &data, const Ref &indices, const Ref &indptr, Py_ssize_t rows, Py_ssize_t cols,
                  bool as_sparse_array, Made made) {
    if (!as_sparse_array) return new_csr(false, data, indices, indptr, rows, cols, made);
    Ref sparse = sp();
    Ref shape = rt::tuple({rt::from_ssize(rows).get(), rt::from_ssize(cols).get()});
    Ref arrays = rt::tuple({data.get(), indices.get(), indptr.get()});
    Ref array = sparse.attr(RT_STR("csr_array")).call_kw(RT_KWNAMES("shape"), arrays, shape);
    return sparse.attr(RT_STR("csr_matrix"))(array);
}

bool read_coo_block(PyObject *Q, CooBlock &b) {
    if (shadows_stand_in_methods(Q)) return false;  // SciPy's road calls what the instance binds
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

[[gnu::noinline]] static bool shift_within_baseline(const uint32_t *__restrict from, uint32_t *__restrict to, Py_ssize_t n,
                                             uint32_t limit, uint32_t offset) {
    QVR_SHIFT_WITHIN_BODY
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::noinline, gnu::target("avx2")]] static bool shift_within_avx2(const uint32_t *__restrict from, uint32_t *__restrict to,
                                                              Py_ssize_t n, uint32_t limit, uint32_t offset) {
    QVR_SHIFT_WITHIN_BODY
}
#endif
#undef QVR_SHIFT_WITHIN_BODY

static bool shift_within(const uint32_t *from, uint32_t *to, Py_ssize_t n, uint32_t limit, uint32_t offset) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return shift_within_avx2(from, to, n, limit, offset);
#endif
    return shift_within_baseline(from, to, n, limit, offset);
}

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

}  // namespace tk
