/* exprlayout.h - stored-field layouts of the core module's LinExpr and QuadExpr.
 *
 * The matrix classes read and write these fields directly instead of calling methods.
 * The core module owns the types; these structs only say where the fields are. The
 * importers check that instances are at least this large.
 */
#ifndef QUOVRAPY_EXPRLAYOUT_H
#define QUOVRAPY_EXPRLAYOUT_H

#include <Python.h>

typedef struct {
    PyObject_HEAD
    double constant;    /* the expression's constant */
    PyObject *coeffs;   /* list of float; term k is coeffs[k] * vars[k] */
    PyObject *vars;     /* list of Var, same length as coeffs */
    PyObject *pending;  /* None in a plain expression; otherwise the expression must be
                           combined through add() or read after _flatten() */
} LinExprObject;

typedef struct {
    PyObject_HEAD
    PyObject *linexpr;  /* LinExpr: the linear part and the constant */
    PyObject *coeffs;   /* list of float; term k is coeffs[k] * vars1[k] * vars2[k] */
    PyObject *vars1;    /* list of Var */
    PyObject *vars2;    /* list of Var */
    PyObject *fifth;    /* owned by the core module; never touched by the matrix classes */
} QuadExprObject;

/* The sizes follow the object header of the interpreter built for (48 and 56 bytes on a
 * 64-bit build with the usual header; larger on a free-threaded one). */
#define QUOVRAPY_LINEXPR_MINSIZE  ((Py_ssize_t)sizeof(LinExprObject))
#define QUOVRAPY_QUADEXPR_MINSIZE ((Py_ssize_t)sizeof(QuadExprObject))

#endif /* QUOVRAPY_EXPRLAYOUT_H */
