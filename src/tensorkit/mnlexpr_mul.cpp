// mnlexpr_mul.cpp - `*` of MNLExpr and its reflection, unary minus and the powers (squares
// of a power of two, in place too).
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mnlexpr___neg__(const Args &a) { return unary(a[0], RT_STR("_dispatch_unary_op"), RT_STR("_from_uminus")); }
PyObject *mnlexpr___mul__(const Args &a) { return binary(a, RT_STR("_dispatch_binary_op"), RT_STR("_from_multiply")); }
PyObject *mnlexpr___rmul__(const Args &a) { return binary(a, RT_STR("_rdispatch_binary_op"), RT_STR("_from_multiply")); }

PyObject *mnlexpr___rpow__(const Args &a) { return binary(a, RT_STR("_rdispatch_binary_op"), RT_STR("_from_pow")); }

// `_isscalar(other) and other == 2.0`
static bool is_number_two(PyObject *other) {
    if (!isscalar(other)) return false;
    return rt::equal(Ref::borrow(other), rt::from(2.0));
}

PyObject *mnlexpr___pow__(const Args &a) {
    PyObject *self = a[0], *other = a[1];
    if (rt::is_ndarray(other)) {
        Ref o = Ref::borrow(other);
        if (rt::equal(o.attr(RT_STR("size")), rt::from(1L)) &&
            rt::equal(o.call_method(RT_STR("item")), rt::from(2.0))) {
            // A one-element exponent only adds leading axes of length 1: square a reshaped view.
            Ref shape = RT_GLOBAL(g_globals, "_broadcast_shapes")(Ref::borrow(self).attr(RT_STR("shape")),
                                                                    o.attr(RT_STR("shape")));
            Ref reshaped = nlearr_of(self).call_method(RT_STR("reshape"), shape);
            Ref base = new_mnlexpr(reshaped.get());
            return unary(base.get(), RT_STR("_dispatch_unary_op"), RT_STR("_from_square"));
        }
    }
    if (is_number_two(other)) return unary(self, RT_STR("_dispatch_unary_op"), RT_STR("_from_square"));
    return binary(a, RT_STR("_dispatch_binary_op"), RT_STR("_from_pow"));
}

PyObject *mnlexpr___ipow__(const Args &a) {
    // No array case: an in-place power by a one-element array of 2.0 is a general power.
    if (is_number_two(a[1])) return unary(a[0], RT_STR("_idispatch_unary_op"), RT_STR("_from_square"));
    return binary(a, RT_STR("_idispatch_binary_op"), RT_STR("_from_pow"));
}

}  // namespace tk
