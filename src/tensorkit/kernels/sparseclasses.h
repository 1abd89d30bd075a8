// sparseclasses.h - objects of SciPy's own sparse classes, read and made without SciPy's
// Python code.
//
// Owns: which objects are exactly of one of SciPy's sparse classes (the matrix and the array
// class of each format; a subclass is neither, as it may define its own members), their shape
// and format read from what SciPy's constructors store, and new CSR and COO matrices laid out
// as SciPy's constructors lay them out. All of it depends on how the SciPy in use lays out
// its objects, so each piece is learnt from, and checked against, objects that SciPy itself
// builds, once per process and again whenever such a class has been changed; while a check
// fails, the caller is told to take SciPy's own road. New objects are made natively only on
// the SciPy versions whose layouts the tests have compared. Also the run-once check every
// native stand-in for a SciPy road passes first (CheckedOnce) and the report of a stand-in
// found unequal to SciPy (self_check). Does not own reading or converting the matrices'
// arrays (csrparts.h).
#pragma once
#include "tensorkit/_tensorkit.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tk {

class ScipyRecord;

// Whether the SciPy in use is one of the versions whose objects the tests have compared
// (verified_scipy.txt, built in), as scipy.__version__ says; read once per process (from the
// module's namespace: no Python code), unknown if unreadable. Nothing that stands for SciPy's
// Python code runs on any other.
bool scipy_verified();

// The shape of an object of one of SciPy's sparse classes, as its `shape` gives it (the tuple
// the constructor stored); an empty Ref for any other object, or while the class's layout is
// not the one checked. Runs no Python code once the class is checked.
rt::Ref scipy_shape(PyObject *o);
// o.shape, read natively for such an object and asked of o for any other.
rt::Ref shape_attr(PyObject *o);
// o.ndim, the length of that shape for such an object and asked of o for any other.
rt::Ref ndim_attr(PyObject *o);
// Its `format` ("csr", ...), borrowed; null as above.
PyObject *scipy_format(PyObject *o);
// The layout SciPy's own methods read an object's arrays in, told by its class: that of the
// first class along its MRO that belongs to one format's classes alone (the matrix and the
// array class of the format and, in their MROs, the bases no other format's classes share:
// `_csr_base`, and on SciPy 1.9/1.10 `csr_matrix` under `csr_array`), so a subclass has its
// base's, whatever `format` text it or an instance sets. None for DIA, LIL, DOK and any other
// class. Runs no Python code (the classes held since the first use, the MRO tuple).
enum class SparseFamily { None, Csr, Csc, Bsr, Coo };
SparseFamily sparse_family(PyObject *o);
// The family a `format` text names ("csr", "csc", "bsr", "coo"); None for any other text or
// object. Runs no Python code.
SparseFamily family_named(PyObject *format);
// scipy.sparse.issparse(o) where it is known without asking: 1 for an object of one of
// SciPy's sparse classes, 0 for an object of a class no sparse matrix can have (numbers, str,
// None, ndarray), -1 for anything else (the caller asks SciPy).
int known_sparse(PyObject *o);
// Whether a function's globals are the namespace of one of SciPy's modules (by its __name__;
// runs no Python code).
bool is_scipy_namespace(PyObject *globals);
// Whether `v`, bound under `name`, is SciPy's own class of that name: a class its defining
// SciPy module (by its __module__) binds under the name it bears. Runs no Python code while
// that module's namespace holds str keys only.
bool is_scipy_class(PyObject *v, PyObject *name);
// Whether `v`, bound under `name`, is a compiled function of one of SciPy's extension modules
// that this module binds under that name (sparsetools' routines). Likewise.
bool is_scipy_builtin(PyObject *v, PyObject *name);
// Whether `f` is a function of SciPy's own: a Python function whose code belongs to one of
// SciPy's modules (a wrapper defined elsewhere may carry SciPy's __module__, as functools.wraps
// gives it) and, given a name, the function that module binds under it, defined under that
// name or bound by the module under the one it was defined with too (an alias the module made):
// SciPy's function, not another of its module put in its place. Runs no Python code while that
// module's namespace holds str keys only.
bool is_scipy_function(PyObject *f, const char *name = nullptr);
// Whether what the classes of `cls`'s MRO bind under `name` is all SciPy's own, so that a
// lookup of the name on cls and every super() call from there runs SciPy's code: each class
// that binds it (C types aside) binds a SciPy member of its own (is_scipy_member) whose
// functions a class body of the MRO defined under that name (a property's accessors under
// any), or what the classes after it give anyway (`C.m = C.m`). True when none binds it. False
// for a class whose namespaces hold a key other than a str. Runs no Python code.
bool is_scipy_method(PyTypeObject *cls, PyObject *name);
// Whether `v`, bound in the namespace of the class `owner`, is SciPy's own member there: a
// Python function of a SciPy module that binds, by its name, `owner` or a class of its MRO
// (the module that defined the class, or a base, and the function with it; a wrapper defined
// elsewhere fails, whatever __module__ or __qualname__ it copies), a property, staticmethod or
// classmethod of such functions, a class, a slot descriptor, or a value that is no callable
// and no descriptor (a constant). Runs no Python code.
bool is_scipy_member(PyObject *v, PyTypeObject *owner);

// The Python functions a lookup of `name` on `cls` or a super() call from there can run: those
// of what each class of the MRO binds under it (a function, a property's accessors, a static
// or class method's function). Runs no Python code.
std::vector<rt::Ref> mro_member_functions(PyTypeObject *cls, PyObject *name);

// The `row` and `col` arrays of a COO matrix of SciPy's own classes, read where its
// constructor stores them (attributes or a tuple of coordinates); false (nothing raised) for
// any other object, or while that is not established.
bool scipy_coo_indices(PyObject *o, rt::Ref &row, rt::Ref &col);

// SciPy's index type rule for a new matrix of its matrix classes (the constructor narrows 64-bit
// arrays whose contents fit): int32 while the shape and the stored count fit it. A native
// result past that is left to SciPy.
inline bool fits_int32(Py_ssize_t rows, Py_ssize_t cols, Py_ssize_t stored) {
    return std::max({rows, cols, stored}) <= INT32_MAX;
}

// The SciPy call a new matrix stands for: both lay out the same attributes, each in its own
// order, which shows in vars() and in pickles.
enum class Made {
    FromArrays,  // csr_matrix((data, indices, indptr), shape=...), coo_matrix((data, (row, col)), shape=...)
    Converted,   // csr_matrix(M, dtype=float64, copy=True), coo_matrix(M, copy=True) of another matrix
};

// csr_matrix((data, indices, indptr), shape=(rows, cols)) (csr_array with `as_array`) and
// coo_matrix((data, (row, col)), shape=(rows, cols)) (coo_array) of new arrays that nothing
// else holds: one-dimensional, float64 data and int32 indices of one length, a sound
// structure within the shape, shape and count within int32 (verified under RT_DEBUG_CHECKS).
// Made natively while the SciPy in use is one of the versions verified here, SciPy's
// module-level name is its own class, called as `type` calls a class, and that class's
// construction was checked; otherwise through the name, as the Python-level call would (a
// conversion then converting what it made).
rt::Ref new_csr(bool as_array, const rt::Ref &data, const rt::Ref &indices, const rt::Ref &indptr, Py_ssize_t rows,
                Py_ssize_t cols, Made made = Made::FromArrays);
rt::Ref new_coo(bool as_array, const rt::Ref &data, const rt::Ref &row, const rt::Ref &col, Py_ssize_t rows,
                Py_ssize_t cols, Made made = Made::FromArrays);
// new_coo's matrix made natively; null, nothing made, where new_coo would call SciPy: for a
// shortcut that stands for more of SciPy's code than the constructor.
rt::Ref native_coo(const rt::Ref &data, const rt::Ref &row, const rt::Ref &col, Py_ssize_t rows, Py_ssize_t cols);
// new_csr's matrix (Made::FromArrays) as SciPy's conversion from COO leaves it when every row
// already holds strictly increasing columns: its has_canonical_format asked, which records
// `_has_canonical_format` and then `_has_sorted_indices`, both True. Null, nothing made, unless
// it is made natively: the caller is a shortcut whose own check against SciPy covers the flags.
rt::Ref new_canonical_csr(const rt::Ref &data, const rt::Ref &indices, const rt::Ref &indptr, Py_ssize_t rows,
                          Py_ssize_t cols);
// `A.has_sorted_indices = True` for a CSR matrix: natively for SciPy's own class once that
// setter was checked, else through the property.
void set_sorted_indices(PyObject *A);

// Whether `built` (made by a native shortcut) is what `expected` (made by SciPy's own road
// for the same input) is: the same class and instance attributes in the same order, with
// arrays of the same element type, shape and cell bytes (signs of zero and NaNs included). The
// shortcuts use it to check themselves once.
bool same_sparse(PyObject *built, PyObject *expected);

// What self_check throws when what a check stands for changed while it ran: CheckedOnce leaves
// the check to the next use.
struct CheckInconclusive {};

// A shortcut's check of itself against SciPy: `ok` is whether what it built natively, after
// its road was accepted, is what SciPy's own road gives. A difference is a fault of this
// module, not a SciPy it declines, when nothing `record` holds (what the shortcut stands for)
// was modified since `stamp` (record.stamp() as the check began): under RT_DEBUG_CHECKS it
// raises SystemError naming `what`; in a release build it returns false, and the caller takes
// SciPy's road. A difference after such a modification throws CheckInconclusive. Returns `ok`.
bool self_check(bool ok, const char *what, ScipyRecord &record, uint64_t stamp);

// Changes of state the shortcuts' answers depend on: a count that goes up whenever a class of
// SciPy's, or a record of what a shortcut stands for (scipyrecord.h), turns from SciPy's own
// to changed or back. A "no" given before such a change is asked again.
uint64_t scipy_state_changes();
void note_scipy_state_change();

// record.stamp() (scipyrecord.h), for the checks below.
uint64_t record_stamp(ScipyRecord &record);

// A shortcut's check, run at its first use: `passes(record, check)` runs check() then and gives
// its answer from then on (`record`: what the check stands for; a "no" given while something
// it holds was modified during the check is no answer, and the check is made again at the next
// use); a "no" is asked again (once) after SciPy's state changed
// (scipy_state_changes), as a patch in place at the first use may since have been undone, and
// kept as long as nothing changes (a genuine mismatch costs no repeated check). A "yes" is
// kept for the process. Any Exception the check meets means "not this road" (dropped, never
// the caller's); an interrupt or an exit (KeyboardInterrupt, SystemExit), and a failed
// self_check's SystemError, are the caller's, and leave the check to the next use. The check
// runs SciPy's code, during which another thread may run it too: the first answer stands
// (`decided()` says whether one did).
class CheckedOnce {
public:
    template <class Check>
    bool passes(ScipyRecord &record, Check &&check) {
        if (state_ == State::No && asked_at_ != scipy_state_changes()) state_ = State::Untested;
        if (state_ == State::Untested) {
            uint64_t asked_at = scipy_state_changes(), stamp = record_stamp(record);
            bool yes = false;
            try {
                yes = check();
            } catch (const CheckInconclusive &) {
                PyErr_Clear();
                return false;  // SciPy changed while the check ran: asked again at the next use
            } catch (const rt::PyErr &) {
                if (PyErr_Occurred() &&
                    (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_SystemError)))
                    throw;
            }
            if (!yes) PyErr_Clear();
            if (!yes && record_stamp(record) != stamp) return false;  // likewise
            if (state_ == State::Untested) {
                state_ = yes ? State::Yes : State::No;
                asked_at_ = asked_at;
            }
        }
        return state_ == State::Yes;
    }
    bool decided() const { return state_ != State::Untested; }
    bool passed() const { return state_ == State::Yes; }

private:
    enum class State { Untested, No, Yes } state_ = State::Untested;
    uint64_t asked_at_ = 0;  // scipy_state_changes() when the answer was asked
};

}  // namespace tk
