// _tensorkit.cpp - the module body of quovrapy._tensorkit: C-level bindings, Python-level
// imports, and the creation of the matrix classes and module-level functions in order.
// The classes' members live in their own units (mvar.cpp, mlinexpr.cpp, ...).
#include "_tensorkit.h"
#include "fusedops.h"
#include "tensorkit/kernels/pyops.h"

namespace tk {

rt::Globals g_globals;
PyObject *module_name;
PyTypeObject *LinExprType;
PyTypeObject *QuadExprType;
quovrapy_ptr_fn g_ptr;

static void bind_class(PyObject *m, const char *name, rt::Ref cls) { rt::bind(m, name, cls.get()); }

static void tensorkit_body(PyObject *m) {
    g_globals.attach(m);
    module_name = rt::check(PyModule_GetNameObject(m));  // kept for the process

    // C-level bindings, before any Python-level import.
    LinExprType = rt::import_type("quovrapy._nucleus", "LinExpr", QUOVRAPY_LINEXPR_MINSIZE);
    QuadExprType = rt::import_type("quovrapy._nucleus", "QuadExpr", QUOVRAPY_QUADEXPR_MINSIZE);
    g_ptr = rt::import_function<quovrapy_ptr_fn>("quovrapy._auxfns", "_ptr", QUOVRAPY_SIG_PTR);

    // Python-level imports, in namespace order.
    rt::bind(m, "itertools", rt::Ref::steal(PyImport_ImportModule("itertools")).get());
    rt::import_from(m, "collections.abc", {"Iterable"});
    rt::import_from(m, "quovrapy._propio",
                    {"_attrlist", "_getattrinfo", "_gettypedattrlist", "_prefetchattr", "_settypedattrlist"});
    rt::import_from(m, "quovrapy._nucleus",
                    {"Constr", "GenConstr", "QConstr", "TempConstr", "Var", "GenExpr", "NLExpr", "_ExprTree"});
    rt::import_from(m, "quovrapy._errkit", {"QuovraError"});
    rt::import_from(m, "quovrapy._qvr", {"QVR"});
    rt::import_from(m, "quovrapy._auxfns",
                    {"_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar", "_isstr",
                     "_matmul_shape", "_dense_matmul_kernel", "_sparse_right_matmul_kernel",
                     "_sparse_left_matmul_kernel"});

    // Classes and functions, in creation order.
    bind_class(m, "MVar", make_mvar_class());
    bind_class(m, "MLinExpr", make_mlinexpr_class());
    bind_class(m, "MQuadExpr", make_mquadexpr_class());
    bind_class(m, "MConstr", make_mconstr_class());
    bind_class(m, "MQConstr", make_mqconstr_class());
    bind_class(m, "MGenConstr", make_mgenconstr_class());
    make_module_functions(m);
    bind_class(m, "MNLExpr", make_mnlexpr_class());

    rt::bind(m, "__test__", rt::Ref::steal(PyDict_New()).get());
    keep_module_originals();
    keep_fused_originals();
}

}  // namespace tk

QUOVRAPY_MODULE(_tensorkit, tk::tensorkit_body)
