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


def rearranged(e, how):
    """`how` applied to the element arrays of e: a new expression holding e's own elements at
    other places (np.transpose gives the transposed view the matrix classes have no `.T` for);
    for a NumPy array, how(e). A compact expression is made full first, as indexing makes it."""
    if isinstance(e, np.ndarray):
        return how(e)
    if isinstance(e, tk.MLinExpr):
        e._convert_to_full()
        return tk.MLinExpr(how(e._learr))
    if isinstance(e, tk.MQuadExpr):
        e._convert_to_full()
        return tk.MQuadExpr(qearr=how(e._qearr), ndle=rearranged(e._ndle, how))
    return tk.MNLExpr(how(e._nlearr))


# (target, operand) of an in-place operation, both taken from one 3 x 3 expression (or from the
# NumPy array of its values, the oracle) and sharing its elements at other positions
OVERLAPS = {
    "shifted rows": lambda a: (a[1:], a[:-1]),
    "shifted back": lambda a: (a[:-1], a[1:]),
    "shifted columns": lambda a: (a[:, 1:], a[:, :-1]),
    "reversed target": lambda a: (a[::-1], a),
    "reversed operand": lambda a: (a, a[::-1, ::-1]),
    "one element broadcast": lambda a: (a, a[0, 0]),
    "0-d views": lambda a: (a[1, 1, ...], a[0, 0, ...]),
    "0-d view of itself": lambda a: (a[2, 2, ...], a[2, 2, ...]),
    "one-element views": lambda a: (a[2:, 2:], a[:1, :1]),
    "first row broadcast": lambda a: (a, a[0]),
    "column broadcast": lambda a: (a[:, 1:], a[:, :1]),
    "transposed": lambda a: (a, rearranged(a, np.transpose)),
    "transposed target": lambda a: (rearranged(a, np.transpose)[1:], a[:-1]),
    "reordered copy": lambda a: (a, rearranged(a, lambda arr: arr[::-1].copy())),
    "itself": lambda a: (a, a),
}


def in_place_on_overlap(op, overlap, expr, values):
    """op(target, operand) on the views OVERLAPS[overlap] of `expr` (the target returned), and
    the same on the views of `values`, the NumPy array of expr's values, which changes in place
    as NumPy's semantics give (an overlapping operand read as it was before)."""
    target, operand = OVERLAPS[overlap](expr)
    assert op(target, operand) is target
    op(*OVERLAPS[overlap](values))


def contents(e):
    """What a refused operation must leave alone: every element's identity and value (its text;
    for an NLExpr, its tree object), a compact expression's parts and constants, and an
    MQuadExpr's linear part."""
    def cells(arr, value):
        return [(id(el), value(el)) for el in arr.flat]

    if isinstance(e, tk.MLinExpr) and e._is_compact:
        parts = [(id(A), sp.csr_matrix(A).toarray().tolist(), id(x)) for A, x in e._matmulparts]
        return id(e._const), e._const.tolist(), id(e._matmulparts), parts
    if isinstance(e, tk.MLinExpr):
        return cells(e._learr, repr)
    if isinstance(e, tk.MQuadExpr) and e._is_compact:
        parts = [(id(x), sp.coo_matrix(Q).toarray().tolist(), id(y)) for x, Q, y in e._quadparts]
        return id(e._quadparts), parts, id(e._ndle), contents(e._ndle)
    if isinstance(e, tk.MQuadExpr):
        return cells(e._qearr, repr), id(e._ndle), contents(e._ndle)
    return cells(e._nlearr, lambda el: id(getattr(el, "_root", el)))
