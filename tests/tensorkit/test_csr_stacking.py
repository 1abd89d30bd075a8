"""The part matrices compact MLinExpr builds natively: the horizontal stack of its parts'
CSR matrices (sums and merged parts) and the CSR form of a CSC matrix (A @ x with a CSC A,
and x @ A, which stores the CSR of A.T). Each must equal what SciPy gives for the same
operands, array by array: values, indices, pointers, their types, the format and what the
sortedness checks say, on shapes with empty rows, empty columns, no entries, both index
widths, and blocks the native kernels leave to SciPy. Every road from a caller's sparse matrix
or array (each format, both index widths) to a stored part keeps the index type SciPy's own
conversion gives the same input, in the SciPy version in use. A sum that broadcasts a
one-element operand repeats its row (SciPy's kron) before the stack: the stored matrix is
SciPy's own result to the last attribute and byte, native where the sum runs no SciPy code."""
import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, given, settings, strategies as st

from oracle import Valuation
from quovrapy._tensorkit import MLinExpr, MQuadExpr
from scipy_roads import NATIVE, exact, scipy_sparse_frames, shares_nothing


def random_csr(rows, cols, stored, seed, index=np.int32, duplicates=False, unsorted=False):
    """A csr_matrix with `stored` entries (explicit zeros among them), of index type `index`;
    optionally with repeated columns in a row, or with each row's columns reversed."""
    rng = np.random.default_rng(seed)
    if rows * cols == 0:
        stored = 0
    row = np.sort(rng.integers(0, max(rows, 1), stored))
    col = rng.integers(0, max(cols, 1), stored)
    data = rng.standard_normal(stored)
    data[::7] = 0.0
    counts = np.bincount(row, minlength=rows)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    indices = col.copy()
    for i in range(rows):
        segment = slice(indptr[i], indptr[i + 1])
        if not duplicates:
            indices[segment] = np.sort(col[segment])
            if len(np.unique(indices[segment])) != indptr[i + 1] - indptr[i]:
                indices[segment] = np.arange(indptr[i + 1] - indptr[i]) % max(cols, 1)
                indices[segment] = np.sort(indices[segment])
        if unsorted:
            indices[segment] = indices[segment][::-1]
    A = sp.csr_matrix((data, indices.astype(np.int32), indptr.astype(np.int32)), shape=(rows, cols))
    # The constructor narrows the index arrays; wide ones are put in place afterwards.
    A.indices, A.indptr = A.indices.astype(index), A.indptr.astype(index)
    return A


def layout(M):
    """M's instance attributes: the arrays' element types and the other values (flags). Taken
    before any flag property is read: reading one stores it."""
    return {k: v.dtype.str if isinstance(v, np.ndarray) else
            tuple(a.dtype.str for a in v) if isinstance(v, tuple) and k != "_shape" else v
            for k, v in vars(M).items()}


def assert_same_matrix(got, want):
    assert layout(got) == layout(want)
    assert type(got) is type(want) and got.format == want.format and got.shape == want.shape
    for name in ("data", "indices", "indptr"):
        g, w = getattr(got, name), getattr(want, name)
        assert g.dtype == w.dtype, name
        np.testing.assert_array_equal(g, w, err_msg=name)
    assert got.has_sorted_indices == want.has_sorted_indices
    assert got.has_canonical_format == want.has_canonical_format


def stacked(model, blocks, variables=None):
    """The merged part of an expression whose parts are `blocks`, one variable per column."""
    rows = blocks[0].shape[0]
    e = MLinExpr._from_compact_affine_expr(b=np.zeros(rows))
    variables = variables or [model.addMVar(A.shape[1]) for A in blocks]
    e._matmulparts = list(zip(blocks, variables))
    e._concat_matmulparts()
    ((A, x),) = e._matmulparts
    assert x.shape == (sum(B.shape[1] for B in blocks),)
    return A


# (label, blocks as (rows, cols, stored, options))
STACKS = [
    ("two blocks", [(4, 5, 9, {}), (4, 3, 5, {})]),
    ("three blocks, one without entries", [(6, 2, 4, {}), (6, 4, 0, {}), (6, 7, 20, {})]),
    ("no rows", [(0, 3, 0, {}), (0, 2, 0, {})]),
    ("no columns in one block", [(3, 0, 0, {}), (3, 2, 4, {})]),
    ("no columns at all", [(3, 0, 0, {}), (3, 0, 0, {})]),
    ("one by one", [(1, 1, 1, {}), (1, 1, 1, {})]),
    ("wide indices", [(5, 6, 12, {"index": np.int64}), (5, 4, 7, {"index": np.int64})]),
    ("mixed widths", [(5, 6, 12, {"index": np.int64}), (5, 4, 7, {})]),
    ("duplicates and unsorted rows", [(5, 6, 14, {"duplicates": True}), (5, 3, 6, {"unsorted": True})]),
    ("large", [(3000, 2000, 40000, {}), (3000, 5000, 60000, {"index": np.int64})]),
]


@pytest.mark.parametrize("label,spec", STACKS, ids=[s[0] for s in STACKS])
def test_merged_parts_equal_scipys_hstack(model, label, spec):
    blocks = [random_csr(r, c, n, seed, **opts) for seed, (r, c, n, opts) in enumerate(spec)]
    before = [(B.data.copy(), B.indices.copy(), B.indptr.copy()) for B in blocks]
    want = sp.hstack(blocks, format="csr")
    got = stacked(model, blocks)
    assert_same_matrix(got, want)
    for B, arrays in zip(blocks, before):
        for a, b in zip((B.data, B.indices, B.indptr), arrays):
            np.testing.assert_array_equal(a, b)
        assert not any(np.shares_memory(a, b) for a in (got.data, got.indices, got.indptr)
                       for b in (B.data, B.indices, B.indptr))


def float32_block():
    A = random_csr(3, 2, 4, 1)
    return sp.csr_matrix(A, dtype=np.float32)


def strided_values_block():
    A = random_csr(3, 2, 4, 2)
    A.data = np.repeat(A.data, 2)[::2]
    return A


# Blocks the native stack does not read are stacked by SciPy, to the same result as before.
@pytest.mark.parametrize("label,make", [
    ("float32 values", float32_block),
    ("strided values", strided_values_block),
    ("csr array", lambda: sp.csr_array(random_csr(3, 2, 4, 3))),
    ("coo block", lambda: random_csr(3, 2, 4, 4).tocoo()),
    ("csr subclass", lambda: type("Sub", (sp.csr_matrix,), {})(random_csr(3, 2, 4, 5))),
])
def test_merged_parts_other_blocks_go_to_scipy(model, label, make):
    blocks = [random_csr(3, 4, 5, 0), make()]
    want = sp.hstack(blocks, format="csr")
    got = stacked(model, blocks)
    assert type(got) is type(want)
    for name in ("data", "indices", "indptr"):
        assert getattr(got, name).dtype == getattr(want, name).dtype
        np.testing.assert_array_equal(getattr(got, name), getattr(want, name))


def test_merged_parts_refuse_mismatched_rows_as_scipy_does(model):
    blocks = [random_csr(3, 4, 5, 0), random_csr(2, 4, 5, 1)]
    with pytest.raises(ValueError) as scipys:
        sp.hstack(blocks, format="csr")
    with pytest.raises(type(scipys.value), match=str(scipys.value).replace("(", r"\(").replace(")", r"\)")):
        stacked(model, blocks)


# A @ x + B @ y stacks the two products' matrices: the sum's part is SciPy's stack of the
# matrices the products store, and the sum's values are NumPy's.
@pytest.mark.parametrize("rows", [0, 1, 7])
def test_sum_of_products_holds_scipys_stack(model, rows):
    A, B = random_csr(rows, 5, 2 * rows, 1), random_csr(rows, 3, rows, 2, index=np.int64)
    x, y = model.addMVar(5), model.addMVar(3)
    e = A @ x + B @ y
    if rows == 0:
        assert e._matmulparts == []
        return
    ((M, v),) = e._matmulparts
    parts = [P for (P, _) in (A @ x)._matmulparts + (B @ y)._matmulparts]
    assert_same_matrix(M, sp.hstack(parts, format="csr"))
    assert all(a is b for a, b in zip(v.tolist(), x.tolist() + y.tolist()))


# A sum with one operand that has no part stacks the other's matrix alone: a new copy, as
# SciPy's stack of one block is.
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_sum_with_a_constant_copies_the_one_part(model, index):
    x = model.addMVar(5)
    e = MLinExpr._from_compact_affine_expr(A=random_csc(4, 5, 9, 1, index=index), x_right=x)
    ((P, _),) = e._matmulparts
    ((M, _),) = (e + MLinExpr._from_compact_affine_expr(b=np.ones(4)))._matmulparts
    assert_same_matrix(M, sp.hstack([P], format="csr"))
    assert not any(np.shares_memory(a, b) for a in (M.data, M.indices, M.indptr) for b in (P.data, P.indices, P.indptr))


def random_csc(rows, cols, stored, seed, kind=sp.csc_matrix, **opts):
    """A CSC matrix whose arrays are those of a random CSR matrix of the transposed shape."""
    T = random_csr(cols, rows, stored, seed, **opts)
    A = kind((T.data, T.indices, T.indptr), shape=(rows, cols))
    A.indices, A.indptr = T.indices, T.indptr
    return A


# (label, rows, cols, stored, options); a part always has rows (an expression without
# elements holds no part).
TRANSPOSES = [
    ("small", 4, 5, 9, {}),
    ("no columns", 4, 0, 0, {}),
    ("no entries", 3, 4, 0, {}),
    ("one by one", 1, 1, 1, {}),
    ("wide indices", 6, 5, 15, {"index": np.int64}),
    ("duplicates", 5, 6, 20, {"duplicates": True}),
    ("unsorted columns", 5, 6, 12, {"unsorted": True}),
    ("csc array", 5, 4, 10, {"kind": sp.csc_array}),
    ("one row, many entries", 1, 100000, 70000, {}),
    ("large, banded", 20000, 3000, 200000, {"duplicates": True, "unsorted": True}),
    ("large, wide", 70000, 50, 100000, {"index": np.int64}),
]


@pytest.mark.parametrize("label,rows,cols,stored,opts", TRANSPOSES, ids=[t[0] for t in TRANSPOSES])
def test_csc_parts_equal_scipys_conversion(model, label, rows, cols, stored, opts):
    A = random_csc(rows, cols, stored, 3, **opts)
    want = sp.csr_matrix(A, dtype=np.float64, copy=True)
    # A @ x stores A as CSR, unflagged; x @ A.T stores the CSR of (A.T).T = A, flagged sorted.
    ((right, _),) = MLinExpr._from_compact_affine_expr(A=A, x_right=model.addMVar(cols))._matmulparts
    assert_same_matrix(right, want)
    ((left, _),) = MLinExpr._from_compact_affine_expr(x_left=model.addMVar(cols), A=A.T)._matmulparts
    want = sp.csr_matrix(A, dtype=np.float64, copy=True)
    want.has_sorted_indices = True  # the flag the left product sets, its rows being sorted
    assert_same_matrix(left, want)
    assert left.has_sorted_indices
    assert not any(np.shares_memory(a, b) for a in (right.data, right.indices, right.indptr)
                   for b in (A.data, A.indices, A.indptr))


# x @ Q with a CSR Q: every value of the product is NumPy's on the variables' values.
def test_left_product_values_match_numpy(model):
    Q = random_csr(300, 200, 4000, 5, duplicates=True, unsorted=True)
    x = model.addMVar(300)
    oracle = Valuation(model)
    np.testing.assert_allclose(oracle.of(x @ Q), oracle.values(x) @ Q.toarray(), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("label,make", [
    ("float32 values", lambda: sp.csc_matrix(random_csc(4, 3, 6, 1), dtype=np.float32)),
    ("strided indices", lambda: _with(random_csc(4, 3, 6, 2), indices=lambda a: np.repeat(a, 2)[::2])),
    ("mixed widths", lambda: _with(random_csc(4, 3, 6, 3), indptr=lambda a: a.astype(np.int64))),
    ("csc subclass", lambda: type("Sub", (sp.csc_matrix,), {})(random_csc(4, 3, 6, 4))),
])
def test_other_csc_matrices_go_to_scipy(model, label, make):
    A = make()
    want = sp.csr_matrix(A, dtype=np.float64, copy=True)
    ((got, _),) = MLinExpr._from_compact_affine_expr(A=A, x_right=model.addMVar(A.shape[1]))._matmulparts
    for name in ("data", "indices", "indptr"):
        assert getattr(got, name).dtype == getattr(want, name).dtype
        np.testing.assert_array_equal(getattr(got, name), getattr(want, name))


def _with(A, **changes):
    for name, change in changes.items():
        setattr(A, name, change(getattr(A, name)))
    return A


def test_native_paths_keep_reference_counts(model, refcheck):
    x, y = model.addMVar(5), model.addMVar(3)
    A, B = random_csr(4, 5, 9, 0), random_csr(4, 3, 5, 1, index=np.int64)
    C = random_csc(4, 5, 9, 2)
    # A sparse array of 64-bit indices: its parts are made through SciPy's csr_array constructor.
    w, D = model.addMVar(4), with_index_type(sp.csr_array(random_csr(4, 5, 9, 3)), np.int64)
    refcheck(lambda: A @ x + B @ y)
    refcheck(stacked, model, [A, B], [x, y])
    refcheck(lambda: x @ A.T)
    refcheck(lambda: MLinExpr._from_compact_affine_expr(A=C, x_right=x))
    refcheck(lambda: D @ x)
    refcheck(lambda: w @ D)


def with_index_type(A, index):
    """A (any format) with its index arrays, and BSR's or COO's, of type `index`: SciPy's
    constructors narrow them, so they are put in place afterwards."""
    if A.format == "coo":
        if hasattr(A, "coords"):  # SciPy >= 1.13 stores the coordinates there
            A.coords = tuple(c.astype(index) for c in A.coords)
        else:
            A.row, A.col = A.row.astype(index), A.col.astype(index)
        assert A.row.dtype == A.col.dtype == index
    else:
        A.indices, A.indptr = A.indices.astype(index), A.indptr.astype(index)
        assert A.indices.dtype == A.indptr.dtype == index
    return A


def operand(fmt, kind, index, rows=4, cols=6):
    """A rows x cols SciPy matrix or array of format `fmt` with duplicates, explicit zeros and
    unsorted columns, of index type `index`."""
    A = getattr(sp, f"{fmt}_{kind}")(random_csr(rows, cols, 14, 7, duplicates=True, unsorted=True))
    if fmt == "bsr":
        A = getattr(sp, f"bsr_{kind}")(A, blocksize=(2, 3))
    return with_index_type(A, index)


def scipys_part(A, x_on_right=True):
    """The part SciPy's conversion makes of A for A @ x, or of A.T for x @ A (sorted)."""
    M = sp.csr_matrix(A if x_on_right else A.T, dtype=np.float64, copy=True)
    if not x_on_right:
        M.sort_indices()
    return M


def only_part(e):
    """The matrix of e's one part: (M, x) of a linear, (x, Q, y) of a quadratic expression."""
    if isinstance(e, MQuadExpr):
        ((_, Q, _),) = e._quadparts
        return Q
    ((M, _),) = e._matmulparts
    return M


# Every road by which a caller's matrix becomes a stored sparse part, with the part SciPy's own
# conversion makes of the same input: (the stored part, SciPy's), given the model and A.
PART_ROADS = {
    "A @ x": lambda m, A: (only_part(A @ m.addMVar(A.shape[1])), scipys_part(A)),
    "x @ A": lambda m, A: (only_part(m.addMVar(A.shape[0]) @ A), scipys_part(A, False)),
    "A @ x + A @ y": lambda m, A: (
        only_part(A @ m.addMVar(A.shape[1]) + A @ m.addMVar(A.shape[1])),
        sp.hstack([scipys_part(A), scipys_part(A)], format="csr")),
    "A @ x + B @ y, B int32": lambda m, A: (
        only_part(A @ m.addMVar(A.shape[1]) + random_csr(A.shape[0], 3, 5, 1) @ m.addMVar(3)),
        sp.hstack([scipys_part(A), scipys_part(random_csr(A.shape[0], 3, 5, 1))], format="csr")),
    "x @ A + y @ A": lambda m, A: (
        only_part(m.addMVar(A.shape[0]) @ A + m.addMVar(A.shape[0]) @ A),
        sp.hstack([scipys_part(A, False), scipys_part(A, False)], format="csr")),
    "A @ x + 1": lambda m, A: (
        only_part(A @ m.addMVar(A.shape[1]) + MLinExpr._from_compact_affine_expr(b=np.ones(A.shape[0]))),
        sp.hstack([scipys_part(A)], format="csr")),
    "_from_quadfun": lambda m, A: (
        only_part(MQuadExpr._from_quadfun(m.addMVar(A.shape[0]), A, m.addMVar(A.shape[1]))),
        sp.coo_matrix(A, copy=True, dtype=float)),
    "x @ A @ y": lambda m, A: (
        only_part(m.addMVar(A.shape[0]) @ A @ m.addMVar(A.shape[1])),
        sp.coo_matrix(scipys_part(A, False), copy=True)),
}


def sparse_arrays(M):
    """The names of M's value and index arrays."""
    return ("data", "row", "col") if M.format == "coo" else ("data", "indices", "indptr")


@pytest.mark.parametrize("index", [np.int32, np.int64])
@pytest.mark.parametrize("kind", ["matrix", "array"])
@pytest.mark.parametrize("fmt", ["csr", "csc", "coo", "bsr"])
@pytest.mark.parametrize("road", PART_ROADS)
def test_stored_parts_keep_scipys_index_types(model, road, fmt, kind, index):
    A = operand(fmt, kind, index)
    got, want = PART_ROADS[road](model, A)
    assert layout(got) == layout(want)
    assert type(got) is type(want) and got.shape == want.shape
    for name in sparse_arrays(want):
        g, w = getattr(got, name), getattr(want, name)
        assert g.dtype == w.dtype, name
        np.testing.assert_array_equal(g, w, err_msg=name)


# ---------------------------------------------------------------- sums that broadcast

def one_row(values, columns, width, index=np.int32, kind=sp.csr_matrix):
    """A 1 x width matrix storing exactly these values at these columns, in this order."""
    A = kind((np.array(values, dtype=float), np.array(columns, dtype=np.int32),
              np.array([0, len(columns)], dtype=np.int32)), shape=(1, width))
    A.indices, A.indptr = A.indices.astype(index), A.indptr.astype(index)
    return A


def with_parts(model, shape, *matrices):
    """A compact MLinExpr of `shape`, zero constant, whose parts are these matrices as they are."""
    e = MLinExpr._from_compact_affine_expr(b=np.zeros(shape))
    e._matmulparts = [(A, model.addMVar(A.shape[1])) for A in matrices]
    return e


def scipys_broadcast_stack(P, B, row_first):
    """SciPy's own road: the one-element operand's row B repeated on each row of P's operand."""
    repeated = sp.kron(np.ones((P.shape[0], 1)), B)
    return sp.hstack([repeated, P] if row_first else [P, repeated], format="csr")


NAN = float("nan")
# (label, the one-element operand's row: values, columns, width, options; the other operand's
# parts as random_csr's arguments; whether the sum runs no Python code of SciPy's on a verified SciPy)
BROADCASTS = [
    ("dense row", ([1.5, -2.0, 0.5], [0, 1, 2], 3, {}), [(4, 5, 9, {})], True),
    ("dense row, a duplicate and unsorted columns", ([2.0, 1.0, 3.0], [2, 0, 2], 4, {}), [(4, 5, 9, {})], True),
    ("dense row, -0.0 alone in its column", ([-0.0, 1.0], [1, 0], 3, {}), [(4, 5, 9, {})], True),
    ("sparse row, NaN and -0.0", ([NAN, -0.0], [1, 4], 7, {}), [(4, 5, 9, {})], True),
    ("sparse row, an explicit zero", ([0.0], [3], 8, {}), [(4, 5, 9, {})], True),
    ("row storing nothing", ([], [], 4, {}), [(4, 5, 9, {})], True),
    ("row of no columns", ([], [], 0, {}), [(4, 5, 9, {})], True),
    ("empty rows in the other part", ([1.0], [0], 1, {}), [(6, 5, 3, {})], True),
    ("other operand of three parts", ([1.0, 2.0], [0, 1], 2, {}), [(4, 5, 9, {}), (4, 3, 0, {}), (4, 6, 5, {})], True),
    ("sparse row, unsorted columns", ([1.0, 2.0], [5, 1], 9, {}), [(4, 5, 9, {})], False),
    ("sparse row, a duplicate", ([1.0, 2.0], [3, 3], 9, {}), [(4, 5, 9, {})], False),
    ("other part with duplicates", ([1.0], [0], 1, {}), [(4, 5, 14, {"duplicates": True})], False),
    ("other part unsorted", ([1.0], [0], 1, {}), [(4, 5, 12, {"unsorted": True})], False),
    ("row of int64 indices", ([1.0], [0], 1, {"index": np.int64}), [(4, 5, 9, {})], False),
    ("other part of int64 indices", ([1.0], [0], 1, {}), [(4, 5, 9, {"index": np.int64})], False),
    ("nothing stored at all", ([], [], 2, {}), [(4, 5, 0, {})], False),
]


@pytest.mark.parametrize("order", ["row first", "row last"])
@pytest.mark.parametrize("one_shape", [(), (1,)], ids=["()", "(1,)"])
@pytest.mark.parametrize("label,row,others,native", BROADCASTS, ids=[b[0] for b in BROADCASTS])
def test_broadcast_sums_hold_scipys_stack(model, label, row, others, native, one_shape, order):
    values, columns, width, opts = row
    B = one_row(values, columns, width, **opts)
    one = with_parts(model, one_shape, B)
    full = with_parts(model, others[0][0], *[random_csr(r, c, n, seed, **o) for seed, (r, c, n, o) in enumerate(others)])
    add = (lambda: one + full) if order == "row first" else (lambda: full + one)
    add()  # the first sum of a process checks the native stack against SciPy's
    before, results = [a.copy() for a in (B.data, B.indices, B.indptr)], []
    frames = scipy_sparse_frames(lambda: results.append(add()))
    ((A, v),) = results[0]._matmulparts
    ((P, x),) = full._matmulparts
    assert (frames == []) == (native and NATIVE), frames
    assert [a.tobytes() for a in (B.data, B.indices, B.indptr)] == [a.tobytes() for a in before]
    assert shares_nothing(A, B, P)
    assert exact(A) == exact(scipys_broadcast_stack(P, B, order == "row first"))
    (_, t), = one._matmulparts
    joined = list(t._vararr) + list(x._vararr) if order == "row first" else list(x._vararr) + list(t._vararr)
    assert all(a is b for a, b in zip(v._vararr, joined)) and len(v._vararr) == len(joined)


@given(st.data())
@settings(derandomize=True, database=None, deadline=None, max_examples=150,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_broadcast_sums_hold_scipys_stack_on_random_rows(model, data):
    width = data.draw(st.integers(0, 6))
    stored = data.draw(st.integers(0, 6)) if width else 0
    columns = data.draw(st.lists(st.integers(0, width - 1), min_size=stored, max_size=stored)) if width else []
    values = data.draw(st.lists(st.sampled_from([1.5, -2.0, 0.0, -0.0, NAN, 3.25]), min_size=stored, max_size=stored))
    B = one_row(values, columns, width)
    P = random_csr(data.draw(st.integers(2, 5)), data.draw(st.integers(0, 4)), data.draw(st.integers(0, 8)),
                   data.draw(st.integers(0, 99)), duplicates=data.draw(st.booleans()))
    row_first = data.draw(st.booleans())
    one, full = with_parts(model, (), B), with_parts(model, P.shape[0], P)
    r = one + full if row_first else full + one
    ((A, _),) = r._matmulparts
    assert exact(A) == exact(scipys_broadcast_stack(P, B, row_first))


# The general road makes the repeated block (SciPy's kron) when it reads the one-element
# operand; the other operand's own hook, run later or earlier, rewrites the row's values.
@pytest.mark.parametrize("order", ["row first", "row last"])
@pytest.mark.parametrize("other", ["sorted", "unsorted"])  # the native stack, SciPy's
def test_broadcast_sums_read_the_row_where_the_general_road_does(model, order, other):
    B, P = one_row([1.0, 2.0], [0, 2], 3), random_csr(4, 5, 9, 0, unsorted=other == "unsorted")
    one, full = with_parts(model, (), B), with_parts(model, 4, P)

    def rewrite_the_row():
        B.data *= 10.0

    vars(full)["_concat_matmulparts"] = rewrite_the_row
    kept = B.copy()
    r = one + full if order == "row first" else full + one
    ((A, _),) = r._matmulparts
    assert exact(A) == exact(scipys_broadcast_stack(P, kept if order == "row first" else B, order == "row first"))


def test_broadcast_sums_keep_reference_counts(model, refcheck):
    x, t = model.addMVar(5), model.addMVar(())
    unsorted = with_parts(model, 5, random_csr(5, 5, 8, 0, unsorted=True))
    refcheck(lambda: x - t)
    refcheck(lambda: t + 2 * x)
    refcheck(lambda: unsorted + t)  # SciPy's stack, of the row's copy
