"""Stand-ins for the matrix classes that MLinExpr hands its results to and that are built in
other steps: `QuadDouble` for MQuadExpr (its two keyword constructors, zeros,
_allows_compact and _from_quad_expr, keeping what it was given so tests can value it) and
`NLDouble` for MNLExpr (_from_mlinexpr and the operators, each answering with a record of
the call). The fixtures `quad_double` and `nl_double` put them in place of the module-level
names, which the members read when they run."""
import numpy as np
import pytest

import quovrapy._tensorkit as tk


class QuadDouble:
    def __init__(self, qearr=None, quadparts=None, ndle=None):
        self.qearr, self.quadparts, self.ndle = qearr, quadparts, ndle
        self.zeros_of = self.from_quad_expr = None

    @staticmethod
    def _allows_compact(shape):
        return len(shape) < 3 and all(d <= 1 for d in shape)

    @classmethod
    def zeros(cls, shape):
        q = cls()
        q.zeros_of = tuple(shape)
        return q

    @classmethod
    def _from_quad_expr(cls, qe):
        q = cls()
        q.from_quad_expr = qe
        return q

    @property
    def shape(self):
        return self.zeros_of if self.zeros_of is not None else self.ndle.shape

    def value(self, oracle):
        """The value under the oracle's solution, from what the double was given."""
        if self.zeros_of is not None:
            return np.zeros(self.zeros_of)
        if self.from_quad_expr is not None:
            return np.array(oracle.of(self.from_quad_expr))
        total = oracle.of(self.ndle)
        if self.qearr is not None:
            return total + np.vectorize(oracle.of, otypes=[float])(self.qearr)
        for u, Q, v in self.quadparts:
            total = total + np.array([oracle.var(w) for w in u._vararr]) @ Q @ np.array([oracle.var(w) for w in v._vararr])
        return total


class NLDouble:
    """MNLExpr._from_mlinexpr(e) gives NLDouble(e); `op` with another operand gives the tuple
    (op, left, right), the double on the side it was written."""

    __array_ufunc__ = None  # NumPy arrays leave their operators to the double

    def __init__(self, source):
        self.source = source

    @classmethod
    def _from_mlinexpr(cls, fromobj):
        return cls(fromobj)


def _record(op, reflected):
    if reflected:
        return lambda self, other: (op, other, self)
    return lambda self, other: (op, self, other)


for _op, _name in [("*", "mul"), ("/", "truediv"), ("**", "pow")]:
    setattr(NLDouble, "__%s__" % _name, _record(_op, False))
    setattr(NLDouble, "__r%s__" % _name, _record(_op, True))


@pytest.fixture
def quad_double(monkeypatch):
    monkeypatch.setattr(tk, "MQuadExpr", QuadDouble)
    return QuadDouble


@pytest.fixture
def nl_double(monkeypatch):
    monkeypatch.setattr(tk, "MNLExpr", NLDouble)
    return NLDouble
