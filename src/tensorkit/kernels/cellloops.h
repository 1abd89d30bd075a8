// cellloops.h - element loops and array views for the expression classes: the loop that
// fills new object arrays (over rt::NdIter's typed cells, whose element types it checks),
// typed two-dimensional views of a new object array and of an operand, and the shape helpers
// (tuples, sizes, broadcasting) the kernels share.
#pragma once
#include "tensorkit/kernels/csrparts.h"
#include "tensorkit/kernels/exprfields.h"
#include "runtime/gcpause.h"

#include <vector>

namespace tk {

// Stores make() (a new reference) into every cell of the object array `arr`, with the
// collector paused. Used for the all-zero full forms.
template <class Make>
void fill_cells(PyObject *arr, Make &&make) {
    rt::NdIter it({{arr, NPY_ITER_WRITEONLY}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK);
    rt::GcPause pause;
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> out) {
        for (Py_ssize_t i = 0; i < n; i++) out.set(i, make().release());
    });
}

// numpy.empty(shape, dtype="O")
rt::Ref new_object_array(PyObject *shape);

// Aliasing of element objects between two object arrays (any layout), for the in-place
// kernels whose operand may hold the target's own elements.
// same_objects: equal shapes and the same object at every position (e += e).
bool same_objects(PyObject *a, PyObject *b);
// share_objects: some object held by `a` is also held, anywhere, by `b`.
bool share_objects(PyObject *a, PyObject *b);
// A new object array of arr's shape holding element.copy() of each element, each checked to
// be of `type` first: the operand an in-place kernel reads when it shares the target's
// elements at other positions.
rt::Ref copy_elements(PyObject *arr, PyTypeObject *type);

// Every element of the object array `arr` is of `type` (subclasses included), else TypeError
// "Cannot convert <type> to <type>": the check an in-place kernel makes before it changes any
// element, so a foreign element leaves the expression as it was. `flags` are the iterator's
// global flags besides refs_ok and external_loop: without zerosize_ok an array without
// elements is refused with NumPy's ValueError, as the caller's own loop would refuse it.
void expect_elements(PyObject *arr, PyTypeObject *type, npy_uint32 flags = NPY_ITER_ZEROSIZE_OK);

// A new, C-contiguous two-dimensional object array of (rows, cols), written cell by cell.
class ObjectMatrix {
public:
    ObjectMatrix(Py_ssize_t rows, Py_ssize_t cols);
    void store(Py_ssize_t i, Py_ssize_t j, PyObject *new_ref) { rt::cell_store(cell(i, j), new_ref); }
    rt::Ref array() const { return arr_; }

private:
    char *cell(Py_ssize_t i, Py_ssize_t j) const { return base_ + i * s0_ + j * s1_; }
    rt::Ref arr_;
    rt::BufferView buf_;
    char *base_ = nullptr;
    Py_ssize_t s0_ = 0, s1_ = 0;
};

// A read-only typed view of a two-dimensional array: object cells or float64 values.
class Matrix2D {
public:
    explicit Matrix2D(PyObject *array);  // the array must be two-dimensional
    Py_ssize_t rows() const { return buf_.shape(0); }
    Py_ssize_t cols() const { return buf_.shape(1); }
    bool holds_objects() const { return buf_.holds<PyObject *>(); }
    bool holds_doubles() const { return buf_.holds<double>(); }
    PyObject *object(Py_ssize_t i, Py_ssize_t j) const { return rt::cell_load(cell(i, j)); }
    const char *cell(Py_ssize_t i, Py_ssize_t j) const { return buf_.data() + i * buf_.stride(0) + j * buf_.stride(1); }
    Py_ssize_t stride(int axis) const { return buf_.stride(axis); }

private:
    rt::BufferView buf_;
};

// A read-only typed view of a one-dimensional object array (the variables of a compact
// part); ValueError unless the array is one. at(k) checks k against the length as NumPy's
// indexing does for k >= 0 (IndexError), and refuses negative k.
class ObjectVector {
public:
    ObjectVector(PyObject *array, const char *what);
    Py_ssize_t size() const { return buf_.shape(0); }
    PyObject *at(Py_ssize_t k) const;  // borrowed
private:
    rt::BufferView buf_;
};

// Whether `sub`, taken from the array `arr` by indexing, is a view of arr's memory (basic
// indexing) rather than a new array (any advanced component): NumPy points a view's base
// at the array that owns the memory.
bool is_view_of(PyObject *sub, PyObject *arr);

// ---- shapes

// numpy.concatenate(arrays), joined natively when every array is an exact ndarray.
rt::Ref concatenated(const rt::Ref &arrays);

using Shape = std::vector<Py_ssize_t>;
Shape shape_of(PyObject *shape);         // a sequence of ints
rt::Ref shape_tuple(const Shape &shape);  // the Python tuple
Py_ssize_t shape_size(const Shape &shape);  // product of the lengths (OverflowError past Py_ssize_t)
// The module's `_broadcast_shapes(a, b)` (its error passes through).
rt::Ref broadcast_shapes(PyObject *a, PyObject *b);
// `_broadcast_shapes(shape)`: a shape argument as the constructors take it, as a tuple.
rt::Ref normalised_shape(PyObject *shape);
// The module's `_matmul_shape(left, right, do_raise=True)`.
rt::Ref matmul_shape(PyObject *left, PyObject *right);
// Whether a shape has a dimension of length 0.
bool has_zero(PyObject *shape);
// A product with nothing to multiply: `left[-1] == 0 or right[0] == 0 or 0 in result` over the
// operands' shapes and the product's.
bool empty_product(const rt::Ref &left, const rt::Ref &right, PyObject *result);

}  // namespace tk
