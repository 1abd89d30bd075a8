// mnlexpr_add.cpp - `+` and `-` of MNLExpr, plain, reflected and `-=`: new trees through the
// dispatch routines.
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mnlexpr___add__(const Args &a) { return binary(a, RT_STR("_dispatch_binary_op"), RT_STR("_from_plus")); }
PyObject *mnlexpr___radd__(const Args &a) { return binary(a, RT_STR("_rdispatch_binary_op"), RT_STR("_from_plus")); }

PyObject *mnlexpr___sub__(const Args &a) { return binary(a, RT_STR("_dispatch_binary_op"), RT_STR("_from_minus")); }
PyObject *mnlexpr___rsub__(const Args &a) { return binary(a, RT_STR("_rdispatch_binary_op"), RT_STR("_from_minus")); }
PyObject *mnlexpr___isub__(const Args &a) { return binary(a, RT_STR("_idispatch_binary_op"), RT_STR("_from_minus")); }

}  // namespace tk
