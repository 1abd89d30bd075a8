/* zvsim.h - control API of the solver library stand-in (libzevodovar130), for the
 * stand-in's Python modules and for tests. Owns only these declarations; the QVR*
 * functions the system calls are declared in interfaces/zevodovar130.h.
 *
 * Conventions
 * - Every function returns 0 or a QVR_ERROR_* status unless its comment says otherwise.
 *   Bad handles (NULL, unknown or freed) give QVR_ERROR_NULL_ARGUMENT / _INVALID_ARGUMENT,
 *   never a crash. No out-parameter is written on failure.
 * - Element kinds: 0 model (attribute access only), 1 var, 2 constr, 3 sos, 4 qconstr,
 *   5 genconstr. Sos elements exist but have no attributes.
 * - Element ids are process-wide unique 64-bit numbers (never reused).
 * - Lazy update: zvsim_add makes a pending element (index -1); zvsim_remove marks a
 *   committed one (index -2, keeps its slot until the update) or drops a pending one
 *   (index -2 at once). zvsim_update compacts, appends the pending elements in creation
 *   order, applies queued quadratic objective terms, refreshes the count attributes
 *   (NumVars ... NumQNZs) and clears has_solution if anything changed.
 *   QVR* element and list functions address committed indices 0..count-1 only.
 * - Attribute order of QVRgetattrname (fixed): NumVars NumConstrs NumQConstrs
 *   NumGenConstrs NumNZs NumQNZs ModelSense ObjCon ObjVal ModelName | LB UB Obj Start X
 *   Pi(constr) VType VarName Priority | RHS Sense ConstrName | QCRHS QCSense QCName QCPi |
 *   GenConstrName GenConstrType IISGenConstrForce.  Pi sits among the var attributes on
 *   purpose: the kinds are interleaved once.
 * - Raw access bypasses the settable flag, busy state, solution state and char-code
 *   checks, and addresses committed (also removal-marked) and pending elements by id.
 *   For kind 0 the id is ignored. The attribute's kind and data type must match
 *   (else QVR_ERROR_ATTR_TYPE_MISMATCH). Unset strings read as NULL; raw_setstr with
 *   NULL unsets. The count attributes may be raw-set; the next update overwrites them.
 * - Strings returned stay owned by the library until that value changes.
 * - Batch registry: zvsim_reset() clears it (open QVRbatch handles stay valid; their
 *   update then reports QVR_ERROR_UNKNOWN_BATCH). JSON reads need status COMPLETED
 *   (else QVR_ERROR_BATCH_STATE) and a defined JSON text (else _DATA_NOT_AVAILABLE).
 */
#ifndef QUOVRAPY_STANDIN_ZVSIM_H
#define QUOVRAPY_STANDIN_ZVSIM_H

#include <stddef.h>
#include "zevodovar130.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#  define ZVSIM_API __attribute__((visibility("default")))
#else
#  define ZVSIM_API
#endif

/* ---- environments and models ---- */
ZVSIM_API int zvsim_newenv(QVRenv **envP);
/* Frees the env together with its models and the batch handles opened on it. */
ZVSIM_API int zvsim_freeenv(QVRenv *env);
/* env NULL: the model belongs to a process default env (created on first use).
   name NULL: ModelName stays unset. */
ZVSIM_API int zvsim_newmodel(QVRenv *env, const char *name, QVRmodel **modelP);
ZVSIM_API int zvsim_freemodel(QVRmodel *model);
ZVSIM_API int zvsim_model_env(QVRmodel *model, QVRenv **envP);
/* 1 when the handle is live, else 0. */
ZVSIM_API int zvsim_env_valid(QVRenv *env);
ZVSIM_API int zvsim_model_valid(QVRmodel *model);
/* Last error texts; "" for NULL or unknown handles (never NULL). */
ZVSIM_API const char *zvsim_env_errormsg(QVRenv *env);
ZVSIM_API const char *zvsim_model_errormsg(QVRmodel *model);

/* ---- elements ---- */
ZVSIM_API int zvsim_add(QVRmodel *model, int kind, long long *id);
/* n new pending elements of one kind in one call, their ids in ids[0..n-1]. */
ZVSIM_API int zvsim_add_n(QVRmodel *model, int kind, int n, long long *ids);
/* Unknown id: QVR_ERROR_NOT_IN_MODEL. Removing an already removed element: 0, no effect. */
ZVSIM_API int zvsim_remove(QVRmodel *model, int kind, long long id);
ZVSIM_API int zvsim_update(QVRmodel *model);
/* Returns the index >= 0, -1 pending, -2 removed, -3 unknown (also for bad handles/kinds). */
ZVSIM_API int zvsim_index(QVRmodel *model, int kind, long long id);
/* Id of the committed element at index 0..count-1. */
ZVSIM_API int zvsim_id_at(QVRmodel *model, int kind, int index, long long *id);
/* Returns the committed count of that kind (as of the last update), -1 on a bad handle/kind. */
ZVSIM_API int zvsim_count(QVRmodel *model, int kind);

/* ---- raw values ---- */
ZVSIM_API int zvsim_raw_setdbl(QVRmodel *model, int kind, long long id, const char *name, double value);
ZVSIM_API int zvsim_raw_setint(QVRmodel *model, int kind, long long id, const char *name, int value);
ZVSIM_API int zvsim_raw_setchar(QVRmodel *model, int kind, long long id, const char *name, char value);
ZVSIM_API int zvsim_raw_setstr(QVRmodel *model, int kind, long long id, const char *name, const char *value);
ZVSIM_API int zvsim_raw_getdbl(QVRmodel *model, int kind, long long id, const char *name, double *value);
ZVSIM_API int zvsim_raw_getint(QVRmodel *model, int kind, long long id, const char *name, int *value);
ZVSIM_API int zvsim_raw_getchar(QVRmodel *model, int kind, long long id, const char *name, char *value);
ZVSIM_API int zvsim_raw_getstr(QVRmodel *model, int kind, long long id, const char *name, const char **value);
/* Sets the double attribute of the live elements ids[0..n-1] to v[0..n-1]; an unknown id
   changes nothing (QVR_ERROR_NOT_IN_MODEL). */
ZVSIM_API int zvsim_raw_setdbl_n(QVRmodel *model, int kind, const char *name, int n, const long long *ids,
                                 const double *v);
/* Sets the committed elements at indices 0..n-1 (0 <= n <= count) to v[0..n-1]. */
ZVSIM_API int zvsim_raw_setdbl_all(QVRmodel *model, int kind, const char *name, int n, const double *v);

/* ---- model state ---- */
ZVSIM_API int zvsim_set_has_solution(QVRmodel *model, int flag);
ZVSIM_API int zvsim_set_busy(QVRmodel *model, int flag);
/* Returns 1/0, or -1 on a bad handle. */
ZVSIM_API int zvsim_has_solution(QVRmodel *model);
ZVSIM_API int zvsim_is_busy(QVRmodel *model);
/* Returns how often QVRprefetchattr succeeded for that attribute; -1 on bad handle/name. */
ZVSIM_API int zvsim_prefetch_count(QVRmodel *model, const char *name);
/* Matrix coefficient at committed (row, col); 0.0 where none is stored. */
ZVSIM_API int zvsim_get_coeff(QVRmodel *model, int row, int col, double *value);
/* Committed quadratic objective terms (as of the last update), in the order added;
   count returns -1 on a bad handle. Term k as committed var indices. */
ZVSIM_API int zvsim_get_qterm_count(QVRmodel *model);
ZVSIM_API int zvsim_get_qterm(QVRmodel *model, int k, int *row, int *col, double *value);
/* Queued (not yet updated) quadratic terms; -1 on a bad handle. */
ZVSIM_API int zvsim_pending_qterm_count(QVRmodel *model);

/* ---- constraint rows and the objective, loaded by the platform's Model ----
 * Elements are named by id (pending or committed; a removed one, or one marked for removal,
 * is QVR_ERROR_NOT_IN_MODEL), so rows load before the update that indexes them. Columns are
 * positions in a table of numcols variable ids (a variable may fill several positions).
 * Row r's terms are positions beg[r] .. beg[r+1]-1 of the index and value arrays (beg has
 * numrows + 1 entries, non-decreasing, beg[0] >= 0). Terms are stored as given, appended to
 * what the rows hold: nothing is merged, sorted or dropped, and the readers sum terms of
 * equal columns. NaN coefficients or right-hand sides are refused. All-or-nothing: every
 * argument is judged before anything is stored. Both are counted and can be failed like the
 * QVR* functions (fault names "zvsim_load_rows", "zvsim_set_objective"). */
/* kind 2 (linear) or 4 (quadratic): sets each row's sense ('<', '>', '=') and right-hand
   side, appends its linear terms, and for kind 4 its quadratic terms
   qval[p] * column qind1[p] * column qind2[p] (all four q arrays NULL: none). */
ZVSIM_API int zvsim_load_rows(QVRmodel *model, int kind, int numrows, const long long *rowids, const char *sense,
                              const double *rhs, int numcols, const long long *colids, const long long *beg,
                              const int *ind, const double *val, const long long *qbeg, const int *qind1,
                              const int *qind2, const double *qval);
/* Replaces the objective: ModelSense (1, -1; 0 keeps it), ObjCon, Obj of every variable
   (0 unless named, the terms of a column summed), and the quadratic objective terms, which
   replace the committed ones at the next update (as QVRaddqpterms's terms commit). */
ZVSIM_API int zvsim_set_objective(QVRmodel *model, int sense, double constant, int numcols, const long long *colids,
                                  long long numnz, const int *ind, const double *val, long long numqnz,
                                  const int *qind1, const int *qind2, const double *qval);
/* Terms of committed quadratic constraint qrow (committed var indices), summed: the
   quadratic term (col1, col2) in that order, or the linear coefficient of col. */
ZVSIM_API int zvsim_get_qcoeff(QVRmodel *model, int qrow, int col1, int col2, double *value);
ZVSIM_API int zvsim_get_qclcoeff(QVRmodel *model, int qrow, int col, double *value);

/* ---- fault injection and call observation ---- */
/* function: a QVR* function name or a loading entry above (exact case). The next call of it returns status
   without effect or out-parameter writes and stores message (NULL = "") as the last
   error of the model, or of the env for QVRXloadmodel and the batch functions.
   For the count-returning functions the status is returned as the count; QVRgetbatchenv
   returns NULL; QVRfree cannot be failed. Unknown function names: QVR_ERROR_INVALID_ARGUMENT. */
ZVSIM_API int zvsim_fail_next(const char *function, int status, const char *message);
ZVSIM_API int zvsim_fail_always(const char *function, int status, const char *message);
ZVSIM_API int zvsim_clear_faults(void);
/* Number of calls of that QVR* function since the last reset (failed ones included);
   -1 for unknown names, so that a misspelt name cannot pass for "not called". */
ZVSIM_API long zvsim_calls(const char *function);
ZVSIM_API int zvsim_reset_counters(void);
/* JSON texts handed out by QVRgetbatchjsonsolution and not yet given to QVRfree. */
ZVSIM_API long zvsim_outstanding_allocs(void);
/* Open QVRbatch handles. */
ZVSIM_API int zvsim_live_batches(void);

/* ---- batch registry ---- */
/* Defines (or redefines, clearing the discarded flag) a batch. status 1..5.
   json NULL: no JSON text; otherwise jsonlen arbitrary bytes (NULs allowed). */
ZVSIM_API int zvsim_batch_define(const char *id, int status, int errcode, const char *errmsg,
                                 const char *json, size_t jsonlen);
ZVSIM_API int zvsim_batch_set_status(const char *id, int status);
ZVSIM_API int zvsim_batch_set_error(const char *id, int code, const char *msg);
ZVSIM_API int zvsim_batch_set_json(const char *id, const char *json, size_t jsonlen);
/* Returns the registry status, -1 for an unknown id, -2 for a discarded batch. */
ZVSIM_API int zvsim_batch_status(const char *id);

/* Clears the batch registry, faults and call counters (not envs, models or handles). */
ZVSIM_API int zvsim_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* QUOVRAPY_STANDIN_ZVSIM_H */
