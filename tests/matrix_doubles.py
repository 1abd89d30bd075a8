# Minimal quadratic matrix expressions for tests of the code that reads them (the
# model-building utilities, MNLExpr's conversions): only the members those read (item,
# _is_compact, shape, _qearr, _ndle, _extract_quadexpr), over object arrays of the core
# module's expressions and a real MLinExpr as the linear part. They subclass MQuadExpr, so
# that instance tests see them as that class. Also a builder of real compact MLinExpr objects.
import numpy as np
import scipy.sparse as sp

import quovrapy._tensorkit as tk
from quovrapy._nucleus import QuadExpr


def object_array(items, shape=None):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr.reshape(shape if shape is not None else (len(items),))


def compact_mlinexpr(variables, constants, shape=None):
    """A real compact MLinExpr of one element per variable, variable + constant, in `shape`
    (one dimension by default; () for a single element)."""
    n = len(variables)
    b = np.array(constants, dtype=float).reshape(shape if shape is not None else (n,))
    e = tk.MLinExpr(matmulparts=[(sp.csr_matrix(np.eye(n)), tk.MVar.fromlist(list(variables)))], b=b)
    assert e._is_compact
    return e


def record_to_full(monkeypatch):
    """The MLinExpr objects whose _to_full() runs from now on (the real member still runs)."""
    seen = []
    to_full = tk.MLinExpr._to_full
    monkeypatch.setattr(tk.MLinExpr, "_to_full", lambda self: seen.append(self) or to_full(self))
    return seen


class FullMQuadExpr(tk.MQuadExpr):
    _is_compact = False

    def __init__(self, qearr, ndle):
        self._qearr, self._ndle = qearr, ndle

    @property
    def shape(self):
        return self._ndle.shape

    def item(self):
        q = QuadExpr(self._qearr.item())
        q.add(self._ndle.item())
        return q


class CompactMQuadExpr(tk.MQuadExpr):
    """At most one cell: its quadratic terms come from _extract_quadexpr()."""

    _is_compact = True
    _qearr = None

    def __init__(self, qe=None, ndle=None):
        self._qe, self._ndle = qe, ndle
        self.extract_calls = 0

    @property
    def shape(self):
        return self._ndle.shape

    def _extract_quadexpr(self):
        self.extract_calls += 1
        return QuadExpr(self._qe)
