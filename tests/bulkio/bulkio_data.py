# Data of the bulk-loading tests: column-wise model arguments built from a SciPy CSC matrix
# (the oracle for what the library must have stored) and readers of what the stand-in
# library holds.
import numpy as np
import scipy.sparse as sp

from quovrapy import _standin


def csc_args(A, sense, rhs, **extra):
    """Keyword arguments of a load of the CSC matrix A (the library's column-wise form)."""
    A = sp.csc_matrix(A)
    A.sort_indices()
    return dict(
        numvars=A.shape[1], numconstrs=A.shape[0], sense=sense, rhs=np.asarray(rhs, dtype=np.float64),
        vbeg=A.indptr[:-1].astype(np.uint64), vlen=np.diff(A.indptr).astype(np.int32),
        vind=A.indices.astype(np.int32), vval=A.data.astype(np.float64), **extra)


# 2 constraints x 3 variables; column 1 is empty, so its start equals the next column's.
SMALL_A = np.array([[1.0, 0.0, 2.0], [3.0, 0.0, 0.0]])


def stored_matrix(model, shape):
    return np.array([[_standin.get_coeff(model, i, j) for j in range(shape[1])] for i in range(shape[0])])


def stored_qterms(model):
    return _standin.qterms(model)
