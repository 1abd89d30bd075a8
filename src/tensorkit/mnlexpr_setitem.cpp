// mnlexpr_setitem.cpp - item assignment of MNLExpr: the value's trees written into the
// selected NLExpr objects, every target checked first.
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mnlexpr___setitem__(const Args &a) {
    PyObject *self = a[0], *value = a[2];
    // The target first: an invalid index fails whatever the value is.
    Ref sub_nlearr = nlearr_of(self).item(a[1]);
    switch (classify_operand(value, true)) {
        case OperandKind::Array: {
            Ref other = Ref::borrow(self).call_method(RT_STR("_coerce_to_exprtree_array"), value);
            expect_nlexprs(sub_nlearr.get(), RT_GLOBAL(g_globals, "NLExpr"));
            for_each_cell_pair(sub_nlearr.get(), other.get(), [](PyObject *nle, PyObject *tree) {
                rt::check(PyObject_SetAttr(nle, RT_STR("_root"), tree));
            });
            break;
        }
        case OperandKind::Single: {
            Ref tree = nlexpr_attr(RT_STR("_coerce_to_exprtree"))(value);
            expect_nlexprs(sub_nlearr.get(), RT_GLOBAL(g_globals, "NLExpr"));
            for_each_cell(sub_nlearr.get(), [&](PyObject *nle) { rt::check(PyObject_SetAttr(nle, RT_STR("_root"), tree.get())); });
            break;
        }
        case OperandKind::Other: {
            Ref type_text = Ref::steal(PyObject_Str((PyObject *)Py_TYPE(value)));
            rt::raisef(PyExc_ValueError, "Cannot assign %U to MNLExpr", type_text.get());
        }
    }
    Py_RETURN_NONE;
}

}  // namespace tk
