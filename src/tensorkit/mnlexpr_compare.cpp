// mnlexpr_compare.cpp - the comparisons of MNLExpr (`y == f(x)` is the variable's own
// comparison; the others are refused) and the hook that adds the nonlinear constraint.
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mnlexpr__addAsConstr(const Args &a) {
    return Ref::borrow(a[1]).call_method(RT_STR("addGenConstrNL"), a[2], a[0], a[3]).release();
}

// ---------------------------------------------------------------- comparisons

[[noreturn]] static void refuse_comparison(const char *text) {
    Ref code = RT_GLOBAL(g_globals, "QVR").attr(RT_STR("ERROR_INVALID_ARGUMENT"));
    rt::raise_quovra(g_globals, code, rt::from(text));
}

PyObject *mnlexpr___eq__(const Args &a) {
    // y == f(x) is the variable's own comparison, whichever side the variable was written on.
    if (is_any_operand(a[1], {Operand::MVar, Operand::Var}))
        return PyObject_RichCompare(a[1], a[0], Py_EQ);
    refuse_comparison("Nonlinear constraints must take the form y=f(x)");
}

PyObject *mnlexpr___ne__(const Args &) { refuse_comparison("Inequality constraints not supported"); }
PyObject *mnlexpr___le__(const Args &) { refuse_comparison("Nonlinear constraints must take the form y=f(x)"); }
PyObject *mnlexpr___ge__(const Args &) { refuse_comparison("Nonlinear constraints must take the form y=f(x)"); }

}  // namespace tk
