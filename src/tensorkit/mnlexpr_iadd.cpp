// mnlexpr_iadd.cpp - the in-place addition of MNLExpr (`+=`): the `_root` of each element
// rewritten through the in-place dispatch routine.
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

PyObject *mnlexpr___iadd__(const Args &a) { return binary(a, RT_STR("_idispatch_binary_op"), RT_STR("_from_plus")); }

}  // namespace tk
