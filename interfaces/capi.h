/* capi.h - the package modules' tables of C-level functions.
 *
 * A module that exports C functions holds a dict under QUOVRAPY_CAPI_ATTR mapping each
 * function's name to a PyCapsule whose name is the function's C signature, spelled
 * exactly as below. Importers match both the name and the signature text.
 */
#ifndef QUOVRAPY_CAPI_H
#define QUOVRAPY_CAPI_H

#include <Python.h>

#define QUOVRAPY_CAPI_ATTR "__capi__"

/* quovrapy._auxfns */
#define QUOVRAPY_SIG_PTR      "void *(PyObject *)"   /* _ptr: wrapped pointer -> raw handle */
#define QUOVRAPY_SIG_WRAPPTR  "PyObject *(void *)"   /* _wrapptr: raw handle -> wrapper */
typedef void *(*quovrapy_ptr_fn)(PyObject *);
typedef PyObject *(*quovrapy_wrapptr_fn)(void *);

/* quovrapy._errkit: last error text of a raw model or environment handle */
#define QUOVRAPY_SIG_ERRORMSG "PyObject *(void *)"
typedef PyObject *(*quovrapy_errormsg_fn)(void *);

#endif /* QUOVRAPY_CAPI_H */
