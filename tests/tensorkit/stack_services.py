"""Stand-ins for the members the stacking routines and their copies call but that other branches
build: MLinExpr.__iadd__ and _copy_full, MQuadExpr.__iadd__ and __add__ (the linear members
that MQuadExpr's own copies call come from linear_services).

`install(monkeypatch)` adds only the members a class still lacks, each doing what the callers
rely on and no more, over the data model the classes have (MLinExpr: _learr, _matmulparts,
_const; MQuadExpr: _qearr, _ndle); as soon as a real member exists it is the one tested.
Delete this file once all of them exist.
"""
import numpy as np

import linear_services
import quovrapy._tensorkit as tk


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
    "MQuadExpr": {"__iadd__": _quad_iadd, "__add__": _quad_add},
}


def install(monkeypatch):
    linear_services.install(monkeypatch)
    for cls_name, members in MEMBERS.items():
        cls = getattr(tk, cls_name)
        for name, member in members.items():
            if name not in vars(cls):
                monkeypatch.setattr(cls, name, member, raising=False)
