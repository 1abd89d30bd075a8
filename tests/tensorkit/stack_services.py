"""Stand-ins for the MQuadExpr members the stacking routines and their copies call but that
another branch builds: MQuadExpr.__iadd__ and __add__.

`install(monkeypatch)` adds only the members the class still lacks, each doing what the callers
rely on and no more, over the data model the class has (_qearr, _ndle); as soon as a real member
exists it is the one tested. Delete this file once both exist.
"""
import numpy as np

import quovrapy._tensorkit as tk


def _copies(arr):
    out = np.empty(arr.shape, dtype=object)
    for idx in np.ndindex(arr.shape):
        out[idx] = arr[idx].copy()
    return out


def _lin_elements(e):
    return e._to_full()._learr if e._is_compact else e._learr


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
    "MQuadExpr": {"__iadd__": _quad_iadd, "__add__": _quad_add},
}


def install(monkeypatch):
    for cls_name, members in MEMBERS.items():
        cls = getattr(tk, cls_name)
        for name, member in members.items():
            if name not in vars(cls):
                monkeypatch.setattr(cls, name, member, raising=False)
