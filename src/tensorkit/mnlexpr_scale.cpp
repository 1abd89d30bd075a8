// mnlexpr_scale.cpp - `*=` and the divisions (`/`, its reflection and `/=`) of MNLExpr.
#include "mnlexpr.h"

using rt::Args;
using rt::Ref;

namespace tk {

// In-place forms run through `_idispatch_binary_op`, which rewrites each held NLExpr's `_root` and
// returns self. Plain and reflected forms build a new MNLExpr, and an unclassified operand gets
// NotImplemented.
PyObject *mnlexpr___imul__(const Args &a) { return binary(a, RT_STR("_idispatch_binary_op"), RT_STR("_from_multiply")); }
PyObject *mnlexpr___truediv__(const Args &a) { return binary(a, RT_STR("_dispatch_binary_op"), RT_STR("_from_divide")); }
// Reflected division puts the other operand's tree first, as the numerator.
PyObject *mnlexpr___rtruediv__(const Args &a) { return binary(a, RT_STR("_rdispatch_binary_op"), RT_STR("_from_divide")); }
PyObject *mnlexpr___itruediv__(const Args &a) { return binary(a, RT_STR("_idispatch_binary_op"), RT_STR("_from_divide")); }

}  // namespace tk
