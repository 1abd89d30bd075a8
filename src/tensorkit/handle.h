// handle.h - what every matrix handle of quovrapy._tensorkit shares (MVar, MConstr, MQConstr,
// MGenConstr): the bulk access to solver attributes (getAttr, setAttr, prefetchAttr and the
// attribute hooks __getattr__, __setattr__, __dir__) and the index array of the elements.
// The classes' own members live in their units.
#pragma once
#include "_tensorkit.h"

#include "zevodovar130.h"

namespace tk {

// What the attribute family needs to know of a handle class.
struct HandleKind {
    const char *class_name;       // module-level name of the class; _typename; messages
    const char *array_attr;       // the element array: "_vararr", "_constrarr", "_qconstrarr"
    const char *index_attr;       // the elements' solver index: "_colno", "_rowno", ...
    rt::Impl idxarr;              // the body of the class's own _idxarr
    long objtype;                 // the handle's _typeenum: its elements' QVR_OBJTYPE_*
    const char *getattr_prefix;   // text before the name when getAttr meets another object type
    const char *setattr_prefix;   // the same for setAttr
    bool check_elements;          // refuse pending and removed elements (general constraints)
    const char *element_name;     // "GenConstr" in those messages
};

PyObject *handle_getattr_solver(PyObject *self, PyObject *attrname, const HandleKind &kind);  // getAttr
PyObject *handle_setattr_solver(PyObject *self, PyObject *attrname, PyObject *value, const HandleKind &kind);
PyObject *handle_prefetch(PyObject *self, PyObject *attrname, const HandleKind &kind);           // prefetchAttr
PyObject *handle_getattr_hook(PyObject *self, PyObject *name);                                   // __getattr__
PyObject *handle_setattr_hook(PyObject *self, PyObject *name, PyObject *value);                  // __setattr__
PyObject *handle_dir(PyObject *self);                                                            // __dir__

// Stores `value` under `name` in the instance dictionary, bypassing descriptors.
void set_instance_attr(PyObject *self, PyObject *name, PyObject *value);

// The handle's _idxarr: an int32 array of the element array's shape (and memory order)
// holding getattr(element, kind.index_attr) of each element, visited in row-major order.
rt::Ref index_array(PyObject *self, const HandleKind &kind);

}  // namespace tk
