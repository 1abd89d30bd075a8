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

/* quovrapy._propio: its list reads and writes for callers that hold indices and values in
 * NumPy arrays (the matrix handles), exported as one table under "_attrarrays". Each entry
 * stands for the module's function object named beside it, with the same library calls,
 * checks and errors; a caller takes the entry only while its own name for the function still
 * refers to that very object. The entries return a new reference, or NULL with an error set. */
typedef struct quovrapy_attrarrays {
    PyObject *gettypedattrlist; /* the module's own function objects, alive for the process */
    PyObject *settypedattrlist;
    /* gettypedattrlist(obj, attrname, attrtype, indices), whose result is a new one-dimensional
     * NumPy array (U1, int32, float64, or object for strings, by data type) in place of the
     * list. `indices`: a one-dimensional integer array (any sized, indexable collection). */
    PyObject *(*get)(PyObject *obj, PyObject *attrname, PyObject *attrtype, PyObject *indices);
    /* settypedattrlist(obj, attrname, attrtype, indices, newval); `newval` may be a
     * one-dimensional NumPy array of numbers, read in place. */
    PyObject *(*set)(PyObject *obj, PyObject *attrname, PyObject *attrtype, PyObject *indices, PyObject *newval);
} quovrapy_attrarrays;
#define QUOVRAPY_SIG_ATTRARRAYS "quovrapy_attrarrays *"

#endif /* QUOVRAPY_CAPI_H */
