"""Matrix products with an MLinExpr on either side: values held against NumPy's `@` (and
SciPy's sparse products) in both storage forms, compact results where the shape allows
them, the chained-product warning, products with variables and expressions (MQuadExpr), and
the refusals."""
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from builders import compact, random_expr
from oracle import Valuation
from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr, MQuadExpr, MVar
from matrix_builders import BROKEN_KINDS, BROKEN_SPARSE

RNG = np.random.default_rng(5)
TEXT = "Chained matrix multiplications of MVars is inefficient, collect numeric terms first when building expressions"


@pytest.fixture
def x(x4):
    return x4


# (expression shape, matrix shape, expression on the left of @)
PRODUCTS = [
    ((3,), (3, 2), True),
    ((3,), (3,), True),
    ((1, 3), (3, 2), True),
    ((1, 3), (3,), True),
    ((3, 1), (1, 1), True),
    ((3, 1), (1, 3), True),
    ((2, 3), (3, 2), True),
    ((3,), (2, 3, 1), True),
    ((3,), (2, 3), False),
    ((3,), (3,), False),
    ((3, 1), (2, 3), False),
    ((1, 1), (3, 1), False),
    ((1, 4), (1, 1), False),
    ((1, 4), (3, 1), False),
    ((3,), (2, 2, 3), False),
]

MATRIX_KINDS = {
    "float": lambda a: a.astype(float),
    "int": lambda a: a.astype(np.int64),
    "csr": sp.csr_matrix,
    "csc": sp.csc_matrix,
}
# Sparse matrices have two dimensions.
CASES = [(kind, *p) for p in PRODUCTS for kind in MATRIX_KINDS if len(p[1]) == 2 or kind in ("float", "int")]


def expected_compact(e, M, result_shape):
    return e._is_compact and MLinExpr._allows_compact(result_shape) and M.ndim <= 2


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("kind,shape,mshape,left", CASES)
def test_products_with_matrices_match_numpy(model, x, form, kind, shape, mshape, left):
    values = RNG.integers(-3, 4, mshape)
    M = MATRIX_KINDS[kind](values)
    e = random_expr(shape, x, nparts=2, form=form)
    compact_operand = e._is_compact
    oracle = Valuation(model)
    before = oracle.of(e)
    want = before @ values if left else values @ before
    p = e @ M if left else M @ e
    assert p.shape == np.shape(want) and p._is_compact == expected_compact(e, M, p.shape)
    np.testing.assert_array_equal(oracle.of(p), want)
    np.testing.assert_array_equal(oracle.of(e), before)
    assert e._is_compact == compact_operand
    if compact_operand:
        assert len(e._matmulparts) == 1  # merged in place
    if p._is_compact:
        (A, v), = p._matmulparts
        assert A.format == "csr" and A.dtype == np.float64 and A.shape[0] == p.size
        assert v._vararr is e._matmulparts[0][1]._vararr and v is not e._matmulparts[0][1]


def test_full_results_are_normalised(model, x):
    v = x._vararr
    e = MLinExpr(np.array([LinExpr([1.0, 2.0], [v[0], v[1]]), LinExpr([1.0, -2.0], [v[0], v[1]])], dtype=object))
    for p in (e @ np.array([1.0, 1.0]), np.array([1.0, 1.0]) @ e):
        assert p.shape == () and not p._is_compact
        le = p._learr[()]
        assert le._coeffs == [2.0] and le._vars == [v[0]]


def test_constant_only_expressions_stay_constant(x):
    e = compact([1.0, 2.0, 3.0])
    M = np.arange(6.0).reshape(3, 2)
    for p, want in ((e @ M, [16.0, 22.0]), (M.T @ e, [16.0, 22.0])):
        assert p._is_compact and p._matmulparts == [] and p._const.tolist() == want


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("shape,mshape,left,result", [
    ((3,), (3, 0), True, (0,)),
    ((2, 0), (0, 3), True, (2, 3)),
    ((0,), (0,), True, ()),
    ((0,), (3, 0), False, (3,)),
    ((3,), (0, 3), False, (0,)),
])
def test_empty_operands_give_zeros(model, x, form, shape, mshape, left, result):
    e = random_expr(shape, x, form=form)
    M = np.ones(mshape)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p = e @ M if left else M @ e
    assert p.shape == result and p._is_compact == MLinExpr._allows_compact(result)
    assert not np.any(Valuation(model).of(p))
    if p._is_compact:
        assert p._matmulparts == []


# ---------------------------------------------------------------- the chained-product warning

class Probe(LinExpr):
    """A LinExpr that counts the products NumPy's object product forms with it."""
    __slots__ = ()
    made = 0

    def __mul__(self, other):
        Probe.made += 1
        return LinExpr.__mul__(self, other)

    __rmul__ = __mul__


def probes(n, x):
    learr = np.empty(n, dtype=object)
    learr[:] = [Probe(1.0, x._vararr[i % x.size]) for i in range(n)]
    return MLinExpr(learr)


# (expression length, matrix shape, expression on the left, warns, fails the shape check)
WARNINGS = [
    (30, (30, 2), True, True, False),
    (25, (25, 25), True, False, False),
    (30, (40, 2), True, True, True),
    (26, (2, 26), False, True, False),
    (25, (26, 3), True, True, True),
    (30, (3, 40), False, False, True),
    (0, (26, 0), False, False, False),
]


@pytest.mark.parametrize("n,mshape,left,warns,fails", WARNINGS)
def test_chained_product_warning(x, n, mshape, left, warns, fails):
    e = probes(n, x)
    M = np.ones(mshape)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            e @ M if left else M @ e
        except ValueError:
            assert fails
        else:
            assert not fails
    assert [(w.category, str(w.message)) for w in caught] == ([(RuntimeWarning, TEXT)] if warns else [])


def test_warning_as_error_forms_nothing(x):
    e = probes(30, x)
    Probe.made = 0
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        for multiply in (lambda: e @ np.ones((30, 2)), lambda: np.ones((2, 30)) @ e):
            with pytest.raises(RuntimeWarning, match="^" + TEXT + "$"):
                multiply()
    assert Probe.made == 0
    with pytest.warns(RuntimeWarning):
        e @ np.ones((30, 2))
    assert Probe.made == 60


def test_compact_and_variable_products_never_warn(x):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        e = random_expr((30,), MVar(np.array([x._vararr[0]] * 30, dtype=object)))
        e @ np.ones((30, 40))
        np.ones((40, 30)) @ e
        y = MVar(np.array([x._vararr[1]] * 30, dtype=object))
        e._to_full() @ y
        y @ e._to_full()


# ---------------------------------------------------------------- variables and expressions

# (expression shape, variable shape, expression on the left of @)
VARIABLE_PRODUCTS = [
    ((4,), (4,), True),
    ((4,), (4, 2), True),
    ((2, 1), (1, 3), True),
    ((4,), (4,), False),
    ((4,), (2, 4), False),
    ((1, 3), (2, 1), False),
]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("shape,yshape,left", VARIABLE_PRODUCTS)
def test_products_with_variables_match_numpy(model, x, form, shape, yshape, left):
    y = model.addMVar(yshape)
    e = random_expr(shape, x, form=form)
    compact_operand = e._is_compact
    oracle = Valuation(model)
    want = oracle.of(e) @ oracle.values(y) if left else oracle.values(y) @ oracle.of(e)
    q = e @ y if left else y @ e
    assert type(q) is MQuadExpr and q.shape == np.shape(want) and e._is_compact == compact_operand
    assert q._is_compact == (compact_operand and MQuadExpr._allows_compact(q.shape))
    np.testing.assert_array_equal(oracle.of(q), want)


@pytest.mark.parametrize("left", [True, False])
@pytest.mark.parametrize("nparts", [0, 2])
def test_compact_products_with_variables_hold_one_bilinear_part(model, x, left, nparts):
    y = model.addMVar(3)
    e = random_expr((3,), x, nparts=nparts)
    oracle = Valuation(model)
    before = oracle.of(e)
    q = e @ y if left else y @ e
    assert type(q) is MQuadExpr and q._is_compact and len(q._quadparts) == min(nparts, 1) and e._is_compact
    np.testing.assert_array_equal(oracle.of(q), before @ oracle.values(y))
    if nparts:
        (u, Q, v), = q._quadparts
        assert u._vararr.tolist() == y._vararr.tolist() and Q.format == "coo" and v._vararr is e._matmulparts[0][1]._vararr


@pytest.mark.parametrize("nparts", [(1, 1), (2, 0), (0, 2), (0, 0)])
def test_two_compact_expressions_make_one_bilinear_part(model, x, nparts):
    e1, e2 = random_expr((4,), x, nparts=nparts[0]), random_expr((4,), x, nparts=nparts[1])
    oracle = Valuation(model)
    want = oracle.of(e1) @ oracle.of(e2)
    q = e1 @ e2
    assert type(q) is MQuadExpr and q.shape == () and q._is_compact
    np.testing.assert_array_equal(oracle.of(q), want)
    assert len(q._quadparts) == (1 if all(nparts) else 0) and len(q._ndle._matmulparts) == sum(map(bool, nparts))
    if nparts[1]:  # the linear part of the right operand's variables comes first
        assert q._ndle._matmulparts[0][1] is e2._matmulparts[0][1]


@pytest.mark.parametrize("forms,shapes", [
    (("compact", "full"), ((4,), (4,))),
    (("full", "compact"), ((4,), (4,))),
    (("compact", "compact"), ((2, 1), (1, 3))),
])
def test_expression_products_fall_back_to_the_full_form(model, x, forms, shapes):
    e1, e2 = random_expr(shapes[0], x, form=forms[0]), random_expr(shapes[1], x, form=forms[1])
    oracle = Valuation(model)
    want = oracle.of(e1) @ oracle.of(e2)
    q = e1 @ e2
    assert type(q) is MQuadExpr and not q._is_compact and not e1._is_compact and not e2._is_compact
    np.testing.assert_array_equal(oracle.of(q), want)


def test_zero_size_products_with_expressions(model, x):
    y = model.addMVar((3, 0))
    for q in (random_expr((3,), x) @ y, random_expr((3,), x) @ random_expr((3, 0), x),
              random_expr((3,), x, form="full") @ y, y.T @ random_expr((3,), x, form="full")):
        assert type(q) is MQuadExpr and q.shape == (0,)


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("switch", [1, 0])
def test_other_operands_are_declined(x, keep_compact, switch):
    e = random_expr((4,), x)
    keep_compact(switch)
    for other in (3, x._vararr[0], LinExpr(), [1.0, 2.0, 3.0, 4.0]):
        assert e.__matmul__(other) is NotImplemented and e.__rmatmul__(other) is NotImplemented
    assert e.__rmatmul__(e) is NotImplemented
    assert e._is_compact is (switch == 1)
    with pytest.raises(TypeError):
        e @ 3


@pytest.mark.parametrize("form", ["compact", "full"])
def test_shape_mismatch_raises_before_anything_is_built(x, form):
    e = random_expr((3,), x, form=form)
    for multiply in (lambda: e @ np.ones((4, 2)), lambda: np.ones((2, 4)) @ e, lambda: random_expr((), x) @ np.ones(3)):
        with pytest.raises(ValueError):
            multiply()
    assert e._is_compact == (form == "compact")


class CsrSubclass(sp.csr_matrix):
    pass


def csr(data, indices, indptr, shape, index_type=np.int32, cls=sp.csr_matrix):
    return cls((np.array(data, dtype=float), np.array(indices, dtype=index_type), np.array(indptr, dtype=index_type)),
               shape=shape)


def with_data(M, data):
    M.data = data
    return M



# The bilinear part of e @ y is the coordinate matrix SciPy's own conversion of e's part gives:
# entries in stored order with duplicates, explicit zeros and unsorted columns kept, the same
# index type, flags and fresh arrays, whichever way the conversion is made.
@pytest.mark.parametrize("label,M", [
    ("random", sp.random(4, 5, density=0.5, format="csr", random_state=3)),
    ("duplicates, zeros, unsorted", csr([1.0, 0.0, 2.0, -0.0, 3.0], [4, 1, 4, 0, 2], [0, 3, 3, 5, 5], (4, 5))),
    ("empty", csr([], [], [0, 0, 0, 0, 0], (4, 5))),
    ("one row", csr([1.0, 2.0], [3, 0], [0, 2], (1, 5))),
    ("one column", csr([1.0, 0.0, 2.0], [0, 0, 0], [0, 1, 1, 2, 3], (4, 1))),
    ("int64 indices", csr([1.0, 2.0, 3.0], [2, 0, 2], [0, 1, 1, 3, 3], (4, 5), np.int64)),
    ("subclass", csr([1.0, 2.0], [1, 1], [0, 0, 2, 2, 2], (4, 5), cls=CsrSubclass)),
    ("strided values", with_data(csr([1.0, 2.0], [1, 2], [0, 0, 2, 2, 2], (4, 5)), np.arange(4.0)[::2])),
])
def test_bilinear_part_equals_scipys_conversion(model, label, M):
    rows, cols = M.shape
    x, y = model.addMVar(cols), model.addMVar(rows)
    e = MLinExpr(matmulparts=[(M, x)], b=np.zeros(rows))
    (_, Q, _), = (e @ y)._quadparts
    want = sp.coo_matrix(M, copy=True)
    assert type(Q) is type(want) and Q.shape == want.shape and Q.has_canonical_format == want.has_canonical_format
    for got, ref in ((Q.row, want.row), (Q.col, want.col), (Q.data, want.data)):
        assert got.dtype == ref.dtype and got.flags.c_contiguous == ref.flags.c_contiguous
        assert (got.base is None) == (ref.base is None)
        np.testing.assert_array_equal(got, ref)
        assert not any(np.shares_memory(got, a) for a in (M.data, M.indices, M.indptr))


# SciPy's products and densifying read wherever a matrix's indices point: a broken operand is
# refused before any of them runs.
@pytest.mark.parametrize("side", ["e @ A", "A @ e"])
@pytest.mark.parametrize("broken", BROKEN_KINDS)
def test_broken_sparse_operands_are_refused(model, form, broken, side):
    make, exc, text = BROKEN_SPARSE[broken]
    A, e = make(), MLinExpr._from_mvar(model.addMVar(3))
    with pytest.raises(exc, match=text):
        e @ A if side == "e @ A" else A @ e
