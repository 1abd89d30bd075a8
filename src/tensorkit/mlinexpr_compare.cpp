// mlinexpr_compare.cpp - the comparisons of MLinExpr (`<=`, `>=`, `==`), which make
// temporary constraints, and `!=`, which is refused.
#include "mlinexpr.h"
#include "tensorkit/kernels/pyops.h"

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mlinexpr___le__(const Args &a) { return temp_constr(a[0], "LESS_EQUAL", a[1]).release(); }
PyObject *mlinexpr___ge__(const Args &a) { return temp_constr(a[0], "GREATER_EQUAL", a[1]).release(); }
PyObject *mlinexpr___eq__(const Args &a) { return temp_constr(a[0], "EQUAL", a[1]).release(); }
PyObject *mlinexpr___ne__(const Args &) {
    rt::raise_quovra(g_globals, rt::from(0L), rt::from("Inequality constraints not supported"));
}

}  // namespace tk
