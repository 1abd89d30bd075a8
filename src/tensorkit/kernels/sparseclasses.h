// sparseclasses.h - objects of SciPy's own sparse classes, read and made without SciPy's
// Python code.
//
// Owns: which objects are exactly of one of SciPy's sparse classes (the matrix and the array
// class of each format; a subclass is neither, as it may define its own members), their shape
// and format read from what SciPy's constructors store, and new CSR and COO matrices laid out
// as SciPy's constructors lay them out. All of it depends on how the SciPy in use lays out
// its objects, so each piece is learnt from, and checked against, objects that SciPy itself
// builds, once per process and again whenever such a class has been changed; while a check
// fails, the caller is told to take SciPy's own road. Does not own reading or converting the
// matrices' arrays (csrparts.h).
#pragma once
#include "tensorkit/_tensorkit.h"

namespace tk {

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
// scipy.sparse.issparse(o) where it is known without asking: 1 for an object of one of
// SciPy's sparse classes, 0 for an object of a class no sparse matrix can have (numbers, str,
// None, ndarray), -1 for anything else (the caller asks SciPy).
int known_sparse(PyObject *o);

// The `row` and `col` arrays of a COO matrix of SciPy's own classes, read where its
// constructor stores them (attributes or a tuple of coordinates); false (nothing raised) for
// any other object, or while that is not established.
bool scipy_coo_indices(PyObject *o, rt::Ref &row, rt::Ref &col);

// csr_matrix((data, indices, indptr), shape=(rows, cols)) (csr_array with `as_array`) and
// coo_matrix((data, (row, col)), shape=(rows, cols)) (coo_array) of new arrays that nothing
// else holds: one-dimensional, float64 data and int32 indices of one length, a sound
// structure within the shape, shape and count within int32. Made natively while SciPy's
// module-level name is its own class and that class's construction was checked; otherwise
// through the name, as the Python-level call would.
rt::Ref new_csr(bool as_array, const rt::Ref &data, const rt::Ref &indices, const rt::Ref &indptr, Py_ssize_t rows,
                Py_ssize_t cols);
rt::Ref new_coo(bool as_array, const rt::Ref &data, const rt::Ref &row, const rt::Ref &col, Py_ssize_t rows,
                Py_ssize_t cols);
// new_coo's matrix made natively; null, nothing made, where new_coo would call SciPy's
// constructor: for a shortcut that stands for more of SciPy's code than the constructor.
rt::Ref native_coo(const rt::Ref &data, const rt::Ref &row, const rt::Ref &col, Py_ssize_t rows, Py_ssize_t cols);
// new_csr's matrix as SciPy's conversion from COO leaves it when every row already holds
// strictly increasing columns: its has_canonical_format asked, which records
// `_has_canonical_format` and then `_has_sorted_indices`, both True. Null, nothing made, unless
// it is built natively (the inputs and the class as new_csr builds them natively): the caller
// is a shortcut whose own check against SciPy covers these flags.
rt::Ref new_canonical_csr(const rt::Ref &data, const rt::Ref &indices, const rt::Ref &indptr, Py_ssize_t rows,
                          Py_ssize_t cols);
// `A.has_sorted_indices = True` for a CSR matrix: natively for SciPy's own class once that
// setter was checked, else through the property.
void set_sorted_indices(PyObject *A);

// Whether `built` (made by a native shortcut) is what `expected` (made by SciPy's own road
// for the same input) is: the same class and instance attributes (`ordered`: in the same
// insertion order, as vars() shows them), with arrays of the same element type, shape and
// cell bytes (signs of zero and NaNs included). The shortcuts use it to check themselves once.
bool same_sparse(PyObject *built, PyObject *expected, bool ordered = false);

// A shortcut's check, run once per process at its first use: `state` (starting at -1) becomes
// 1 when check() says yes, 0 when it says no or raises (the error is dropped: the shortcut is
// then simply not taken).
bool checked_once(int &state, bool (*check)());

}  // namespace tk
