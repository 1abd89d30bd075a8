// cellloops.h - typed element loops over NumPy arrays for the expression classes: chunk
// views checked for their element type before any cell is read, loops that fill new object
// arrays, a typed two-dimensional view of a new object array, and the shape helpers
// (tuples, sizes, broadcasting) the kernels share. The iteration itself is rt::NdIter's;
// every loop body here is a small function of one chunk, so the engine under it can change.
#pragma once
#include "csrparts.h"
#include "exprfields.h"
#include "runtime/gcpause.h"

#include <vector>

namespace tk {

// ---- typed chunks: the element type is checked before a cell is touched

// A chunk of object references (ValueError for any other element type).
struct ObjectCells {
    char *data;
    Py_ssize_t stride;
    PyObject *load(Py_ssize_t i) const { return rt::cell_load(data + i * stride); }
    void store(Py_ssize_t i, PyObject *new_ref) const { rt::cell_store(data + i * stride, new_ref); }
};
ObjectCells object_cells(const rt::ChunkView &v);

// A chunk of float64 values (ValueError for any other element type).
struct DoubleCells {
    const char *data;
    Py_ssize_t stride;
    double at(Py_ssize_t i) const {
        double d;
        memcpy(&d, data + i * stride, sizeof d);
        return d;
    }
};
DoubleCells double_cells(const rt::ChunkView &v);

// ---- loops

// nditer keyword arguments with order="C": cells come in row-major order of the shape.
rt::Ref kwargs_row_major(rt::Ref kwargs);

// Stores make() (a new reference) into every cell of the object array `arr`, in row-major
// order, with the collector paused. Used for the all-zero full forms.
template <class Make>
void fill_cells(PyObject *arr, Make &&make) {
    rt::Ref ops = rt::Ref::steal(PyList_New(0));
    rt::check(PyList_Append(ops.get(), arr));
    rt::GcPause pause;
    rt::NdIter it(ops.get(), rt::nditer_kwargs({"refs_ok", "external_loop", "zerosize_ok"}, {{"writeonly"}}).get(),
                  {true});
    it.for_each([&](Py_ssize_t n, rt::ChunkView *v) {
        ObjectCells out = object_cells(v[0]);
        for (Py_ssize_t i = 0; i < n; i++) out.store(i, make().release());
    });
}

// numpy.empty(shape, dtype="O")
rt::Ref new_object_array(PyObject *shape);

// A new, C-contiguous two-dimensional object array of (rows, cols), written cell by cell.
class ObjectMatrix {
public:
    ObjectMatrix(Py_ssize_t rows, Py_ssize_t cols);
    void store(Py_ssize_t i, Py_ssize_t j, PyObject *new_ref) { rt::cell_store(cell(i, j), new_ref); }
    rt::Ref array() const { return arr_; }

private:
    char *cell(Py_ssize_t i, Py_ssize_t j) const { return base_ + i * s0_ + j * s1_; }
    rt::Ref arr_;
    HeldBuffer buf_;
    char *base_ = nullptr;
    Py_ssize_t s0_ = 0, s1_ = 0;
};

// A read-only typed view of a two-dimensional array: object cells or float64 values.
class Matrix2D {
public:
    explicit Matrix2D(PyObject *array);  // the array must be two-dimensional
    Py_ssize_t rows() const { return buf_.get().shape[0]; }
    Py_ssize_t cols() const { return buf_.get().shape[1]; }
    bool holds_objects() const { return buf_.format() == 'O' && buf_.get().itemsize == (Py_ssize_t)sizeof(PyObject *); }
    bool holds_doubles() const { return buf_.format() == 'd' && buf_.get().itemsize == 8; }
    PyObject *object(Py_ssize_t i, Py_ssize_t j) const { return rt::cell_load(cell(i, j)); }
    const char *cell(Py_ssize_t i, Py_ssize_t j) const {
        return (const char *)buf_.get().buf + i * buf_.get().strides[0] + j * buf_.get().strides[1];
    }
    Py_ssize_t stride(int axis) const { return buf_.get().strides[axis]; }

private:
    HeldBuffer buf_;
};

// ---- shapes

using Shape = std::vector<Py_ssize_t>;
Shape shape_of(PyObject *shape);         // a sequence of ints
rt::Ref shape_tuple(const Shape &shape);  // the Python tuple
Py_ssize_t shape_size(const Shape &shape);  // product of the lengths (OverflowError past Py_ssize_t)
// The module's `_broadcast_shapes(a, b)` (its error passes through).
rt::Ref broadcast_shapes(PyObject *a, PyObject *b);
// The module's `_matmul_shape(left, right, do_raise=True)`.
rt::Ref matmul_shape(PyObject *left, PyObject *right);

}  // namespace tk
