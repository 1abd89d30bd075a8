# Builders of real matrix objects for the tests of code that reads them (the model-building
# utilities, MNLExpr's conversions): object arrays of given elements, compact MLinExpr objects,
# one-element handles, and a spy on a member that still runs the real one.
import numpy as np
import scipy.sparse as sp

import quovrapy._tensorkit as tk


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


def compact_mquadexpr(x, y, linear):
    """A real compact MQuadExpr of one element: x * y plus the one-element compact MLinExpr
    `linear`."""
    one = sp.coo_matrix(np.ones((1, 1)))
    q = tk.MQuadExpr(quadparts=[(tk.MVar.fromlist([x]), one, tk.MVar.fromlist([y]))], ndle=linear)
    assert q._is_compact
    return q


def one_element_handle(cls, element):
    """A one-element matrix handle of the module's class `cls`."""
    return cls(object_array([element]))


def record_calls(monkeypatch, cls, name):
    """The objects whose member `name` of `cls` runs from now on (the real member still runs)."""
    seen = []
    member = getattr(cls, name)
    monkeypatch.setattr(cls, name, lambda self: seen.append(self) or member(self))
    return seen


def record_to_full(monkeypatch):
    """The MLinExpr objects whose _to_full() runs from now on."""
    return record_calls(monkeypatch, tk.MLinExpr, "_to_full")
