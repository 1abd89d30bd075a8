// constrhandle.h - the family of matrix constraint handles (MConstr, MQConstr, MGenConstr):
// construction, representation, model size, indexing, element indices and list conversion.
// The three classes differ only in the names and texts of their ConstrKind; their member
// tables and docstrings live in their own units, the attribute members in handle.h.
#pragma once
#include "handle.h"

// Docstring passages the three classes share (string literals, joined where they are used).
#define TK_CONSTR_HELP_NOTE "    Type \"help(QVR.attr)\" for a list of all available attributes.\n  "
#define TK_CONSTR_SETATTR_VALUE(scalar_verb)                                                  \
    "    value (ndarray): NumPy ndarray containing the desired new values. Its dtype\n"       \
    "      should be compatible with the attribute type (an integer attribute takes\n"       \
    "      an integer value). A scalar argument value will be " scalar_verb " to the\n"      \
    "      appropriate shape.\n\n"
#define TK_CONSTR_SETATTR_NOTES                                                                \
    "  NOTES:\n    Attribute changes are handled in a lazy fashion, and only become visible\n" \
    "    after the next call to Model.update() or Model.optimize().\n\n" TK_CONSTR_HELP_NOTE

namespace tk {

struct ConstrKind {
    const char *element_class;  // module-level name of the element class ("Constr", ...)
    const char *count_method;   // the member that reads the model's count; nullptr: none
    const char *count_attr;     // the solver attribute it reads ("NumConstrs", ...)
    const char *fromlist_text;  // start of fromlist's message for an element of another class
    HandleKind attrs;           // the class and element array names, the attribute family's texts
};

void constr_init(PyObject *self, PyObject *arr, const ConstrKind &kind);      // __init__
PyObject *constr_repr(PyObject *self, const ConstrKind &kind);                // __repr__
PyObject *constr_getitem(PyObject *self, PyObject *key, const ConstrKind &kind);  // __getitem__
PyObject *constr_item(PyObject *self, const ConstrKind &kind);                // item
PyObject *constr_idxarr(PyObject *self, const ConstrKind &kind);              // _idxarr
PyObject *constr_count(PyObject *self, const ConstrKind &kind);               // _numrows, _numqconstrs
PyObject *constr_tolist(PyObject *self, const ConstrKind &kind);              // tolist
PyObject *constr_fromlist(PyObject *cls, PyObject *list, const ConstrKind &kind);  // fromlist
PyObject *constr_array_attr(PyObject *self, const ConstrKind &kind, PyObject *name);  // shape, size, ndim

}  // namespace tk
