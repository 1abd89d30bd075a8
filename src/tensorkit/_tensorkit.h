// _tensorkit.h - what the units of quovrapy._tensorkit share: the module namespace, the
// C-level bindings made at load, the class builders of each unit and the bulk attribute
// access family used by every matrix handle.
#pragma once
#include "runtime/classbuild.h"
#include "runtime/errors.h"
#include "runtime/module.h"
#include "runtime/nditer.h"

#include "capi.h"
#include "exprlayout.h"

namespace tk {

extern rt::Globals globals;         // module namespace, read when members run
extern PyObject *module_name;       // "quovrapy._tensorkit"
extern PyTypeObject *LinExprType;   // bound at load from quovrapy._nucleus
extern PyTypeObject *QuadExprType;
extern quovrapy_ptr_fn ptr;         // quovrapy._auxfns._ptr

// A module-level name, looked up now (borrowed).
inline PyObject *g(PyObject *name) { return globals.get(name); }
#define TK_GLOBAL(lit) ::tk::g(RT_STR(lit))

// One class per unit, created in this order by the module body.
rt::Ref make_mvar_class();
rt::Ref make_mlinexpr_class();
rt::Ref make_mquadexpr_class();
rt::Ref make_mconstr_class();
rt::Ref make_mqconstr_class();
rt::Ref make_mgenconstr_class();
void make_module_functions(PyObject *module);  // binds each function right after creating it
rt::Ref make_mnlexpr_class();

// ---- bulk attribute access, shared by MVar and the constraint handles
struct HandleKind {
    long objtype;                 // the handle's _typeenum
    const char *getattr_prefix;   // text before the name when getAttr meets another object type
    const char *setattr_prefix;   // the same for setAttr
    bool check_elements;          // refuse pending and removed elements (general constraints)
    const char *element_name;     // "GenConstr" in those messages
};
PyObject *handle_getattr_solver(PyObject *self, PyObject *attrname, const HandleKind &kind);  // getAttr
PyObject *handle_setattr_solver(PyObject *self, PyObject *attrname, PyObject *value, const HandleKind &kind);
PyObject *handle_prefetch(PyObject *self, PyObject *attrname);                                   // prefetchAttr
PyObject *handle_getattr_hook(PyObject *self, PyObject *name);                                   // __getattr__
PyObject *handle_setattr_hook(PyObject *self, PyObject *name, PyObject *value);                  // __setattr__
PyObject *handle_dir(PyObject *self);                                                            // __dir__

// Stores `value` under `name` in the instance dictionary, bypassing descriptors.
void set_instance_attr(PyObject *self, PyObject *name, PyObject *value);

// An int32 array of `arr`'s shape holding getattr(element, index_attr) of each element,
// visited in row-major order (the handles' _idxarr).
rt::Ref index_array(PyObject *arr, PyObject *index_attr);

}  // namespace tk
