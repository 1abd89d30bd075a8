"""Stand-ins for the MLinExpr and MVar members that MQuadExpr calls but that other branches
build (MLinExpr.copy, _normalize, clear, item assignment and +, MVar's reflected @).

`install(monkeypatch)` adds only the members the classes still lack, each doing what
MQuadExpr relies on and no more, over the stored fields the linear class already has; as
soon as a real member exists it is the one tested. Delete this file once all of them exist.
"""
import numbers

import numpy as np
import scipy.sparse as sp

from quovrapy._nucleus import LinExpr, Var
from quovrapy._tensorkit import MLinExpr, MVar


def _elements(e):
    """The LinExpr array of an MLinExpr (a compact one read through a full copy)."""
    return e._to_full()._learr if e._is_compact else e._learr


def _object_array(shape, make):
    out = np.empty(shape, dtype=object)
    for idx in np.ndindex(shape):
        out[idx] = make(idx)
    return out


def copy(self):
    if self._is_compact and MLinExpr._keep_compact == 1:
        A, x, b = self._extract_Axb()
        parts = [] if A is None else [(sp.csr_matrix(A, copy=True), MVar(x._vararr))]
        return MLinExpr(matmulparts=parts, b=b.copy())
    self._convert_to_full()
    return MLinExpr(_object_array(self._learr.shape, lambda idx: self._learr[idx].copy()))


def _normalize(self):
    if not self._is_compact:
        for le in self._learr.flat:
            le._normalize()


def clear(self):
    if self._is_compact:
        self._matmulparts = []
        self._const.fill(0.0)
    else:
        for le in self._learr.flat:
            le.clear()


def _as_linexprs(value):
    """New LinExpr objects holding the value's terms, in the value's shape."""
    if isinstance(value, (Var, LinExpr)):
        return np.array(LinExpr(value), dtype=object)
    if isinstance(value, MVar):
        arr = value._vararr
    elif isinstance(value, MLinExpr):
        arr = _elements(value)
    else:
        arr = np.asarray(value, dtype=np.float64)
    return _object_array(arr.shape, lambda idx: LinExpr(arr[idx]))


def __setitem__(self, obj, value):
    # Everything is converted and broadcast before the first element changes.
    self._convert_to_full()
    targets = np.asarray(self._learr[obj])
    values = list(np.broadcast_to(_as_linexprs(value), targets.shape).flat)
    for t, v in zip(targets.flat, values):
        t.clear()
        t.add(v)


def __add__(self, other):
    if isinstance(other, MLinExpr):
        other = _elements(other)
    elif isinstance(other, (np.ndarray, numbers.Number)):
        other = np.asarray(other, dtype=np.float64)
    else:
        return NotImplemented
    return MLinExpr(np.asarray(_elements(self) + other, dtype=object))


def __rmatmul__(self, other):
    return MLinExpr._from_matmul_right(A=other, x=self)


MEMBERS = {
    MLinExpr: {"copy": copy, "_normalize": _normalize, "clear": clear, "__setitem__": __setitem__, "__add__": __add__},
    MVar: {"__rmatmul__": __rmatmul__},
}


def install(monkeypatch):
    for cls, members in MEMBERS.items():
        for name, member in members.items():
            if not hasattr(cls, name):
                monkeypatch.setattr(cls, name, member, raising=False)
