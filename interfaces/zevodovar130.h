/* zevodovar130.h - the solver library's C interface as the quovrapy modules use it.
 *
 * Owns: the opaque handle types, every library function the modules call, and the
 * status codes they compare with. The library itself is not part of this project;
 * whatever provides it must keep these call forms: an int status (0 = success) with
 * results in out-parameters, NUL-terminated names, 32-bit indices and counts, strings
 * that stay the library's (except the JSON text, released with QVRfree).
 *
 * Out-parameters must point to storage the library may write, with two exceptions: the data
 * type and settable pointers of QVRgetattrinfo may be NULL (that value is not reported), and
 * the index and value arrays of the list calls may be NULL when the count is 0. Any other NULL
 * out-parameter is refused with QVR_ERROR_NULL_ARGUMENT and nothing is written.
 */
#ifndef QUOVRAPY_ZEVODOVAR130_H
#define QUOVRAPY_ZEVODOVAR130_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define QVR_API __declspec(dllimport)
#elif defined(__GNUC__)
#  define QVR_API __attribute__((visibility("default")))
#else
#  define QVR_API
#endif

typedef struct _QVRenv QVRenv;
typedef struct _QVRmodel QVRmodel;
typedef struct _QVRbatch QVRbatch;

/* Status codes (mirrored by quovrapy._qvr.QVR.ERROR_<NAME> and QVR.Error.<NAME>). */
#define QVR_ERROR_NULL_ARGUMENT             502
#define QVR_ERROR_INVALID_ARGUMENT          503
#define QVR_ERROR_UNKNOWN_ATTRIBUTE         504
#define QVR_ERROR_DATA_NOT_AVAILABLE        505
#define QVR_ERROR_INDEX_OUT_OF_RANGE        506
#define QVR_ERROR_NOT_IN_MODEL              507
#define QVR_ERROR_OPTIMIZATION_IN_PROGRESS  508
#define QVR_ERROR_ATTR_TYPE_MISMATCH        509
#define QVR_ERROR_ATTR_NOT_SETTABLE         510
#define QVR_ERROR_FILE_WRITE                511
#define QVR_ERROR_BATCH_STATE               512
#define QVR_ERROR_UNKNOWN_BATCH             513
#define QVR_INTERNAL                        599

/* Attribute data types and object types reported by QVRgetattrinfo. */
#define QVR_DATATYPE_CHAR    0
#define QVR_DATATYPE_INT     1
#define QVR_DATATYPE_DOUBLE  2
#define QVR_DATATYPE_STRING  3
#define QVR_OBJTYPE_MODEL      0
#define QVR_OBJTYPE_VAR        1
#define QVR_OBJTYPE_CONSTR     2
#define QVR_OBJTYPE_SOS        3
#define QVR_OBJTYPE_QCONSTR    4
#define QVR_OBJTYPE_GENCONSTR  5

/* Batch attribute flags from QVRgetbatchattrflags. */
#define QVR_BATCHATTR_TYPEMASK     0x0F
#define QVR_BATCHATTR_NOTSETTABLE  0x10

/* Special double values: INFINITY bounds the infinity mapping, UNDEFINED marks "no value". */
#define QVR_INFINITY   1e50
#define QVR_UNDEFINED  1e51
#define QVR_MAXINT     2147483647

/* Batch statuses. */
#define QVR_BATCH_CREATED    1
#define QVR_BATCH_SUBMITTED  2
#define QVR_BATCH_ABORTED    3
#define QVR_BATCH_FAILED     4
#define QVR_BATCH_COMPLETED  5

/* ---- attribute metadata ---- */
/* datatype and settable may be NULL; objtype may not. */
QVR_API int QVRgetattrinfo(QVRmodel *model, const char *name, int *datatype, int *objtype, int *settable);
QVR_API int QVRgetnumattributes(QVRmodel *model);                       /* returns the count */
QVR_API int QVRgetattrname(QVRmodel *model, int index, char **name);
QVR_API int QVRprefetchattr(QVRmodel *model, const char *name);

/* ---- model-level values ---- */
QVR_API int QVRgetintattr(QVRmodel *model, const char *name, int *value);
QVR_API int QVRgetdblattr(QVRmodel *model, const char *name, double *value);
QVR_API int QVRgetstrattr(QVRmodel *model, const char *name, char **value);
QVR_API int QVRsetintattr(QVRmodel *model, const char *name, int value);
QVR_API int QVRsetdblattr(QVRmodel *model, const char *name, double value);
QVR_API int QVRsetstrattr(QVRmodel *model, const char *name, const char *value);

/* ---- single elements ---- */
QVR_API int QVRgetcharattrelement(QVRmodel *model, const char *name, int element, char *value);
QVR_API int QVRgetintattrelement(QVRmodel *model, const char *name, int element, int *value);
QVR_API int QVRgetdblattrelement(QVRmodel *model, const char *name, int element, double *value);
QVR_API int QVRgetstrattrelement(QVRmodel *model, const char *name, int element, char **value);
QVR_API int QVRsetcharattrelement(QVRmodel *model, const char *name, int element, char value);
QVR_API int QVRsetintattrelement(QVRmodel *model, const char *name, int element, int value);
QVR_API int QVRsetdblattrelement(QVRmodel *model, const char *name, int element, double value);
QVR_API int QVRsetstrattrelement(QVRmodel *model, const char *name, int element, const char *value);

/* ---- lists of elements: value i belongs to ind[i] ---- */
QVR_API int QVRgetcharattrlist(QVRmodel *model, const char *name, int len, int *ind, char *values);
QVR_API int QVRgetintattrlist(QVRmodel *model, const char *name, int len, int *ind, int *values);
QVR_API int QVRgetdblattrlist(QVRmodel *model, const char *name, int len, int *ind, double *values);
QVR_API int QVRgetstrattrlist(QVRmodel *model, const char *name, int len, int *ind, char **values);
QVR_API int QVRsetcharattrlist(QVRmodel *model, const char *name, int len, int *ind, char *values);
QVR_API int QVRsetintattrlist(QVRmodel *model, const char *name, int len, int *ind, int *values);
QVR_API int QVRsetdblattrlist(QVRmodel *model, const char *name, int len, int *ind, double *values);
QVR_API int QVRsetstrattrlist(QVRmodel *model, const char *name, int len, int *ind, char **values);

/* ---- bulk loading ---- */
QVR_API int QVRXloadmodel(QVRenv *env, QVRmodel **modelP, const char *modelname, int numvars, int numconstrs,
                          int objsense, double objcon, const double *obj, const char *sense, const double *rhs,
                          const size_t *vbeg, const int *vlen, const int *vind, const double *vval,
                          const double *lb, const double *ub, const char *vtype, const void *reserved1,
                          const void *reserved2);
QVR_API int QVRaddqpterms(QVRmodel *model, int numqnz, const int *qrow, const int *qcol, const double *qval);

/* ---- batch jobs ---- */
QVR_API int QVRgetbatch(QVRenv *env, const char *batchID, QVRbatch **batchP);
QVR_API QVRenv *QVRgetbatchenv(QVRbatch *batch);                        /* returns the handle */
QVR_API int QVRgetbatchattrflags(QVRbatch *batch, const char *name, int *flags);
QVR_API int QVRgetbatchintattr(QVRbatch *batch, const char *name, int *value);
QVR_API int QVRgetbatchstrattr(QVRbatch *batch, const char *name, char **value);
QVR_API int QVRgetnumbatchattributes(QVRenv *env);                      /* returns the count */
QVR_API int QVRgetbatchattrname(QVRenv *env, int index, char **name);
QVR_API int QVRabortbatch(QVRbatch *batch);
QVR_API int QVRretrybatch(QVRbatch *batch);
QVR_API int QVRdiscardbatch(QVRbatch *batch);
QVR_API int QVRupdatebatch(QVRbatch *batch);
QVR_API int QVRfreebatch(QVRbatch *batch);
QVR_API int QVRgetbatchjsonsolution(QVRbatch *batch, char **jsonP);
QVR_API int QVRwritebatchjsonsolution(QVRbatch *batch, const char *filename);
QVR_API void QVRfree(void *ptr);

#ifdef __cplusplus
}
#endif

#endif /* QUOVRAPY_ZEVODOVAR130_H */
