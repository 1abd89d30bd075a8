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


# ---- sparse matrices of a broken structure

def misnamed_class(cls):
    """A subclass of SciPy's sparse class `cls` whose class-level `format` names another format:
    SciPy's methods still read its arrays as `cls` lays them out."""
    return type("Misnamed" + cls.__name__, (cls,), {"format": "dok"})


def _instance_format_settable():
    try:
        sp.csr_matrix((1, 1)).format = "lil"
    except AttributeError:
        return False
    return True


# How a sparse matrix says its format: as its class does, through a subclass naming another,
# or through an instance attribute hiding the class's text (only where SciPy's `format` is a
# plain class value, SciPy 1.9; a property refuses the assignment later).
MISNAMINGS = ["plain", "misnamed subclass"] + (["misnamed instance"] if _instance_format_settable() else [])


def misnamed(M, misnaming):
    """M's arrays held as `misnaming` (MISNAMINGS) says: a sound M is given to the subclass's
    constructor, as SciPy's constructor of M's own class took them."""
    if misnaming == "misnamed subclass":
        arrays = (M.data, (M.row, M.col)) if M.format == "coo" else (M.data, M.indices, M.indptr)
        return misnamed_class(type(M))(arrays, shape=M.shape)
    if misnaming == "misnamed instance":
        M.format = "lil"
    return M


def _broken(make_sound, fault):
    """A 3 x 3 matrix built soundly by `make_sound` (held as `misnaming` says), then changed by
    `fault(A)` as a caller's code can change it after SciPy's constructor checked it."""
    def make(misnaming="plain"):
        A = misnamed(make_sound(np.array([[1.0, 2.0, 0.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]])), misnaming)
        fault(A)
        return A
    return make


def _set(name, index, value):
    return lambda A: getattr(A, name).__setitem__(index, value)


def _replace(name, value):
    return lambda A: setattr(A, name, value(getattr(A, name)))


# Where SciPy copies a CSR matrix without converting it, its own length checks may speak first.
LENGTH = "index pointer has the wrong length|index pointer size"

# label -> (maker, exception, message); SciPy's own conversions and products would read or
# write past the arrays of each of these.
BROKEN_SPARSE = {
    "csr index past the columns": (_broken(sp.csr_matrix, _set("indices", 2, 7)), IndexError,
                                   "index 7 is out of bounds for axis 1 with size 3"),
    "csr index 10**9": (_broken(sp.csr_matrix, _set("indices", 4, 10**9)), IndexError, "index 1000000000 is out"),
    "csr negative index": (_broken(sp.csr_matrix, _set("indices", 1, -1)), IndexError, "index -1 is out of bounds"),
    "csr int64 index past the columns": (
        _broken(sp.csr_matrix, _replace("indices", lambda a: np.array([0, 1, 1, 0, 2**40], np.int64))), IndexError,
        "index 1099511627776 is out"),
    "csr strided index past the columns": (
        _broken(sp.csr_matrix, _replace("indices", lambda a: np.repeat(np.array([0, 1, 9, 0, 2], a.dtype), 2)[::2])),
        IndexError, "index 9 is out"),
    "csr decreasing indptr": (_broken(sp.csr_matrix, _set("indptr", 1, 4)), ValueError, "index pointer decreases"),
    "csr indptr one too long": (_broken(sp.csr_matrix, _replace("indptr", lambda a: np.append(a, a[-1]))),
                                ValueError, LENGTH),
    "csr indptr one too short": (_broken(sp.csr_matrix, _replace("indptr", lambda a: a[:-1])),
                                 ValueError, LENGTH),
    "csr indptr not from 0": (_broken(sp.csr_matrix, _set("indptr", 0, 1)), ValueError,
                              "index pointer (does not start at 0|should start with 0)"),
    "csr indptr past the entries": (_broken(sp.csr_matrix, _set("indptr", 3, 9)), ValueError,
                                    "index pointer exceeds the stored entries|Last value of index pointer"),
    "csr data shorter than indices": (_broken(sp.csr_matrix, _replace("data", lambda a: a[:-1])), ValueError,
                                      "data and indices differ in length|indices and data should have the same size|"
                                      "index pointer exceeds the stored entries"),
    "csr array index past the columns": (_broken(sp.csr_array, _set("indices", 0, 3)), IndexError,
                                         "index 3 is out of bounds for axis 1"),
    "csc index past the rows": (_broken(sp.csc_matrix, _set("indices", 2, 7)), IndexError,
                                "index 7 is out of bounds for axis 0 with size 3"),
    "csc array decreasing indptr": (_broken(sp.csc_array, _set("indptr", 2, 0)), ValueError,
                                    "index pointer decreases"),
    "bsr block index past the block columns": (_broken(lambda a: sp.bsr_matrix(a, blocksize=(1, 3)),
                                                       _set("indices", 0, 1)), IndexError,
                                               "index 1 is out of bounds for axis 1 with size 1"),
    # Where SciPy rebuilds a COO matrix (a copy, a negation) its constructor checks the
    # coordinates itself, with a ValueError of its own words.
    "coo row past the rows": (_broken(sp.coo_matrix, _set("row", 0, 5)), (IndexError, ValueError),
                              "index 5 is out of bounds for axis 0 with size 3|exceeds matrix dimension"),
    "coo negative column": (_broken(sp.coo_matrix, _set("col", 1, -2)), (IndexError, ValueError),
                            "index -2 is out of bounds for axis 1 with size 3|negative (axis 1|column) index"),
    "coo array column past the columns": (_broken(sp.coo_array, _set("col", 4, 3)), (IndexError, ValueError),
                                          "index 3 is out of bounds for axis 1|exceeds matrix dimension"),
    "coo rows shorter than data": (_broken(sp.coo_matrix, _replace("row", lambda a: a[:-1])), ValueError,
                                   "data and coordinates differ in length|same length"),
}

# One fault of each format, for the tables of the operators that take any sparse operand.
BROKEN_KINDS = ["csr index past the columns", "csr indptr past the entries", "csc index past the rows",
                "coo negative column"]
