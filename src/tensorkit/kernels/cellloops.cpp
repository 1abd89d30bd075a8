// cellloops.cpp - new object arrays, typed two-dimensional views and the shape helpers.
#include "tensorkit/kernels/cellloops.h"

#include "tensorkit/kernels/vectorize.h"
#include "tensorkit/kernels/pyops.h"
#include "runtime/ndarray.h"

#include <algorithm>

#include <cstdint>

using rt::Ref;

namespace tk {

Ref new_object_array(PyObject *shape) {
    Ref numpy = np();
    return numpy.attr(RT_STR("empty")).call_kw(RT_KWNAMES("dtype"), shape, RT_STR("O"));
}

bool same_objects(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Ref sa = Ref::borrow(a).attr(RT_STR("shape")), sb = Ref::borrow(b).attr(RT_STR("shape"));
    if (!rt::equal(sa, sb)) return false;
    rt::NdIter it({{a, NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST}, {b, NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK);
    bool same = true;
    it.for_each_cells<PyObject *, PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> x, rt::Cells<PyObject *> y) {
        for (Py_ssize_t i = 0; i < n && same; i++) same = x[i] == y[i];
        return same;
    });
    return same;
}

// A set of object addresses: open addressing over a power-of-two table, for the one
// membership pass of share_objects.
class AddressSet {
    std::vector<uintptr_t> slots_;
    size_t mask_;

    size_t slot_of(uintptr_t p) const { return (size_t)((p >> 4) * 0x9E3779B97F4A7C15ull) & mask_; }

public:
    explicit AddressSet(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n) cap *= 2;
        slots_.assign(cap, 0);
        mask_ = cap - 1;
    }
    void insert(const void *o) {
        uintptr_t p = (uintptr_t)o;
        for (size_t i = slot_of(p);; i = (i + 1) & mask_) {
            if (slots_[i] == p) return;
            if (!slots_[i]) {
                slots_[i] = p;
                return;
            }
        }
    }
    bool contains(const void *o) const {
        uintptr_t p = (uintptr_t)o;
        for (size_t i = slot_of(p);; i = (i + 1) & mask_) {
            if (slots_[i] == p) return true;
            if (!slots_[i]) return false;
        }
    }
};

// Calls f(cell) for every object cell of `arr` (None for an empty one); false stops. `flags`
// are added to refs_ok and external_loop.
template <class F>
static void each_object(PyObject *arr, F &&f, npy_uint32 flags = NPY_ITER_ZEROSIZE_OK) {
    rt::NdIter it({{arr, NPY_ITER_READONLY}}, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | flags);
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> cells) {
        for (Py_ssize_t i = 0; i < n; i++)
            if (!f(cells[i])) return false;
        return true;
    });
}

bool share_objects(PyObject *a, PyObject *b) {
    // The smaller array goes into the set, the larger one is probed; empty cells (None) count
    // as no object.
    if (cell_count(Ref::borrow(a)) > cell_count(Ref::borrow(b))) std::swap(a, b);
    AddressSet held((size_t)cell_count(Ref::borrow(a)));
    each_object(a, [&](PyObject *o) {
        if (o != Py_None) held.insert(o);
        return true;
    });
    bool shared = false;
    each_object(b, [&](PyObject *o) { return !(shared = o != Py_None && held.contains(o)); });
    return shared;
}

Ref copy_elements(PyObject *arr, PyTypeObject *type) {
    Ref out = new_object_array(Ref::borrow(arr).attr(RT_STR("shape")).get());
    rt::NdIter it({{arr, NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST}, {out.get(), NPY_ITER_WRITEONLY | NPY_ITER_NO_BROADCAST}},
                  NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK);
    rt::GcPause pause;  // one new expression per element
    it.for_each_cells<PyObject *, PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> from, rt::Cells<PyObject *> to) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref element = Ref::borrow(from[i]);  // kept alive through the core's copy()
            expect_type(element.get(), type);
            to.set(i, element.call_method(RT_STR("copy")).release());
        }
    });
    return out;
}

void expect_elements(PyObject *arr, PyTypeObject *type, npy_uint32 flags) {
    // A type test runs no Python code: the cells are read as they are.
    each_object(arr, [&](PyObject *o) {
        expect_type(o, type);
        return true;
    }, flags);
}

ObjectMatrix::ObjectMatrix(Py_ssize_t rows, Py_ssize_t cols) {
    Ref shape = Ref::steal(Py_BuildValue("(nn)", rows, cols));
    arr_ = new_object_array(shape.get());
    buf_.acquire(arr_.get(), PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE);
    if (buf_.ndim() != 2 || !buf_.holds<PyObject *>())
        rt::raise(PyExc_SystemError, "new object array has an unexpected layout");
    base_ = buf_.data();
    s0_ = buf_.stride(0);
    s1_ = buf_.stride(1);
}

Matrix2D::Matrix2D(PyObject *array) {
    buf_.acquire(array, PyBUF_STRIDES | PyBUF_FORMAT);
    if (buf_.ndim() != 2) rt::raise(PyExc_ValueError, "expected a two-dimensional array");
}

ObjectVector::ObjectVector(PyObject *array, const char *what) {
    buf_.acquire(array, PyBUF_STRIDES | PyBUF_FORMAT);
    if (buf_.ndim() != 1 || !buf_.holds<PyObject *>())
        rt::raisef(PyExc_ValueError, "%s must be a one-dimensional object array", what);
}

PyObject *ObjectVector::at(Py_ssize_t k) const {
    if (k < 0 || k >= size())
        rt::raisef(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", k, size());
    return rt::cell_load(buf_.data() + k * buf_.stride(0));
}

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

Py_ssize_t shape_size(const Shape &shape) {
    Py_ssize_t n = 1;
    for (Py_ssize_t d : shape) {
        if (d < 0) rt::raise(PyExc_ValueError, "negative dimensions are not allowed");
        if (d && n > PY_SSIZE_T_MAX / d) rt::raise(PyExc_OverflowError, "array is too big");
        n *= d;
    }
    return n;
}

Ref concatenated(const Ref &arrays) {
    if (Ref joined = rt::concatenate(arrays.get())) return joined;
    return np().attr(RT_STR("concatenate"))(arrays);
}

// NumPy broadcasts shapes of at most 32 dimensions (NumPy 2's arrays may have more).
constexpr size_t kBroadcastDims = 32;

// NumPy's broadcast of two shapes, aligned at their ends; false when they do not broadcast.
static bool broadcast_dims(const Shape &a, const Shape &b, Shape &out) {
    if (a.size() > kBroadcastDims || b.size() > kBroadcastDims) return false;
    size_t n = std::max(a.size(), b.size());
    out.assign(n, 1);
    for (size_t k = 0; k < n; k++) {
        Py_ssize_t x = k < a.size() ? a[a.size() - 1 - k] : 1, y = k < b.size() ? b[b.size() - 1 - k] : 1;
        if (x != y && x != 1 && y != 1) return false;
        out[n - 1 - k] = x == 1 ? y : x;
    }
    return true;
}

// The module's shape helper `name` of two shapes, answered by `rule` while the name holds its
// own function and both are tuples of ints; a mismatch is never answered natively (the
// helper raises its own error), nor is anything else.
static Ref shape_rule(Original name, PyObject *a, PyObject *b, bool (*rule)(const Shape &, const Shape &, Shape &),
                      Ref (*call)(const Ref &f, PyObject *a, PyObject *b)) {
    bool own;
    Ref f = helper(name, own);
    Shape x, y, r;
    if (own && rt::shape_dims(a, x) && rt::shape_dims(b, y) && rule(x, y, r)) return shape_tuple(r);
    return call(f, a, b);
}

Ref broadcast_shapes(PyObject *a, PyObject *b) {
    return shape_rule(Original::BroadcastShapes, a, b, broadcast_dims,
                      [](const Ref &f, PyObject *x, PyObject *y) { return f(x, y); });
}

Ref normalised_shape(PyObject *shape) {
    bool own;
    Ref f = helper(Original::BroadcastShapes, own);
    Shape dims;
    if (own && PyLong_CheckExact(shape)) return rt::tuple({shape});
    if (own && rt::shape_dims(shape, dims)) return Ref::borrow(shape);
    return f(shape);
}

// NumPy's rule for a @ b: a one-dimensional operand gains an axis for the product and loses
// it in the result; the leading axes broadcast. False where the helper would raise.
static bool matmul_dims(const Shape &a, const Shape &b, Shape &out) {
    if (a.empty() || b.empty()) return false;
    Shape a2 = a, b2 = b;
    if (a.size() == 1) a2.insert(a2.begin(), 1);
    if (b.size() == 1) b2.push_back(1);
    if (a2.back() != b2[b2.size() - 2]) return false;
    if (!broadcast_dims(Shape(a2.begin(), a2.end() - 2), Shape(b2.begin(), b2.end() - 2), out)) return false;
    if (a.size() > 1) out.push_back(a2[a2.size() - 2]);
    if (b.size() > 1) out.push_back(b2.back());
    return true;
}

Ref matmul_shape(PyObject *left, PyObject *right) {
    return shape_rule(Original::MatmulShape, left, right, matmul_dims,
                      [](const Ref &f, PyObject *x, PyObject *y) { return f.call_kw(RT_KWNAMES("do_raise"), x, y, Py_True); });
}

bool has_zero(PyObject *shape) {
    for (Py_ssize_t d : shape_of(shape))
        if (d == 0) return true;
    return false;
}

bool empty_product(const Ref &left, const Ref &right, PyObject *result) {
    return rt::equal(left.at(-1), 0) || rt::equal(right.at(0), 0) || has_zero(result);
}

}  // namespace tk
