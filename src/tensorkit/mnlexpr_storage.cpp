// mnlexpr_storage.cpp - the steps every unit of MNLExpr shares (element array, result
// class, the checked tree of an element, the operand kinds) and construction.
#include "tensorkit/kernels/exprfields.h"
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

Ref nlearr_of(PyObject *self) { return Ref::borrow(self).attr(RT_STR("_nlearr")); }

Ref new_mnlexpr(PyObject *arr) { return RT_GLOBAL(g_globals, "MNLExpr")(arr); }

Ref exprtree_attr(PyObject *name) { return RT_GLOBAL(g_globals, "_ExprTree").attr(name); }

Ref nlexpr_attr(PyObject *name) { return RT_GLOBAL(g_globals, "NLExpr").attr(name); }

static void expect_nlexpr(PyObject *o, const Ref &nlexpr) {
    if (!Ref::borrow(o).isinstance(nlexpr)) raise_cannot_convert(o, "NLExpr");
}

Ref root_of(PyObject *nle, const Ref &nlexpr) {
    expect_nlexpr(nle, nlexpr);
    return Ref::borrow(nle).attr(RT_STR("_root"));
}

void expect_nlexprs(PyObject *nlearr, const Ref &nlexpr) {
    for_each_cell(nlearr, [&](PyObject *nle) { expect_nlexpr(nle, nlexpr); });
}

bool is_array_kind(PyObject *o, bool mnlexpr_is_array) {
    return rt::is_ndarray(o) || is_any_operand(o, {Operand::MVar, Operand::MLinExpr, Operand::MQuadExpr}) ||
           (mnlexpr_is_array && is_operand(o, Operand::MNLExpr));
}

OperandKind classify_operand(PyObject *other, bool mnlexpr_is_array) {
    if (is_array_kind(other, mnlexpr_is_array)) return OperandKind::Array;
    if (is_any_operand(other, {Operand::Var, Operand::LinExpr, Operand::QuadExpr, Operand::NLExpr}) ||
        isscalar(other))
        return OperandKind::Single;
    return OperandKind::Other;
}

PyObject *mnlexpr___init__(const Args &a) {
    // An ordinary assignment, so a subclass's __setattr__ sees it; GenExpr.__init__ is not called.
    Ref::borrow(a[0]).setattr(RT_STR("_nlearr"), a[1]);
    Py_RETURN_NONE;
}

}  // namespace tk
