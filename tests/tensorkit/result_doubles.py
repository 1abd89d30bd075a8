"""A recording stand-in for MNLExpr, the class MLinExpr hands its nonlinear results to:
`NLDouble._from_mlinexpr(e)` keeps e, and each operator answers with a record (op, left,
right) of the call, so tests see which operand went where. The fixture `nl_double` puts it
in place of the module-level name, which the members read when they run."""
import pytest

import quovrapy._tensorkit as tk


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
def nl_double(monkeypatch):
    monkeypatch.setattr(tk, "MNLExpr", NLDouble)
    return NLDouble
