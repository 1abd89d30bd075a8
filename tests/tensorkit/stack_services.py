"""Stand-ins for the MLinExpr and MQuadExpr members that the stacking routines and their copies
call but that other branches build (MLinExpr.__iadd__ and _copy_full; MQuadExpr's constructor,
shape, _is_compact, _zeros_full, _to_full, _copy_full, _extract_quadexpr, __iadd__, __add__).

`install(monkeypatch)` adds only the members a class still lacks, each doing what the callers
rely on and no more, over the data model the classes have (MLinExpr: _learr, _matmulparts,
_const; MQuadExpr: _qearr, _quadparts, _ndle); as soon as a real member exists it is the one
tested. Delete this file once all of them exist.
"""
import numpy as np

import quovrapy._tensorkit as tk
from quovrapy._nucleus import QuadExpr


def _copies(arr):
    out = np.empty(arr.shape, dtype=object)
    for idx in np.ndindex(arr.shape):
        out[idx] = arr[idx].copy()
    return out


def _lin_elements(e):
    return e._to_full()._learr if e._is_compact else e._learr


def _lin_iadd(self, other):
    if isinstance(other, np.ndarray):
        values = np.broadcast_to(other.astype(np.float64, casting="safe"), self.shape)
        self._convert_to_full()
        for le, c in zip(self._learr.flat, values.flat):
            le.addConstant(float(c))
        return self
    if isinstance(other, tk.MLinExpr):
        added = np.broadcast_to(_lin_elements(other), self.shape)
        self._convert_to_full()
        for le, o in zip(self._learr.flat, added.flat):
            le.add(o)
        return self
    return NotImplemented


def _lin_copy_full(self):
    self._convert_to_full()
    return tk.MLinExpr(_copies(self._learr))


def _quad_init(self, qearr=None, quadparts=None, ndle=None):
    self._qearr, self._quadparts, self._ndle = qearr, quadparts, ndle


def _quad_zeros_full(cls, shape):
    qearr = np.empty(shape, dtype=object)
    for idx in np.ndindex(qearr.shape):
        qearr[idx] = QuadExpr()
    return cls(qearr=qearr, ndle=tk.MLinExpr.zeros(shape))


def _quad_extract_quadexpr(self):
    q = QuadExpr()
    for x, Q, y in self._quadparts:
        Q = Q.tocoo()
        for i, j, c in zip(Q.row, Q.col, Q.data):
            q.add(x._vararr[i] * y._vararr[j], float(c))
    return q


def _quad_to_full(self):
    q = self._extract_quadexpr()
    qearr = np.empty(self.shape, dtype=object)
    for idx in np.ndindex(qearr.shape):
        qearr[idx] = QuadExpr(q)
    return tk.MQuadExpr(qearr=qearr, ndle=tk.MLinExpr(_copies(_lin_elements(self._ndle))))


def _quad_copy_full(self):
    return tk.MQuadExpr(qearr=_copies(self._qearr), ndle=tk.MLinExpr(_copies(_lin_elements(self._ndle))))


def _quad_iadd(self, other):
    if isinstance(other, (np.ndarray, tk.MLinExpr)):
        self._ndle += other
        return self
    return NotImplemented


def _quad_add(self, other):
    if isinstance(other, tk.MVar):
        ndle = tk.MLinExpr(_copies(_lin_elements(self._ndle)))
        ndle += tk.MLinExpr._from_mvar(other, force_full=True)
        return tk.MQuadExpr(qearr=_copies(self._qearr), ndle=ndle)
    return NotImplemented


MEMBERS = {
    "MLinExpr": {"__iadd__": _lin_iadd, "_copy_full": _lin_copy_full},
    "MQuadExpr": {
        "__init__": _quad_init,
        "shape": property(lambda self: self._ndle.shape),
        "_is_compact": property(lambda self: self._quadparts is not None),
        "_zeros_full": classmethod(_quad_zeros_full),
        "_extract_quadexpr": _quad_extract_quadexpr,
        "_to_full": _quad_to_full,
        "_copy_full": _quad_copy_full,
        "__iadd__": _quad_iadd,
        "__add__": _quad_add,
    },
}


def install(monkeypatch):
    for cls_name, members in MEMBERS.items():
        cls = getattr(tk, cls_name)
        for name, member in members.items():
            if name not in vars(cls):
                monkeypatch.setattr(cls, name, member, raising=False)
