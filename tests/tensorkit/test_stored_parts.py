"""Stored parts of a broken structure (their arrays rewritten after SciPy's constructor checked
them) on every road that hands them to SciPy: each raises the error the native kernels raise
for the same fault, before any of SciPy's compiled routines reads the arrays, whichever
function SciPy's names are bound to (a pass-through wrapper puts the native stand-ins aside)
and whatever format the part's `format` names (SciPy's methods read the arrays as its class
lays them out)."""
import numpy as np
import pytest
import scipy.sparse as sp

from matrix_builders import BROKEN_SPARSE, MISNAMINGS, misnamed
from oracle import Valuation
from quovrapy._tensorkit import MLinExpr, MQuadExpr, MVar

# ---------------------------------------------------------------- linear parts


def csr(rows, index, misnaming="plain"):
    """A rows x 5 CSR matrix of three entries per row (the first in column 0), of index type
    `index`, held as `misnaming` (MISNAMINGS) says."""
    A = np.zeros((rows, 5))
    for i in range(rows):
        A[i, [0, (i + 1) % 5, (i + 3) % 5]] = [1.0 + i, -2.0, 0.5]
    M = misnamed(sp.csr_matrix(A), misnaming)
    M.indices, M.indptr = M.indices.astype(index), M.indptr.astype(index)
    return M


def out_of_bounds(k, M):
    # The index runs along the rows of a CSC matrix, along the columns of a CSR one.
    axis = 0 if isinstance(M, sp.csc_matrix) else 1
    return IndexError, "index %d is out of bounds for axis %d with size %d" % (k, axis, M.shape[axis])


POINTER_TEXT = {
    "wrong length": "sparse matrix index pointer has the wrong length",
    "decreases": "sparse matrix index pointer decreases",
    "past": "sparse matrix index pointer exceeds the stored entries",
    "not from 0": "sparse matrix index pointer does not start at 0",
}
ONE_DIMENSIONAL = (ValueError, "sparse matrix arrays must be one-dimensional")


def column_past_the_end(M):
    M.indices[0] = M.shape[0 if isinstance(M, sp.csc_matrix) else 1] + 2
    return out_of_bounds(M.indices[0], M)


def negative_index(M):
    M.indices[-1] = -1
    return out_of_bounds(-1, M)


def pointers(rewrite, text):
    def fault(M):
        rewrite(M)
        return ValueError, POINTER_TEXT[text]
    return fault


def two_dimensional(name):
    def fault(M):
        setattr(M, name, getattr(M, name).reshape(1, -1) if name == "indices" else getattr(M, name).reshape(-1, 1))
        return ONE_DIMENSIONAL
    return fault


# Each rewrites a matrix's arrays and gives the error (type, text) every road raises for it.
LINEAR_FAULTS = {
    "column past the end": column_past_the_end,
    "negative index": negative_index,
    "pointers decrease": pointers(lambda M: M.indptr.__setitem__(-2, M.indptr[-1] + 1), "decreases"),
    "pointers past the entries": pointers(lambda M: M.indptr.__setitem__(-1, M.indptr[-1] + 5), "past"),
    "pointer array too short": pointers(lambda M: setattr(M, "indptr", M.indptr[:-1].copy()), "wrong length"),
    "fewer values than indices": pointers(lambda M: setattr(M, "data", M.data[:-1].copy()), "past"),
    "the pointers as indices": pointers(lambda M: setattr(M, "indices", M.indptr), "past"),
    "pointers not from 0": pointers(lambda M: M.indptr.__setitem__(0, 1), "not from 0"),
    "indices two-dimensional": two_dimensional("indices"),
    "values two-dimensional": two_dimensional("data"),
}


def compact(model, rows, M):
    """A compact MLinExpr of `rows` elements (shape () for None) whose one part is M as it is."""
    e = MLinExpr._from_compact_affine_expr(b=np.zeros(() if rows is None else rows))
    e._matmulparts = [(M, model.addMVar(M.shape[1]))]
    return e


def sound(model):
    return compact(model, 4, csr(4, np.int32))


def summarised_repr(model, e):
    # Only the elements NumPy shows are built, from the rows SciPy selects.
    with np.printoptions(threshold=1, edgeitems=1):
        return repr(e)


def merge_after_another(model, e):
    e._matmulparts.insert(0, (csr(4, np.int32), model.addMVar(5)))
    e._concat_matmulparts()


def solved(model, e):
    model.update()
    Valuation(model)
    return e.getValue()


def in_place(model, operand):
    e = sound(model)
    e += operand


# name -> (the broken matrix's holder: "part" of four rows, "row" of an operand of one
# element, a CSC "operand" given; the call; the scipy.sparse functions the road calls by name).
LINEAR_ROADS = {
    "e + f (stack)": ("part", lambda m, e: e + sound(m), ["hstack"]),
    "e + x (stack)": ("part", lambda m, e: e + m.addMVar(4), ["hstack"]),
    "merged parts (stack)": ("part", merge_after_another, ["hstack"]),
    "e + t (broadcast)": ("part", lambda m, e: e + m.addMVar(()), ["kron", "hstack"]),
    "x + s (broadcast row)": ("row", lambda m, s: m.addMVar(4) + s, ["kron", "hstack"]),
    "f += s (broadcast row in place)": ("row", in_place, ["kron"]),
    "s * array (broadcast row)": ("row", lambda m, s: s * np.arange(1.0, 5.0), ["kron"]),
    "e * array": ("part", lambda m, e: e * np.arange(1.0, 5.0), []),
    "f += e (in place)": ("part", in_place, []),
    "e @ M (product)": ("part", lambda m, e: e @ np.ones((4, 3)), []),
    "M @ e (product)": ("part", lambda m, e: np.ones((3, 4)) @ e, []),
    "e @ x (quadratic product)": ("part", lambda m, e: e @ m.addMVar(4), []),
    "e @ f (quadratic product)": ("part", lambda m, e: e @ sound(m), []),
    "f @ e (quadratic product)": ("part", lambda m, e: sound(m) @ e, []),
    "getValue": ("part", solved, []),
    "summarised repr": ("part", summarised_repr, []),
    "CSC operand converted": ("operand", lambda m, A: MLinExpr._from_compact_affine_expr(A=A, x_right=m.addMVar(4)), []),
}
LINEAR_CASES = [pytest.param(road, wrapped, id=road + (" with " + "+".join(wrapped) if wrapped else ""))
                for road, (_, _, names) in LINEAR_ROADS.items()
                for wrapped in [()] + [(name,) for name in names] + ([tuple(names)] if len(names) > 1 else [])]


def wrap(monkeypatch, names):
    for name in names:
        original = getattr(sp, name)
        monkeypatch.setattr(sp, name, lambda *args, _f=original, **kwargs: _f(*args, **kwargs))


@pytest.mark.parametrize("misnaming", MISNAMINGS)
@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("fault", LINEAR_FAULTS)
@pytest.mark.parametrize("road,wrapped", LINEAR_CASES)
def test_broken_linear_parts_raise_the_native_error_on_every_road(model, monkeypatch, road, wrapped, fault, index,
                                                                   misnaming):
    holder, call, _ = LINEAR_ROADS[road]
    if holder == "operand":
        M = misnamed(csr(4, index).T.tocsc(), misnaming)  # 5 x 4
        M.indices, M.indptr = M.indices.astype(index), M.indptr.astype(index)
    else:
        M = csr(1 if holder == "row" else 4, index, misnaming)
    exc, text = LINEAR_FAULTS[fault](M)
    operand = M if holder == "operand" else compact(model, None if holder == "row" else 4, M)
    part = None if holder == "operand" else operand._matmulparts[0]
    wrap(monkeypatch, wrapped)
    with pytest.raises(exc) as raised:
        call(model, operand)
    assert str(raised.value) == text
    if part is not None:
        assert any(p is part for p in operand._matmulparts)  # nothing merged in its place


# A sound CSC part whose `format` says "csr": SciPy picks some routines by that text (its stacks'
# csr_hstack, its products' `format + "_matvecs"`), so the arrays are held to that layout too.
@pytest.mark.parametrize("road,wrapped", [case for case in LINEAR_CASES if LINEAR_ROADS[case.values[0]][0] == "part"])
def test_a_part_is_held_to_the_layout_its_format_names_too(model, monkeypatch, road, wrapped):
    C = sp.csc_matrix(csr(4, np.int32))
    M = type("CscNamedCsr", (sp.csc_matrix,), {"format": "csr"})((C.data, C.indices, C.indptr), shape=C.shape)
    e = compact(model, 4, M)
    wrap(monkeypatch, wrapped)
    with pytest.raises(ValueError, match="^" + POINTER_TEXT["wrong length"] + "$"):
        LINEAR_ROADS[road][1](model, e)


# ---------------------------------------------------------------- quadratic parts


def coo(index, misnaming="plain"):
    """A 2 x 2 COO matrix of two entries, of index type `index`, held as `misnaming` says."""
    Q = sp.coo_matrix((np.array([1.0, 2.0]), (np.array([0, 1]), np.array([1, 0]))), shape=(2, 2))
    Q = misnamed(Q, misnaming)
    Q.row, Q.col = Q.row.astype(index), Q.col.astype(index)
    return Q


def coordinate(name, k, entry=0):
    def fault(Q, column_axis):
        getattr(Q, name)[entry] = k
        axis = 0 if name == "row" else column_axis
        return IndexError, "index %d is out of bounds for axis %d with size 2" % (k, axis)
    return fault


def other_lengths(Q, column_axis):
    Q.col = Q.col[:1].copy()
    return ValueError, "sparse matrix data and coordinates differ in length"


def values_two_dimensional(Q, column_axis):
    Q.data = Q.data.reshape(-1, 1)
    return ONE_DIMENSIONAL


QUADRATIC_FAULTS = {
    "row past its block": coordinate("row", 3, entry=1),
    "column past the whole": coordinate("col", 7),
    "negative row": coordinate("row", -1),
    "coordinates of other lengths": other_lengths,
    "values two-dimensional": values_two_dimensional,
}


def quadratic(model, Q):
    """A compact MQuadExpr of shape () whose one part holds Q as it is."""
    q = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(()))
    q._quadparts = [(model.addMVar(2), Q, model.addMVar(2))]
    return q


def merged_with_another(model, q):
    q._quadparts.append(quadratic(model, coo(np.int32))._quadparts[0])
    q._concat_quadparts()


# name -> (the call; the scipy.sparse functions the road calls by name; the axis a column out
# of range is named by: the matrix's where it is checked, the variables' where they are indexed).
QUADRATIC_ROADS = {
    "q + r (block diagonal)": (lambda m, q: q + quadratic(m, coo(np.int32)), ["block_diag"], 1),
    "merged parts (block diagonal)": (merged_with_another, ["block_diag"], 1),
    "the part's terms": (lambda m, q: q._extract_quadexpr(), [], 0),
}
QUADRATIC_CASES = [pytest.param(road, wrapped, id=road + (" with " + "+".join(wrapped) if wrapped else ""))
                   for road, (_, names, _) in QUADRATIC_ROADS.items() for wrapped in [()] + [(n,) for n in names]]


@pytest.mark.parametrize("misnaming", MISNAMINGS)
@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("fault", QUADRATIC_FAULTS)
@pytest.mark.parametrize("road,wrapped", QUADRATIC_CASES)
def test_broken_quadratic_parts_raise_the_native_error_on_every_road(model, monkeypatch, road, wrapped, fault, index,
                                                                      misnaming):
    call, _, column_axis = QUADRATIC_ROADS[road]
    Q = coo(index, misnaming)
    exc, text = QUADRATIC_FAULTS[fault](Q, column_axis)
    q = quadratic(model, Q)
    part = q._quadparts[0]
    wrap(monkeypatch, wrapped)
    with pytest.raises(exc) as raised:
        call(model, q)
    assert str(raised.value) == text
    assert any(p is part for p in q._quadparts)


# Variables of a part that are not one-dimensional (the constructor's assertion aside).
def test_a_part_of_two_dimensional_variables_is_refused(model):
    x = model.addMVar(2)
    q = quadratic(model, coo(np.int32))
    q._quadparts = [(MVar(x._vararr.reshape(2, 1)), q._quadparts[0][1], x)]
    with pytest.raises(ValueError, match="^the first variables of a compact part must be a one-dimensional object array$"):
        q._extract_quadexpr()


# ---------------------------------------------------------------- a caller's operand


def add_part(A, x):
    e = MLinExpr.zeros(3)
    e._add_matmul_part(A, x)


# Roads by which a caller's sparse matrix becomes a stored part (or its copy does).
OPERAND_ROADS = {
    "A @ x": lambda A, x: A @ x,
    "x @ A": lambda A, x: x @ A,
    "affine right": lambda A, x: MLinExpr._from_compact_affine_expr(A=A, x_right=x),
    "add part": add_part,
    "quadratic function": lambda A, x: MQuadExpr._from_quadfun(x, A, x),
    "quadratic function, full": lambda A, x: MQuadExpr._from_quadfun_full(x, A, x, MLinExpr.zeros(())),
}


def raised_by(call):
    with pytest.raises(Exception) as raised:
        call()
    return type(raised.value), str(raised.value)


# A misnamed operand of a broken structure is refused where it enters, with the plain one's error.
@pytest.mark.parametrize("misnaming", MISNAMINGS[1:])
@pytest.mark.parametrize("broken", BROKEN_SPARSE)
@pytest.mark.parametrize("road", OPERAND_ROADS)
def test_broken_misnamed_operands_are_refused_as_plain_ones(model, road, broken, misnaming):
    make, exc, _ = BROKEN_SPARSE[broken]
    x = model.addMVar(3)
    plain = raised_by(lambda: OPERAND_ROADS[road](make(), x))
    assert issubclass(plain[0], exc)
    assert raised_by(lambda: OPERAND_ROADS[road](make(misnaming), x)) == plain
