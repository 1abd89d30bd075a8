"""MQuadExpr data model: the compact-shape rule, construction checks, inspection,
item() and the representation; the compact parts (append, merge, the merged part as a
QuadExpr) and the conversions to the full form, held against the value oracle. The merged
part is SciPy's block diagonal to the last attribute and byte, native where the merge runs no
SciPy code."""
import numpy as np
import pytest
import scipy.sparse as sp

from oracle import Valuation, quad_terms
from quovrapy._nucleus import LinExpr, QuadExpr
from quovrapy._tensorkit import MLinExpr, MQuadExpr, MVar
from scipy_roads import NATIVE, exact, scipy_sparse_frames, shares_nothing
from test_csr_stacking import with_index_type


def coo(Q):
    return sp.coo_matrix(np.asarray(Q, dtype=float))


def compact(shape, *parts, ndle=None):
    """A compact MQuadExpr of `shape` over the given (x, Q, y) parts, Q made a float64 COO."""
    return MQuadExpr(quadparts=[(x, coo(Q) if not sp.issparse(Q) else Q, y) for x, Q, y in parts],
                     ndle=ndle if ndle is not None else MLinExpr.zeros(shape))


@pytest.fixture
def xy(model):
    x = model.addMVar(2)
    y = model.addMVar(3)
    model.update()
    return x, y


@pytest.mark.parametrize("shape,allowed", [
    ((), True), ((0,), True), ((1,), True), ((0, 0), True), ((0, 1), True), ((1, 0), True), ((1, 1), True),
    ((2,), False), ((1, 2), False), ((1, 1, 1), False), ((np.int64(1),), True),
])
def test_compact_shape_rule(shape, allowed):
    assert MQuadExpr._allows_compact(shape) is allowed


BAD_CONSTRUCTIONS = {
    "both forms": lambda x: dict(qearr=np.empty(2, object), quadparts=[], ndle=MLinExpr.zeros(2)),
    "neither form": lambda x: dict(ndle=MLinExpr.zeros(())),
    "no linear part": lambda x: dict(qearr=np.empty(2, object)),
    "shapes differ": lambda x: dict(qearr=np.empty(3, object), ndle=MLinExpr.zeros(2)),
    "compact of two elements": lambda x: dict(quadparts=[], ndle=MLinExpr.zeros(2)),
    "parts without elements": lambda x: dict(quadparts=[(x, coo(np.ones((2, 2))), x)], ndle=MLinExpr.zeros(0)),
    "CSR matrix": lambda x: dict(quadparts=[(x, sp.csr_matrix(np.ones((2, 2))), x)], ndle=MLinExpr.zeros(())),
    "integer data": lambda x: dict(quadparts=[(x, sp.coo_matrix(np.ones((2, 2), int)), x)], ndle=MLinExpr.zeros(())),
    "x a column": lambda x: dict(quadparts=[(x.reshape(2, 1), coo(np.ones((2, 2))), x)], ndle=MLinExpr.zeros(())),
    "y of the wrong length": lambda x: dict(quadparts=[(x, coo(np.ones((2, 3))), x)], ndle=MLinExpr.zeros(())),
    "y not an MVar": lambda x: dict(quadparts=[(x, coo(np.ones((2, 2))), x._vararr)], ndle=MLinExpr.zeros(())),
}


@pytest.mark.parametrize("name", BAD_CONSTRUCTIONS)
def test_constructor_asserts_the_invariants(xy, name):
    with pytest.raises(AssertionError):
        MQuadExpr(**BAD_CONSTRUCTIONS[name](xy[0]))


def test_constructor_without_assertions_still_unpacks_the_parts(run_fresh):
    out = run_fresh("""
        import numpy as np, scipy.sparse as sp
        from quovrapy._tensorkit import MLinExpr, MQuadExpr
        for parts in ([(1, 2)], None, [(1, np.ones(3), 2)]):
            try:
                MQuadExpr(quadparts=parts, ndle=MLinExpr.zeros(()))
            except (TypeError, ValueError) as e:
                print(type(e).__name__)
        q = MQuadExpr(qearr=np.empty(1, object), quadparts=[1], ndle=MLinExpr.zeros(3))
        print(q._quadparts, q._qearr.shape)
        """, "-O")
    assert out.split("\n")[:4] == ["ValueError", "TypeError", "ValueError", "None (1,)"]


def test_inspection_of_both_forms(xy):
    x, y = xy
    full = MQuadExpr._zeros_full((3, 4))
    assert (full.shape, full.ndim, full.size, full._is_compact) == ((3, 4), 2, 12, False)
    c = compact((1, 1), (x, np.ones((2, 3)), y))
    assert (c.shape, c.ndim, c.size, c._is_compact) == ((1, 1), 2, 1, True)
    with pytest.raises(AttributeError):
        full.shape = (12,)


@pytest.mark.parametrize("breakage", [
    lambda q: setattr(q, "_qearr", np.empty((), object)),  # both forms at once
    lambda q: setattr(q, "_ndle", None),
    lambda q: setattr(q, "_ndle", MLinExpr.zeros(2)),       # compact shape broken
])
def test_is_compact_and_shape_assert_the_invariants(xy, breakage):
    q = compact(())
    breakage(q)
    with pytest.raises(AssertionError):
        q._is_compact


def test_item_of_both_forms(model, xy):
    x, y = xy
    ndle = MLinExpr._from_linexpr(LinExpr(2.0, y._vararr[0]) + 5.0)
    q = compact((), (x, [[1.0, 2.0], [0.0, 3.0]], x), (y, [[4.0, 0, 0]] * 3, y), ndle=ndle)
    oracle = Valuation(model)
    before = oracle.of(q)
    qe = q.item()
    assert type(qe) is QuadExpr and oracle.of(qe) == before
    qe.add(x._vararr[0] * x._vararr[0])
    assert oracle.of(q) == before and len(q._quadparts) == 1
    full = q._to_full()
    assert oracle.of(full.item()) == before
    with pytest.raises(ValueError):
        compact((0,)).item()
    with pytest.raises(ValueError):
        MQuadExpr._zeros_full(3).item()


def test_representation_marks_the_form(xy):
    x, y = xy
    assert repr(MQuadExpr.zeros((1, 1))) == "<MQuadExpr (1, 1) >\narray([[ 0.0]])"
    assert repr(MQuadExpr._zeros_full(2)) == "<MQuadExpr (2,)>\narray([ 0.0,  0.0])"
    assert repr(compact((0,))) == "<MQuadExpr (0,) >\narray([])"
    q = compact((), (x, np.eye(2), x), (x, [[0.0, 1.0], [0.0, 0.0]], x), (y, np.zeros((3, 3)), y))
    text = repr(q)
    assert text.startswith("<MQuadExpr ()   >\narray( 1.0 ") and "C0*C0" in text and "C0*C1" in text
    assert len(q._quadparts) == 1 and repr(q).startswith("<MQuadExpr ()  >\n")


# ---------------------------------------------------------------- compact parts

def test_add_quadpart_stores_a_float64_coo(xy):
    x, y = xy
    q = compact(())
    q._add_quadpart(x, np.array([[1, 2, 3], [4, 5, 6]]), y)
    (px, Q, py), = q._quadparts
    assert px is x and py is y and isinstance(Q, sp.coo_matrix) and Q.dtype == np.float64
    assert (Q.toarray() == np.arange(1, 7).reshape(2, 3)).all()
    given = coo(np.ones((2, 3)))
    q._add_quadpart(x, given, y)
    assert np.shares_memory(q._quadparts[1][1].data, given.data)  # no copy where none is needed


@pytest.mark.parametrize("args", [
    lambda x, y: (x, np.ones((2, 3)), y.reshape(3, 1)),
    lambda x, y: (x, np.ones(3), y),
    lambda x, y: (x, np.ones((3, 3)), y),
    lambda x, y: (x, np.ones((2, 2)), y),
])
def test_add_quadpart_asserts_dimensions(xy, args):
    with pytest.raises(AssertionError):
        compact(())._add_quadpart(*args(*xy))


def test_add_quadpart_refuses_an_expression_without_elements(xy):
    x, y = xy
    with pytest.raises(AssertionError):
        compact((1, 0))._add_quadpart(x, np.ones((2, 3)), y)


def test_concat_merges_into_a_block_diagonal_part(model, xy):
    x, y = xy
    z = model.addMVar(1)
    model.update()
    Q1 = np.arange(1.0, 7.0).reshape(2, 3)
    q = compact((1,), (x, Q1, y), (z, [[7.0]], z))
    old = q._quadparts
    old_parts = list(old)
    oracle = Valuation(model)
    before = oracle.of(q)
    q._concat_quadparts()
    (mx, Q, my), = q._quadparts
    assert old == old_parts and q._quadparts is not old
    assert mx.shape == (3,) and my.shape == (4,) and isinstance(Q, sp.coo_matrix) and Q.shape == (3, 4)
    want = np.zeros((3, 4))
    want[:2, :3] = Q1
    want[2, 3] = 7.0
    assert (Q.toarray() == want).all()
    assert list(mx._vararr) == list(x._vararr) + list(z._vararr)
    assert list(my._vararr) == list(y._vararr) + list(z._vararr)
    assert oracle.of(q) == before


def test_concat_and_extract_leave_a_single_part_alone(xy):
    x, y = xy
    q = compact((), (x, np.ones((2, 3)), y))
    part = q._quadparts[0]
    q._concat_quadparts()
    assert q._quadparts[0] is part and q._extract_xQy() is part
    empty = compact(())
    assert empty._extract_xQy() == (None, None, None) and empty._quadparts == []


def test_extract_quadexpr_keeps_every_stored_entry(model, xy):
    x, y = xy
    assert quad_terms(compact(())._extract_quadexpr()) == []
    # Three stored entries, one an explicit zero, one a duplicate coordinate.
    Q = sp.coo_matrix((np.array([2.0, 0.0, 3.0]), (np.array([1, 0, 1]), np.array([2, 0, 2]))), shape=(2, 3))
    q = compact((), (x, Q, y), (y, [[0, 0, 0], [0, 0, 0], [0, 0, 5]], y))
    qe = q._extract_quadexpr()
    xs, ys = [v._colno for v in x._vararr], [v._colno for v in y._vararr]
    assert quad_terms(qe) == [(2.0, xs[1], ys[2]), (0.0, xs[0], ys[0]), (3.0, xs[1], ys[2]), (5.0, ys[2], ys[2])]
    assert all(type(c) is float for c in qe._qcoeffs)
    assert qe.getLinExpr().size() == 0 and len(q._quadparts) == 1
    oracle = Valuation(model)
    assert oracle.of(qe) == oracle.of(q)


@pytest.mark.parametrize("shape", [(), (1,), (0,), (1, 0)])
def test_to_full_keeps_the_value(model, xy, shape):
    x, y = xy
    parts = [(x, np.arange(6.0).reshape(2, 3), y), (y, np.ones((3, 2)), x)] if np.prod(shape) else []
    ndle = MLinExpr.zeros(shape)
    q = compact(shape, *parts, ndle=ndle)
    oracle = Valuation(model)
    before = oracle.of(q)
    f = q._to_full()
    assert not f._is_compact and f.shape == shape and f._qearr.shape == shape and f._ndle is not ndle
    assert all(type(e) is QuadExpr for e in f._qearr.flat)
    assert (oracle.of(f) == before).all() and (oracle.of(q) == before).all() and q._is_compact


def test_convert_to_full_in_place(model, xy):
    x, y = xy
    full = MQuadExpr._zeros_full(2)
    state = (full._qearr, full._ndle)
    assert full._convert_to_full() is None and (full._qearr, full._ndle) == state
    ndle = MLinExpr._from_linexpr(LinExpr(3.0))
    q = compact((), (x, np.ones((2, 3)), y), ndle=ndle)
    oracle = Valuation(model)
    before = oracle.of(q)
    assert q._convert_to_full() is None
    assert q._quadparts is None and q._qearr.shape == () and q._ndle is not ndle and not q._is_compact
    assert oracle.of(q) == before


# ---------------------------------------------------------------- merged parts against SciPy

def coo_block(values, rows, cols, shape, index=np.int32, kind=sp.coo_matrix):
    """A COO matrix (or array) storing exactly these entries in this order, of index type `index`."""
    Q = kind((np.array(values, dtype=float), (np.array(rows, dtype=np.int32), np.array(cols, dtype=np.int32))), shape=shape)
    return with_index_type(Q, index)


NAN = float("nan")
# (label, the parts' matrices as coo_block's arguments, whether the merge runs no Python code of
# SciPy's on a verified SciPy)
BLOCK_DIAGONALS = [
    ("entries of every kind", [([2.5, -0.0, NAN, 1.0, 0.0], [1, 0, 1, 1, 0], [2, 1, 0, 2, 0], (2, 3), {}),
                               ([4.0], [0], [0], (1, 1), {})], True),
    ("a block storing nothing", [([1.0], [1], [1], (2, 2), {}), ([], [], [], (1, 3), {}), ([5.0], [2], [0], (3, 1), {})],
     True),
    ("nothing stored", [([], [], [], (2, 2), {}), ([], [], [], (1, 1), {})], True),
    ("a block of no rows and columns", [([1.0], [0], [0], (1, 1), {}), ([], [], [], (0, 0), {})], True),
    ("int64 coordinates", [([1.0], [0], [0], (1, 1), {}), ([2.0], [0], [1], (1, 2), {"index": np.int64})], False),
    ("a coo_array", [([1.0], [0], [0], (1, 1), {}), ([2.0], [0], [1], (1, 2), {"kind": sp.coo_array})], False),
]


def with_quadparts(model, Qs):
    """A compact MQuadExpr of shape () whose parts hold these matrices as they are."""
    q = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(()))
    q._quadparts = [(model.addMVar(Q.shape[0]), Q, model.addMVar(Q.shape[1])) for Q in Qs]
    return q


def merged(model, Qs):
    q = with_quadparts(model, Qs)
    q._concat_quadparts()
    return q


def scipys_part(Qs):
    """SciPy's own road: the block diagonal, and the part _add_quadpart stores of it."""
    return sp.coo_matrix(sp.block_diag(Qs, format="coo"), dtype=np.float64, copy=False)


@pytest.mark.parametrize("label,specs,native", BLOCK_DIAGONALS, ids=[b[0] for b in BLOCK_DIAGONALS])
def test_concat_holds_scipys_block_diagonal(model, label, specs, native):
    Qs = [coo_block(*spec[:4], **spec[4]) for spec in specs]
    merged(model, Qs)  # the first merge of a process checks the native one against SciPy's
    before = [exact(Q) for Q in Qs]
    q = with_quadparts(model, Qs)
    parts = list(q._quadparts)
    frames = scipy_sparse_frames(q._concat_quadparts)
    ((mx, M, my),) = q._quadparts
    assert (frames == []) == (native and NATIVE), frames
    assert [exact(Q) for Q in Qs] == before and shares_nothing(M, *Qs)
    assert exact(M) == exact(scipys_part(Qs))
    assert all(a is b for a, b in zip(mx._vararr, [v for x, _, _ in parts for v in x._vararr]))
    assert all(a is b for a, b in zip(my._vararr, [v for _, _, y in parts for v in y._vararr]))
    assert mx.shape == (M.shape[0],) and my.shape == (M.shape[1],)


def test_sums_of_quadratic_parts_hold_scipys_block_diagonal(model):
    x, y = model.addMVar(3), model.addMVar(2)
    Q, R = np.arange(9.0).reshape(3, 3) - 4.0, np.array([[0.0, -1.5], [2.0, 0.0]])
    q, r = x @ Q @ x, y @ R @ y
    parts = [P for (_, P, _) in q._quadparts + r._quadparts]
    ((_, M, _),) = (q + r)._quadparts
    assert exact(M) == exact(scipys_part(parts))
    ((_, M, _),) = (q + q)._quadparts
    assert exact(M) == exact(scipys_part([parts[0], parts[0]]))


def test_concat_by_a_replaced_add_quadpart_hands_it_scipys_block_diagonal(model):
    Qs = [coo_block([1.0, -0.0], [0, 1], [1, 0], (2, 2)), coo_block([3.0], [0], [0], (1, 1))]
    q = with_quadparts(model, Qs)
    given = []
    vars(q)["_add_quadpart"] = lambda x, Q, y: given.append(Q)
    q._concat_quadparts()
    (Q,) = given
    assert q._quadparts == [] and exact(Q) == exact(sp.block_diag(Qs, format="coo"))


def test_concat_keeps_reference_counts(model, refcheck):
    x, y = model.addMVar(2), model.addMVar(3)
    q, r = x @ np.eye(2) @ x, y @ np.ones((3, 3)) @ y
    wide = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(()))
    wide._quadparts = [(x, coo_block([1.0], [0], [0], (2, 2), np.int64), x), (y, coo_block([2.0], [1], [2], (3, 3)), y)]
    refcheck(lambda: q + r)
    refcheck(lambda: wide.copy()._concat_quadparts())  # SciPy's block diagonal


def expression_state(o):
    """Everything an expression holds, its attributes in their order: variables by identity,
    matrices exactly, arrays to the byte."""
    if isinstance(o, (MLinExpr, MQuadExpr, MVar)):
        return type(o), [(name, expression_state(v)) for name, v in vars(o).items()]
    if sp.issparse(o):
        return exact(o)
    if isinstance(o, np.ndarray):
        if o.dtype == object:
            return "objects", o.shape, [id(v) for v in o.ravel()], o.flags.writeable
        return o.dtype.str, o.shape, o.tobytes()
    if isinstance(o, (list, tuple)):
        return type(o), [expression_state(v) for v in o]
    return type(o), o


class OwnMVar(MVar):
    pass


# Sums of compact quadratic expressions: made at once where the fused road is open, else by the
# constructor and _concat_quadparts; the same result either way.
MERGED_SUMS = {
    "q + r": lambda o: o["q"] + o["r"],
    "q + q": lambda o: o["q"] + o["q"],
    "(q + r) + s": lambda o: (o["q"] + o["r"]) + o["s"],
    "q - r": lambda o: o["q"] - o["r"],
    "int64 coordinates": lambda o: o["q"] + o["wide"],
    "variables of a subclass": lambda o: o["q"] + o["own"],
    "a first cell that is not a variable": lambda o: o["junk"] + o["q"],
}


def outcome(fn):
    try:
        return expression_state(fn())
    except Exception as exc:  # a refusal must be the same on both roads
        return type(exc), str(exc)


@pytest.mark.parametrize("name", MERGED_SUMS)
def test_merged_sums_match_the_general_road(model, general_road, name):
    x, y, z = model.addMVar(3), model.addMVar(2), model.addMVar(1)
    model.update()
    R = np.array([[0.0, -1.5], [2.0, -0.0]])
    o = {"q": x @ (np.arange(9.0).reshape(3, 3) - 4.0) @ x, "r": y @ R @ y, "s": z @ np.array([[np.nan]]) @ z}
    o["wide"] = y @ R @ y
    ((wy, W, _),) = o["wide"]._quadparts
    o["wide"]._quadparts = [(wy, with_index_type(W, np.int64), wy)]
    o["own"] = MQuadExpr(quadparts=[(OwnMVar(y._vararr), sp.coo_matrix(R), OwnMVar(y._vararr))], ndle=MLinExpr.zeros(()))
    o["junk"] = y @ R @ y
    ((jx, _, _),) = o["junk"]._quadparts
    jx._vararr[0] = 5
    one_step = outcome(lambda: MERGED_SUMS[name](o))
    assert one_step == general_road(lambda: outcome(lambda: MERGED_SUMS[name](o)))
