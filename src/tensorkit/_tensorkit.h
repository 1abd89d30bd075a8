// _tensorkit.h - what the units of quovrapy._tensorkit share: the module namespace, the
// C-level bindings made at load and the class builders of each unit. What the matrix
// handles share (solver attributes, element indices) is in handle.h.
#pragma once
#include "runtime/classbuild.h"
#include "runtime/errors.h"
#include "runtime/module.h"
#include "runtime/nditer.h"

#include "capi.h"
#include "exprlayout.h"

namespace tk {

extern rt::Globals g_globals;         // module namespace, read when members run
extern PyObject *module_name;       // "quovrapy._tensorkit"
extern PyTypeObject *LinExprType;   // bound at load from quovrapy._nucleus
extern PyTypeObject *QuadExprType;
extern quovrapy_ptr_fn g_ptr;       // quovrapy._auxfns._ptr
using rt::np;                       // numpy and scipy.sparse, imported at first use
using rt::sp;

// Module-level names are read with RT_GLOBAL(g_globals, "name") (owned), the QuovraError of the
// module raised with rt::raise_quovra(g_globals, ...).

// One class per unit, created in this order by the module body.
rt::Ref make_mvar_class();
rt::Ref make_mlinexpr_class();
rt::Ref make_mquadexpr_class();
rt::Ref make_mconstr_class();
rt::Ref make_mqconstr_class();
rt::Ref make_mgenconstr_class();
void make_module_functions(PyObject *module);  // binds each function right after creating it
rt::Ref make_mnlexpr_class();

}  // namespace tk
