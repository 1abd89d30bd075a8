// mnlexpr_index.cpp - the read-only face of MNLExpr: representation, shape accessors,
// indexing and item().
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mnlexpr___repr__(const Args &a) {
    Ref nleinfo = object_array_text(nlearr_of(a[0]).get(), "MNLExpr.__repr__.<locals>.f");
    Ref shape = Ref::steal(PyObject_Str(nlearr_of(a[0]).attr(RT_STR("shape")).get()));
    return PyUnicode_FromFormat("<MNLExpr %U>\n%U)", shape.get(), nleinfo.get());
}

PyObject *mnlexpr_shape(const Args &a) { return nlearr_of(a[0]).attr(RT_STR("shape")).release(); }
PyObject *mnlexpr_size(const Args &a) { return nlearr_of(a[0]).attr(RT_STR("size")).release(); }
PyObject *mnlexpr_ndim(const Args &a) { return nlearr_of(a[0]).attr(RT_STR("ndim")).release(); }

PyObject *mnlexpr___getitem__(const Args &a) {
    Ref nlearr = nlearr_of(a[0]);
    Ref sub = nlearr.item(a[1]);
    if (is_operand(sub.get(), Operand::NLExpr)) return new_mnlexpr(object_array_0d(sub.get()).get()).release();
    // A selection that is not a view of the element array comes from advanced indexing (in any
    // position, mixed with slices too): it gets copies, so that no element is shared.
    if (rt::is_ndarray(sub.get()) &&
        !np().attr(RT_STR("may_share_memory"))(sub, nlearr).truth()) {
        Ref copy = nlexpr_attr(RT_STR("copy"));
        Ref copies = vectorize(sub.get(), Otypes::Declared, [&](PyObject *e) { return copy(e); });
        return new_mnlexpr(copies.get()).release();
    }
    return new_mnlexpr(sub.get()).release();
}

PyObject *mnlexpr_item(const Args &a) {
    return nlearr_of(a[0]).call_method(RT_STR("item")).call_method(RT_STR("copy")).release();
}

}  // namespace tk
