"""MQuadExpr constructors: all-zero expressions, the element-wise product of two matrix
variables, one scalar QuadExpr, and x @ Q @ y + c @ z + d in both forms, with NumPy's
broadcasting and matrix products on the variables' values as the oracle."""
import numpy as np
import pytest
import scipy.sparse as sp

from oracle import Valuation, lin_terms, quad_terms
from quovrapy._nucleus import LinExpr, QuadExpr
from quovrapy._tensorkit import MLinExpr, MQuadExpr
from matrix_builders import BROKEN_SPARSE


@pytest.mark.parametrize("switch,shape,compact", [
    (1, 3, False), (1, (), True), (1, (1, 1), True), (1, (0,), True), (1, (2, 0), False),
    (0, (), False), (2, (), False), (True, (1,), True), (1.0, (), True),
])
def test_zeros_form_follows_switch_and_shape(quad_keep_compact, switch, shape, compact):
    quad_keep_compact(switch)
    z = MQuadExpr.zeros(shape)
    want = (shape,) if isinstance(shape, int) else shape
    assert z._is_compact is compact and z.shape == want and z._ndle.shape == want
    if compact:
        assert z._quadparts == []
    else:
        elements = list(z._qearr.flat)
        assert len({id(e) for e in elements}) == len(elements) == z.size
        assert all(type(e) is QuadExpr and quad_terms(e) == [] and e.getLinExpr().size() == 0 for e in elements)


def test_zeros_full_keeps_the_linear_class_rule():
    z = MQuadExpr._zeros_full(3)
    assert not z._is_compact and z._ndle._is_compact and z._ndle.shape == (3,)
    assert not MQuadExpr._zeros_full((2, 3))._ndle._is_compact


def test_constructors_build_the_class_called_except_the_variable_product(quad_keep_compact, model):
    x = model.addMVar(2)
    class Sub(MQuadExpr):
        pass

    assert type(Sub.zeros(())) is Sub and type(Sub._zeros_full(2)) is Sub
    assert type(Sub._from_quadfun(x, np.eye(2), x)) is Sub and type(Sub._from_quad_expr(QuadExpr())) is Sub
    assert type(Sub._from_mvar_times_mvar(x, x)) is MQuadExpr
    quad_keep_compact(0)
    assert type(Sub.zeros(())) is Sub and not Sub.zeros(())._is_compact


@pytest.mark.parametrize("left,right", [
    ((3, 1), (4,)), ((2, 3), (2, 3)), ((1,), ()), ((), ()), ((1, 1), (1,)), ((0,), (1,)), ((2, 0), (1, 0)),
])
def test_product_of_variables_against_numpy(model, quad_form, left, right):
    x = model.addMVar(left)
    y = model.addMVar(right)
    oracle = Valuation(model)
    q = MQuadExpr._from_mvar_times_mvar(x, y)
    shape = np.broadcast_shapes(left, right)
    assert q.shape == shape
    assert q._is_compact is (quad_form == "compact" and MQuadExpr._allows_compact(shape))
    assert (oracle.of(q) == oracle.values(x) * oracle.values(y)).all()
    assert not oracle.of(q._ndle).any()
    if q._is_compact:
        assert len(q._quadparts) == (1 if q.size else 0)
        for px, Q, py in q._quadparts:
            assert px.shape == py.shape == (1,) and px._vararr[0] is x._vararr.flat[0]
            assert isinstance(Q, sp.coo_matrix) and Q.dtype == np.float64 and Q.shape == (1, 1)
            assert Q.toarray().tolist() == [[1.0]]
    else:
        xb, yb = np.broadcast_arrays(x._vararr, y._vararr)
        for idx in np.ndindex(shape):
            assert quad_terms(q._qearr[idx]) == [(1.0, xb[idx]._colno, yb[idx]._colno)]


def test_square_of_one_variable_array(model):
    x = model.addMVar(3)
    model.update()
    q = MQuadExpr._from_mvar_times_mvar(x, x)
    assert [quad_terms(e) for e in q._qearr] == [[(1.0, i, i)] for i in range(3)]
    one = MQuadExpr._from_mvar_times_mvar(x[:1], x[:1])
    (px, Q, py), = one._quadparts
    assert px is not py and px._vararr[0] is py._vararr[0] is x._vararr[0]


def test_product_of_variables_forced_full_and_refused(model):
    x = model.addMVar(())
    y = model.addMVar(())
    model.update()
    q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)
    assert not q._is_compact and q.shape == () and quad_terms(q._qearr[()]) == [(1.0, 0, 1)]
    with pytest.raises(ValueError):
        MQuadExpr._from_mvar_times_mvar(model.addMVar(2), model.addMVar(3))


def test_from_quad_expr_splits_quadratic_and_linear_terms(model):
    x, y, z = model.addMVar(3).tolist()
    model.update()
    given = QuadExpr(2.0 * x * y)
    given.add(LinExpr(3.0, z) + 5.0)
    q = MQuadExpr._from_quad_expr(given)
    assert not q._is_compact and q.shape == () and q._qearr[()] is not given
    assert quad_terms(q._qearr[()]) == [(2.0, 0, 1)] and lin_terms(q._qearr[()].getLinExpr()) == (0.0, [])
    assert lin_terms(q._ndle._learr[()]) == (5.0, [(3.0, 2)])
    assert quad_terms(given) == [(2.0, 0, 1)] and lin_terms(given.getLinExpr()) == (5.0, [(3.0, 2)])


Q23 = np.array([[1.0, 0.0, 2.0], [0.0, -3.0, 0.5]])
QUADFUN_CASES = {
    "vectors": dict(x=(2,), Q=Q23, y=(3,)),
    "sparse matrix": dict(x=(2,), Q=sp.csr_matrix(Q23), y=(3,)),
    "sparse array": dict(x=(2,), Q=sp.coo_array(Q23), y=(3,), d=np.zeros(2)),
    "integer matrix": dict(x=(2,), Q=np.array([[1, 2, 0], [0, 0, 4]]), y=(3,)),
    "row of variables": dict(x=(1, 2), Q=Q23, y=(3,)),
    "matrix of variables": dict(x=(4, 2), Q=sp.coo_matrix(Q23), y=(3, 2)),
    "linear term and constant": dict(x=(2,), Q=Q23, y=(3,), c=np.array([1.0, -2.0]), z=(2,), d=4.0),
    "constant widens": dict(x=(2,), Q=Q23, y=(3,), d=np.arange(3.0)),
    "linear term widens": dict(x=(2,), Q=Q23, y=(3,), c=np.ones((2, 2)), z=(2,)),
}


@pytest.mark.parametrize("name", QUADFUN_CASES)
def test_quadratic_function_against_numpy(model, quad_form, name):
    case = dict(QUADFUN_CASES[name])
    x, y = model.addMVar(case.pop("x")), model.addMVar(case.pop("y"))
    if "z" in case:
        case["z"] = model.addMVar(case["z"])
    oracle = Valuation(model)
    Q = case.pop("Q")
    before = Q.copy()
    q = MQuadExpr._from_quadfun(x, Q, y, **case)
    dense = Q.toarray() if sp.issparse(Q) else Q
    want = oracle.values(x) @ dense @ oracle.values(y)
    if "c" in case:
        want = want + case["c"] @ oracle.values(case["z"])
    want = want + case.get("d", 0.0)
    assert q.shape == np.shape(want) == q._ndle.shape
    assert q._is_compact is (quad_form == "compact" and MQuadExpr._allows_compact(q.shape))
    assert np.array_equal(oracle.of(q), want)
    assert (Q != before).nnz == 0 if sp.issparse(Q) else (Q == before).all()
    if q._is_compact:
        (px, P, py), = q._quadparts
        assert px.shape == (x.size,) and py.shape == (y.size,) and isinstance(P, sp.coo_matrix)
        assert P.dtype == np.float64 and not np.shares_memory(P.data, Q.data if sp.issparse(Q) else Q)
    else:
        elements = list(q._qearr.flat)
        assert len({id(e) for e in elements}) == len(elements)
        assert all(type(e) is QuadExpr and e.getLinExpr().size() == 0 for e in elements)


def test_quadratic_function_tests_the_switch_for_truth(model, quad_keep_compact):
    x = model.addMVar(2)
    quad_keep_compact(2)
    assert not MQuadExpr.zeros(())._is_compact and MQuadExpr._from_quadfun(x, np.eye(2), x)._is_compact
    quad_keep_compact(0)
    assert not MQuadExpr._from_quadfun(x, np.eye(2), x)._is_compact


@pytest.mark.parametrize("d", [None, np.arange(2.0)])
def test_quadratic_function_over_no_variables_is_zero(model, quad_keep_compact, d):
    # NumPy's object product over an empty inner dimension is the number 0.
    quad_keep_compact(0)
    x = model.addMVar(0)
    q = MQuadExpr._from_quadfun(x, np.zeros((0, 0)), x, d=d)
    oracle = Valuation(model)
    assert all(type(e) is QuadExpr and quad_terms(e) == [] for e in q._qearr.flat)
    assert np.array_equal(oracle.of(q), np.zeros(q.shape) + (0.0 if d is None else d))


@pytest.mark.parametrize("Q", [np.ones((3, 3)), np.ones(2)])
def test_quadratic_function_refuses_mismatched_factors(model, Q):
    x = model.addMVar(2)
    with pytest.raises(ValueError, match="matmul"):
        MQuadExpr._from_quadfun(x, Q, x)


def test_compact_kernel_asserts_flat_variables(model):
    x = model.addMVar((2, 2))
    with pytest.raises(AssertionError):
        MQuadExpr._from_quadfun_compact(x, np.ones((4, 4)), x, MLinExpr.zeros(()))


# A matrix of every broken kind is refused in both forms before anything is built.
@pytest.mark.parametrize("broken", BROKEN_SPARSE)
def test_quadfun_refuses_broken_sparse_matrices(model, quad_form, broken):
    make, exc, text = BROKEN_SPARSE[broken]
    x = model.addMVar(3)
    with pytest.raises(exc, match=text):
        MQuadExpr._from_quadfun(x, make(), x, None, None, 1.0)


# The stored part is the COO matrix SciPy's conversion gives (native for a plain CSR matrix),
# sharing no memory with the caller's matrix.
@pytest.mark.parametrize("label,Q", [
    ("csr, duplicates, zeros, unsorted", sp.csr_matrix((np.array([1.0, 0.0, 2.0, 3.0]), np.array([2, 0, 2, 1]),
                                                        np.array([0, 3, 3, 4])), shape=(3, 3))),
    ("csr of int64 arrays", sp.csr_matrix((np.ones(2), np.array([2, 0], np.int64), np.array([0, 1, 1, 2], np.int64)),
                                          shape=(3, 3))),
    ("csr array", sp.csr_array(np.eye(3))),
    ("csc", sp.csc_matrix(np.arange(9.0).reshape(3, 3))),
    ("coo", sp.coo_matrix(np.arange(9.0).reshape(3, 3))),
])
def test_compact_parts_equal_scipys_coo_conversion(model, label, Q):
    x = model.addMVar(3)
    (_, P, _), = MQuadExpr._from_quadfun(x, Q, x, None, None, None)._quadparts
    want = sp.coo_matrix(Q, copy=True, dtype=float)
    assert type(P) is sp.coo_matrix and P.shape == want.shape
    for got, ref, own in ((P.data, want.data, Q.data), (P.row, want.row, None), (P.col, want.col, None)):
        assert got.dtype == ref.dtype and (own is None or not np.shares_memory(got, own))
        np.testing.assert_array_equal(got, ref)
