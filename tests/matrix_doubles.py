# Minimal linear and quadratic matrix expressions for tests of the code that reads them (the
# model-building utilities, MNLExpr's conversions): only the members those read (item,
# _is_compact, _learr, getConstant, _to_full, shape, _qearr, _ndle, _extract_quadexpr), over
# object arrays of the core module's expressions. They subclass the classes of
# quovrapy._tensorkit, so that its instance tests see them as those classes.
import numpy as np

import quovrapy._tensorkit as tk
from quovrapy._nucleus import LinExpr, QuadExpr


def object_array(items, shape=None):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr.reshape(shape if shape is not None else (len(items),))


class FullMLinExpr(tk.MLinExpr):
    _is_compact = False

    def __init__(self, learr):
        self._learr = learr

    @property
    def shape(self):
        return self._learr.shape

    def item(self):
        return LinExpr(self._learr.item())

    def getConstant(self):
        return np.vectorize(lambda le: le.getConstant(), otypes=[float])(self._learr)

    def _to_full(self):
        return FullMLinExpr(np.vectorize(LinExpr, otypes=[object])(self._learr))


class CompactMLinExpr(tk.MLinExpr):
    """Holds its value apart from any element array; _to_full() builds new elements."""

    _is_compact = True
    _learr = None

    def __init__(self, items, shape=None):
        self._items, self._shape = items, shape
        self.to_full_calls = 0

    @property
    def shape(self):
        return self._shape if self._shape is not None else (len(self._items),)

    def _to_full(self):
        self.to_full_calls += 1
        return FullMLinExpr(object_array([LinExpr(le) for le in self._items], self._shape))

    def item(self):
        return self._to_full().item()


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
