// mvar.h - what the units of MVar share: the member bodies its member table (mvar.cpp) names
// from other units. mvar_ops.cpp holds the arithmetic operators and sum.
#pragma once
#include "_tensorkit.h"

namespace tk {

// ---- arithmetic operators and sum (mvar_ops.cpp)
PyObject *mvar___mul__(const rt::Args &a);
PyObject *mvar___pow__(const rt::Args &a);
PyObject *mvar___rpow__(const rt::Args &a);
PyObject *mvar___matmul__(const rt::Args &a);
PyObject *mvar___add__(const rt::Args &a);
PyObject *mvar___radd__(const rt::Args &a);
PyObject *mvar___sub__(const rt::Args &a);
PyObject *mvar___rsub__(const rt::Args &a);
PyObject *mvar___rmul__(const rt::Args &a);
PyObject *mvar___rmatmul__(const rt::Args &a);
PyObject *mvar___neg__(const rt::Args &a);
PyObject *mvar___pos__(const rt::Args &a);
PyObject *mvar___truediv__(const rt::Args &a);
PyObject *mvar___rtruediv__(const rt::Args &a);
PyObject *mvar_sum(const rt::Args &a);

}  // namespace tk
