// csrparts.cpp - typed views of compressed sparse matrices and their structural checks.
#include "csrparts.h"

#include "runtime/errors.h"

#include <algorithm>

using rt::Ref;

namespace tk {

// The strided export every array of a matrix is read through.
constexpr int kArrayFlags = PyBUF_STRIDES | PyBUF_FORMAT;

// Only int32 and int64 index arrays are taken as they are. Any other dtype is converted to int64
// with "safe" casting, which NumPy refuses for floats and for uint64.
static bool is_signed_index(const rt::BufferView &b) { return b.holds<int32_t>() || b.holds<int64_t>(); }

// arr.astype(dtype, casting=casting)
static Ref astype(const Ref &arr, const char *dtype, const char *casting) {
    // The dtype is looked up by name as a numpy attribute, so "float64" becomes numpy.float64.
    Ref dt = Ref::borrow(rt::numpy()).attr(dtype);
    return arr.attr(RT_STR("astype")).call_kw(RT_KWNAMES("casting"), dt, rt::from(casting));
}

// A one-dimensional array of the matrix, exported; converted first when `ok` refuses it.
static void hold(Ref &arr, rt::BufferView &buf, bool (*ok)(const rt::BufferView &), const char *dtype,
                 const char *casting) {
    {
        // The probe lives in its own scope so that its export is released before `arr` may be
        // replaced by the converted array. Dimensionality is checked before any conversion.
        rt::BufferView probe(arr.get(), kArrayFlags);
        if (probe.ndim() != 1) rt::raise(PyExc_ValueError, "sparse matrix arrays must be one-dimensional");
        if (ok(probe)) {
            buf.acquire(arr.get(), kArrayFlags);
            return;
        }
    }
    // When NumPy refuses the cast, its own error propagates from here.
    arr = astype(arr, dtype, casting);
    buf.acquire(arr.get(), kArrayFlags);
    if (buf.ndim() != 1 || !ok(buf)) rt::raise(PyExc_SystemError, "sparse matrix array conversion failed");
}

static bool is_float64(const rt::BufferView &b) { return b.holds<double>(); }

// With by_columns (CSC), columns are the major axis. For example, a 3x5 CSC matrix has major_ 5
// and minor_ 3, so indptr must hold 6 entries.
CompressedView::CompressedView(PyObject *matrix, bool by_columns) {
    Ref m = Ref::borrow(matrix);
    Ref shape = m.attr(RT_STR("shape"));
    if (shape.len() != 2) rt::raise(PyExc_ValueError, "sparse matrix must have two dimensions");
    // The value -1 is a valid size, so an error is detected through PyErr_Occurred. Values beyond
    // Py_ssize_t raise OverflowError.
    Py_ssize_t rows = PyNumber_AsSsize_t(shape.at(0).get(), PyExc_OverflowError);
    if (rows == -1 && PyErr_Occurred()) rt::raise();
    Py_ssize_t cols = PyNumber_AsSsize_t(shape.at(1).get(), PyExc_OverflowError);
    if (cols == -1 && PyErr_Occurred()) rt::raise();
    if (rows < 0 || cols < 0) rt::raise(PyExc_ValueError, "sparse matrix has a negative dimension");
    major_ = by_columns ? cols : rows;
    minor_ = by_columns ? rows : cols;

    data_ = m.attr(RT_STR("data"));
    indices_ = m.attr(RT_STR("indices"));
    indptr_ = m.attr(RT_STR("indptr"));
    // Values are converted with "same_kind" casting, so int or float32 data become float64.
    // Indices convert only under "safe" casting.
    hold(data_, val_, is_float64, "float64", "same_kind");
    hold(indices_, idx_, is_signed_index, "int64", "safe");
    hold(indptr_, ptr_, is_signed_index, "int64", "safe");

    // Structure: the loops index with these values, so each one is checked here.
    if (ptr_.shape(0) != major_ + 1) rt::raise(PyExc_ValueError, "sparse matrix index pointer has the wrong length");
    // Pointers are bounded by the shorter of data and indices. Every position below the last
    // pointer is then valid in both arrays.
    Py_ssize_t stored = std::min(val_.shape(0), idx_.shape(0));
    // ptr[0] must be non-negative, the pointers must never decrease, and the last must not exceed
    // `stored`. Together these keep every range [ptr[i], ptr[i+1]) inside both arrays.
    Py_ssize_t prev = read_index(ptr_, 0);
    if (prev < 0) rt::raise(PyExc_ValueError, "sparse matrix index pointer is negative");
    for (Py_ssize_t i = 1; i <= major_; i++) {
        Py_ssize_t p = read_index(ptr_, i);
        if (p < prev) rt::raise(PyExc_ValueError, "sparse matrix index pointer decreases");
        prev = p;
    }
    if (prev > stored) rt::raise(PyExc_ValueError, "sparse matrix index pointer exceeds the stored entries");
    // nnz_ counts from ptr[0], not from zero. For example, indptr [2,4,7] gives 5.
    nnz_ = prev - read_index(ptr_, 0);
    for (Py_ssize_t p = read_index(ptr_, 0); p < prev; p++) {
        Py_ssize_t k = read_index(idx_, p);
        // The error reports axis 1 for CSR and axis 0 for CSC, the axis the minor indices run
        // along.
        if (k < 0 || k >= minor_)
            rt::raisef(PyExc_IndexError, "index %zd is out of bounds for axis %d with size %zd", k, by_columns ? 0 : 1,
                       minor_);
    }
}

// Only equal lengths are checked here; row and col values are not bounded against any shape.
CoordinateView::CoordinateView(PyObject *matrix) {
    Ref m = Ref::borrow(matrix);
    data_ = m.attr(RT_STR("data"));
    rows_ = m.attr(RT_STR("row"));
    cols_ = m.attr(RT_STR("col"));
    hold(data_, val_, is_float64, "float64", "same_kind");
    hold(rows_, row_, is_signed_index, "int64", "safe");
    hold(cols_, col_, is_signed_index, "int64", "safe");
    size_ = val_.get().shape[0];
    if (row_.get().shape[0] != size_ || col_.get().shape[0] != size_)
        rt::raise(PyExc_ValueError, "sparse matrix data, row and col arrays differ in length");
}

// The last pointer is bounded by the stored entries, so one comparison covers the entry count.
// Both dimensions are checked as well.
void CompressedView::require_int32() const {
    Py_ssize_t last = read_index(ptr_, major_);
    if (major_ > INT32_MAX || minor_ > INT32_MAX || last > INT32_MAX)
        rt::raise(PyExc_OverflowError, "sparse matrix too large for 32-bit indices");
}

}  // namespace tk
