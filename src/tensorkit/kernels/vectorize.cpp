// vectorize.cpp - the non-template parts of the object-cell loops (vectorize.h).
#include "tensorkit/kernels/vectorize.h"

using rt::Ref;

namespace tk {

void refuse_empty_vectorize() {
    rt::raise(PyExc_ValueError, "cannot call `vectorize` on size 0 inputs unless `otypes` is set");
}

Ref vectorize_operand(PyObject *o) {
    if (rt::is_ndarray(o)) return Ref::borrow(o);
    return np().attr(RT_STR("asanyarray"))(o);
}

Py_ssize_t cell_count(const Ref &array) {
    Ref size = array.attr(RT_STR("size"));
    Py_ssize_t n = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) rt::raise();
    return n;
}

Ref object_array_0d(PyObject *o) {
    Ref empty_shape = Ref::steal(PyTuple_New(0));
    Ref arr = np().attr(RT_STR("empty")).call_kw(RT_KWNAMES("dtype"), empty_shape,
                                                                      RT_STR("O"));
    arr.setitem(empty_shape.get(), o);  // a 0-d object cell takes any object as it is
    return arr;
}

}  // namespace tk
