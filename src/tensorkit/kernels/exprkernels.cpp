// exprkernels.cpp - element loops and product pieces shared by the expression classes.
#include "tensorkit/kernels/exprkernels.h"

#include "tensorkit/kernels/pyops.h"
#include "tensorkit/kernels/vectorize.h"

#include <cmath>

using rt::Ref;

namespace tk {

// Every iterator here accepts object references and hands the loop whole inner chunks rather than
// single elements.
static constexpr npy_uint32 kChunks = NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP;

// The element array's op flag from a caller's flags (read-write unless one is given), and the
// iterator's own flags.
static npy_uint32 access_of(npy_uint32 flags) {
    // Only the per-operand bits of the caller's flags choose the access; with none of them set,
    // for example with flags 0, the array is opened read-write.
    npy_uint32 op = flags & NPY_ITER_PER_OP_FLAGS;
    return op ? op : NPY_ITER_READWRITE;
}
// Global bits such as ZEROSIZE_OK pass through from the caller, while per-operand bits are
// dropped.
static npy_uint32 global_of(npy_uint32 flags) { return kChunks | (flags & NPY_ITER_GLOBAL_FLAGS); }

// A null type means no element test.
static void expect_element(PyObject *o, PyTypeObject *type) {
    if (type) expect_type(o, type);
}

// Calls `method` on every element, passing `arg` when one is given. When a type is given, all
// elements are tested before the first call, and each element is tested again as the loop reaches
// it, after earlier calls have run Python code.
void call_each(PyObject *arr, PyObject *method, PyTypeObject *type, npy_uint32 flags, PyObject *arg) {
    if (type) expect_elements(arr, type, flags & NPY_ITER_ZEROSIZE_OK);
    rt::NdIter it({{arr, access_of(flags)}}, global_of(flags));
    it.for_each_cells<PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> elements) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref element = Ref::borrow(elements[i]);  // held: the method runs Python code
            expect_element(element.get(), type);
            Ref r = arg ? element.call_method(method, arg) : element.call_method(method);
        }
    });
}

// Multiplies every element in place by the matching value. NO_BROADCAST keeps arr from being
// stretched to fit values, and COPY with buffering reads values as float64.
void scale_each(PyObject *arr, PyObject *values, PyTypeObject *type, npy_uint32 flags) {
    rt::NdIter it({{arr, access_of(flags) | NPY_ITER_NO_BROADCAST, NPY_OBJECT},
                   {values, NPY_ITER_READONLY | NPY_ITER_COPY, NPY_DOUBLE}},
                  global_of(flags) | NPY_ITER_BUFFERED);
    if (type) expect_elements(arr, type, flags & NPY_ITER_ZEROSIZE_OK);
    it.for_each_cells<PyObject *, double>([&](Py_ssize_t n, rt::Cells<PyObject *> elements, rt::Cells<double> by) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref element = Ref::borrow(elements[i]);
            expect_type(element.get(), type);
            // Each cell's number becomes a Python float for `_mul`; for example, values 2 with arr
            // of shape (3,) multiplies all three elements by 2.0.
            Ref r = element.call_method(RT_STR("_mul"), rt::from(by[i]));
        }
    });
}

// Constructing the iterator is the whole check: construction fails when values cannot be read as
// float64. DELAY_BUFALLOC avoids allocating buffers that are never used.
void expect_float64_values(PyObject *values) {
    rt::NdIter check({{values, NPY_ITER_READONLY | NPY_ITER_COPY, NPY_DOUBLE}},
                     kChunks | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK | NPY_ITER_DELAY_BUFALLOC);
}

// Leaves the originals unchanged: each cell of the broadcast output holds a new copy made by
// `copy`, then scaled. For example, arr of shape (3,1) and values of shape (4,) give a (3,4) array
// of twelve new expressions.
Ref scaled_copies(PyObject *arr, PyObject *values, PyTypeObject *type, Ref (*copy)(PyObject *)) {
    Ref shape = broadcast_shapes(Ref::borrow(arr).attr(RT_STR("shape")).get(),
                                 Ref::borrow(values).attr(RT_STR("shape")).get());
    Ref out = new_object_array(shape.get());
    // The expressions are only read: a smaller array is read repeatedly, as NumPy broadcasts.
    rt::NdIter it({{arr, NPY_ITER_READONLY, NPY_OBJECT},
                   {values, NPY_ITER_READONLY | NPY_ITER_COPY, NPY_DOUBLE},
                   {out.get(), NPY_ITER_WRITEONLY, NPY_OBJECT}},
                  kChunks | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK);
    // The collector is paused while the many new objects are created.
    rt::GcPause pause;  // one new expression per cell
    it.for_each_cells<PyObject *, double, PyObject *>(
        [&](Py_ssize_t n, rt::Cells<PyObject *> from, rt::Cells<double> by, rt::Cells<PyObject *> to) {
            for (Py_ssize_t i = 0; i < n; i++) {
                Ref element = Ref::borrow(from[i]);
                expect_type(element.get(), type);
                Ref scaled = copy(element.get());
                Ref r = scaled.call_method(RT_STR("_mul"), rt::from(by[i]));
                // The output cell takes over the copy's reference.
                to.set(i, scaled.release());
            }
        });
    return out;
}

// Fills a new float64 array of arr's shape with each element's `method()` result, converted by
// PyFloat_AsDouble.
Ref element_values(PyObject *arr, PyObject *method, PyTypeObject *type) {
    Ref numpy = np();
    Ref out = numpy.attr(RT_STR("empty"))
                  .call_kw(RT_KWNAMES("dtype"), Ref::borrow(arr).attr(RT_STR("shape")),
                           numpy.attr(RT_STR("float64")));
    rt::NdIter it({{arr, NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST}, {out.get(), NPY_ITER_WRITEONLY | NPY_ITER_NO_BROADCAST}},
                  kChunks | NPY_ITER_ZEROSIZE_OK);
    it.for_each_cells<PyObject *, double>([&](Py_ssize_t n, rt::Cells<PyObject *> elements, rt::Cells<double> to) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref element = Ref::borrow(elements[i]);
            expect_element(element.get(), type);
            Ref value = element.call_method(method);
            double v = PyFloat_AsDouble(value.get());
            // -1.0 is also a valid result, so the error indicator decides whether the conversion
            // failed.
            if (v == -1.0 && PyErr_Occurred()) rt::raise();
            to.set(i, v);
        }
    });
    return out;
}

// The fast loop is used only for a plain ndarray whose data the iterator reads as double, and it
// stops at the first NaN or infinity. Every other input goes through numpy's isfinite(arr).all().
bool all_finite(PyObject *arr) {
    if (rt::is_plain_ndarray(arr)) {
        rt::NdIter it({{arr, NPY_ITER_READONLY}}, kChunks | NPY_ITER_ZEROSIZE_OK);
        if (it.holds<double>(0)) {
            bool finite = true;
            it.for_each_cells<double>([&](Py_ssize_t n, rt::Cells<double> v) {
                for (Py_ssize_t i = 0; i < n && finite; i++) finite = std::isfinite(v[i]);
                return finite;
            });
            return finite;
        }
    }
    return np().attr(RT_STR("isfinite"))(arr).call_method(RT_STR("all")).truth();
}

// Splits each cell after calling `_normalize()` on it. A QuadExpr keeps its quadratic terms, hands
// its linear part to the returned array and gets a new empty LinExpr in its place. A LinExpr moves
// whole to the returned array, and its cell in mixarr gets a new empty QuadExpr.
Ref split_lin_quad(PyObject *mixarr) {
    Ref learr = new_object_array(Ref::borrow(mixarr).attr(RT_STR("shape")).get());
    rt::NdIter it({{mixarr, NPY_ITER_READWRITE}, {learr.get(), NPY_ITER_READWRITE}},
                  kChunks | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK);
    rt::GcPause pause;  // new empty expressions in every cell
    it.for_each_cells<PyObject *, PyObject *>([&](Py_ssize_t n, rt::Cells<PyObject *> mixed, rt::Cells<PyObject *> linear) {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref element = Ref::borrow(mixed[i]);
            if (is_operand(element.get(), Operand::QuadExpr)) {
                Ref r = element.call_method(RT_STR("_normalize"));
                linear.set(i, take_linear_part(element.get(), new_linexpr()).release());
            } else {
                // Any element that is not a QuadExpr must be a LinExpr; the TypeError comes before
                // this cell is touched.
                as_linexpr(element.get());
                Ref r = element.call_method(RT_STR("_normalize"));
                Ref empty = new_quadexpr();
                linear.set(i, element.new_ref());
                mixed.set(i, empty.release());
            }
        }
    });
    return learr;
}

// Asks the module's `_axis_to_axeslist(axis, ndim)` for a list. Every entry must lie from -1 up to
// ndim-1, and there must be exactly one entry per dimension.
std::vector<int> axes_list(PyObject *axis, Py_ssize_t ndim) {
    Ref n = rt::from_ssize(ndim);
    Ref list = Ref::steal_or_null(PyObject_CallFunctionObjArgs(RT_GLOBAL(g_globals, "_axis_to_axeslist").get(), axis,
                                                               n.get(), nullptr));
    if (!list) {
        // Only an IndexError becomes the module's QuovraError, with code -1 and a message naming
        // the axis; any other error propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) rt::raise();
        CaughtError caught;
        Ref text = format_text("Invalid axis specifications: ", axis);
        raise_in_except(RT_GLOBAL(g_globals, "QuovraError")(rt::from(-1L), text), caught);
    }
    std::vector<int> axes;
    Ref iter = Ref::steal(PyObject_GetIter(list.get()));
    while (PyObject *item = PyIter_Next(iter.get())) {
        Ref entry = Ref::steal(item);
        long v = PyLong_AsLong(entry.get());
        if (v == -1 && PyErr_Occurred()) rt::raise();
        if (v < -1 || v >= ndim) rt::raisef(PyExc_ValueError, "axis list entry %ld is out of range", v);
        axes.push_back((int)v);
    }
    // PyIter_Next returns null both at the end and on an error, so the error indicator tells the
    // two apart.
    if (PyErr_Occurred()) rt::raise();
    if ((Py_ssize_t)axes.size() != ndim) rt::raise(PyExc_ValueError, "the axis list must have one entry per dimension");
    return axes;
}

// Entries of -1 drop their dimension: shape (2,3,4) with axes [0,-1,1] keeps (2,4). Positions
// beyond the shorter of the two vectors are ignored.
Shape kept_lengths(const Shape &shape, const std::vector<int> &axes) {
    Shape kept;
    for (size_t i = 0; i < shape.size() && i < axes.size(); i++)
        if (axes[i] != -1) kept.push_back(shape[i]);
    return kept;
}

// Warns only when some dimension of either shape is longer than 25. When warnings are turned into
// errors, PyErr_WarnEx returns a negative value and that error is raised.
void warn_chained_product(PyObject *shape_a, PyObject *shape_b) {
    Py_ssize_t longest = -1;
    for (PyObject *shape : {shape_a, shape_b})
        for (Py_ssize_t d : shape_of(shape)) longest = d > longest ? d : longest;
    if (longest > 25 &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "Chained matrix multiplications of MVars is inefficient, collect numeric terms first when "
                     "building expressions",
                     1) < 0)
        rt::raise();
}

// 1.0 / divisor by Python's true division, so an array divisor is divided elementwise.
Ref reciprocal(PyObject *divisor) {
    Ref one = rt::from(1.0);
    return Ref::steal(PyNumber_TrueDivide(one.get(), divisor));
}

Ref dense(PyObject *sparse_matrix) {
    check_sparse_structure(sparse_matrix);  // SciPy's densifying writes wherever the indices point
    return Ref::borrow(sparse_matrix).call_method(RT_STR("toarray"));
}

// Handles numeric divisors only: an ndarray, a sparse matrix made dense, or a scalar converted to
// float first. Anything else gives an empty Ref, so the caller takes another path.
Ref numeric_reciprocal(PyObject *divisor) {
    if (rt::is_ndarray(divisor)) return reciprocal(divisor);
    if (issparse(divisor)) return reciprocal(dense(divisor).get());
    if (isscalar(divisor)) return reciprocal(Ref::steal(PyNumber_Float(divisor)).get());
    return Ref();
}

// Computes other / self by converting self with `to_nonlinear` and repeating the division with the
// converted divisor. A sparse numerator is made dense first, and any other type gets
// NotImplemented.
PyObject *reflected_quotient(PyObject *self, PyObject *other, Ref (*to_nonlinear)(PyObject *)) {
    if (isscalar(other) || rt::is_ndarray(other) ||
        is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::QuadExpr, Operand::NLExpr}))
        return PyNumber_TrueDivide(other, to_nonlinear(self).get());
    if (issparse(other)) {
        Ref divisor = to_nonlinear(self);
        return PyNumber_TrueDivide(dense(other).get(), divisor.get());
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// A value that is not an ndarray is wrapped in a 0-d object array.
Ref as_array(Ref value) { return rt::is_ndarray(value.get()) ? value : object_array_0d(value.get()); }

}  // namespace tk
