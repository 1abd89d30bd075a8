// cellloops.cpp - new object arrays, typed two-dimensional views and the shape helpers.
#include "cellloops.h"

using rt::Ref;

namespace tk {

Ref new_object_array(PyObject *shape) {
    Ref numpy = Ref::borrow(rt::numpy());
    return numpy.attr(RT_STR("empty")).call_kw(RT_KWNAMES("dtype"), shape, RT_STR("O"));
}

// Builds the array through numpy.empty and holds a writable strided buffer of it; the layout check
// lets store() rely on two strides alone, so an unexpected result raises SystemError instead of
// being written out of place.
ObjectMatrix::ObjectMatrix(Py_ssize_t rows, Py_ssize_t cols) {
    Ref shape = Ref::steal(Py_BuildValue("(nn)", rows, cols));
    arr_ = new_object_array(shape.get());
    buf_.acquire(arr_.get(), PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
    if (buf_.ndim() != 2 || !buf_.holds<PyObject *>())
        rt::raise(PyExc_SystemError, "new object array has an unexpected layout");
    // The base and both strides are kept so cell(i, j) is one multiply-add per axis: a
    // C-contiguous (3, 4) array with 8-byte references has s0_ 32 and s1_ 8.
    base_ = buf_.data();
    s0_ = buf_.stride(0);
    s1_ = buf_.stride(1);
}

Matrix2D::Matrix2D(PyObject *array) {
    buf_.acquire(array, PyBUF_STRIDES | PyBUF_FORMAT);
    if (buf_.ndim() != 2) rt::raise(PyExc_ValueError, "expected a two-dimensional array");
}

ObjectVector::ObjectVector(PyObject *array, const char *what) {
    buf_.acquire(array);
    const Py_buffer &b = buf_.get();
    // The item size check with format 'O' means at() reads each cell as exactly one reference.
    if (b.ndim != 1 || buf_.format() != 'O' || b.itemsize != (Py_ssize_t)sizeof(PyObject *))
        rt::raisef(PyExc_ValueError, "%s must be a one-dimensional object array", what);
}

PyObject *ObjectVector::at(Py_ssize_t k) const {
    // Negative k is refused, not counted from the end as Python indexing would.
    if (k < 0 || k >= size())
        rt::raisef(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", k, size());
    return rt::cell_load((const char *)buf_.get().buf + k * buf_.get().strides[0]);
}

// Looks only one level up: an array with no base is its own owner.
static Ref memory_owner(const Ref &arr) {
    Ref base = arr.attr(RT_STR("base"));
    return base.is_none() ? arr : base;
}

bool is_view_of(PyObject *sub, PyObject *arr) {
    return memory_owner(Ref::borrow(sub)).is(memory_owner(Ref::borrow(arr)));
}

Shape shape_of(PyObject *shape) {
    Ref seq = Ref::steal(PySequence_Tuple(shape));
    Shape out;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(seq.get()); i < n; i++) {
        // -1 with no error set is a real value; only a set error means the int did not fit.
        Py_ssize_t d = PyNumber_AsSsize_t(PyTuple_GET_ITEM(seq.get(), i), PyExc_OverflowError);
        if (d == -1 && PyErr_Occurred()) rt::raise();
        out.push_back(d);
    }
    return out;
}

Ref shape_tuple(const Shape &shape) {
    Ref t = Ref::steal(PyTuple_New((Py_ssize_t)shape.size()));
    for (size_t i = 0; i < shape.size(); i++) PyTuple_SET_ITEM(t.get(), (Py_ssize_t)i, rt::from_ssize(shape[i]).release());
    return t;
}

// The empty shape gives 1; a zero length makes the product 0 and later lengths skip the overflow
// test, e.g. (3, 0, huge) gives 0.
Py_ssize_t shape_size(const Shape &shape) {
    Py_ssize_t n = 1;
    for (Py_ssize_t d : shape) {
        if (d < 0) rt::raise(PyExc_ValueError, "negative dimensions are not allowed");
        // Tested before multiplying, so n * d never overflows.
        if (d && n > PY_SSIZE_T_MAX / d) rt::raise(PyExc_OverflowError, "array is too big");
        n *= d;
    }
    return n;
}

Ref broadcast_shapes(PyObject *a, PyObject *b) { return RT_GLOBAL(globals, "_broadcast_shapes")(a, b); }

Ref matmul_shape(PyObject *left, PyObject *right) {
    return RT_GLOBAL(globals, "_matmul_shape")
        .call_kw(RT_KWNAMES("do_raise"), left, right, Py_True);
}

}  // namespace tk
