"""MNLExpr matrix products and sum: values held against NumPy, the terms of sparse products
against the matrix's stored entries (SciPy), the shape of each output element's tree, and the
refusals."""
import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._errkit import QuovraError
from quovrapy._nucleus import NLExpr, _ExprTree as T
from quovrapy._tensorkit import MNLExpr
from nl_oracle import structures, trees, values, var_values
from matrix_builders import BROKEN_KINDS, BROKEN_SPARSE


@pytest.fixture
def ctx(model):
    x = model.addMVar((2, 3), name="x")
    z = model.addMVar(3, name="z")
    model.update()
    value_of, (X, Z) = var_values(x, z)
    return dict(x=x, z=z, X=X, Z=Z, value_of=value_of, n=MNLExpr._from_mvar(x), nz=MNLExpr._from_mvar(z))


A = np.array([[1.0, 2.0], [0.0, -1.0], [3.0, 1.0]])
DENSE = [
    ("n @ A", lambda c: c["n"] @ A, lambda c: c["X"] @ A),
    ("A.T @ n.T", lambda c: A[:2, :2] @ MNLExpr(c["n"]._nlearr[:, :2]), lambda c: A[:2, :2] @ c["X"][:, :2]),
    ("vector @ n", lambda c: np.array([2.0, -1.0]) @ c["n"], lambda c: np.array([2.0, -1.0]) @ c["X"]),
    ("n @ vector", lambda c: c["n"] @ np.arange(3.0), lambda c: c["X"] @ np.arange(3.0)),
    ("n @ MVar", lambda c: c["n"] @ c["z"], lambda c: c["X"] @ c["Z"]),
    ("MVar @ n", lambda c: c["z"] @ MNLExpr(c["n"]._nlearr.T), lambda c: c["Z"] @ c["X"].T),
    ("n @ MNLExpr", lambda c: c["n"] @ MNLExpr(c["n"]._nlearr.T), lambda c: c["X"] @ c["X"].T),
    ("batched", lambda c: MNLExpr(c["n"]._nlearr.reshape(2, 1, 3)) @ A, lambda c: c["X"].reshape(2, 1, 3) @ A),
]


@pytest.mark.parametrize("label,expr,oracle", DENSE, ids=[d[0] for d in DENSE])
def test_dense_products_match_numpy(ctx, label, expr, oracle):
    before = structures(ctx["n"])
    got = expr(ctx)
    want = oracle(ctx)
    assert type(got) is MNLExpr and got.shape == np.shape(want)
    np.testing.assert_allclose(values(got, ctx["value_of"]), want)
    assert structures(ctx["n"]) == before


def test_dense_terms_are_products_of_the_factor_trees(ctx):
    n = ctx["n"]
    got = n @ np.ones((3, 1))  # entries equal to one get product nodes too
    own = np.array(trees(n), dtype=object).reshape(2, 3)
    for i, t in enumerate(trees(got)):
        assert t.op == "plus" and len(t.children) == 3
        for k, term in enumerate(t.children):
            assert term.op == "multiply" and term.children[0] is own[i, k] and term.children[1]._structure() == ("const", 1.0)
    single = MNLExpr(n._nlearr[:, :1]) @ np.array([[2.0]])  # a contraction of length one: no sum node
    assert single.shape == (2, 1) and [t.op for t in trees(single)] == ["multiply"] * 2


SPARSE = [sp.csr_matrix, sp.csc_matrix, sp.coo_matrix]


@pytest.mark.parametrize("fmt", SPARSE, ids=lambda f: f.__name__)
def test_sparse_products_build_one_term_per_stored_entry(ctx, fmt):
    n = ctx["n"]
    dense = np.array([[1.0, 0.0, 0.0, 2.5], [0.0, 0.0, 0.0, 1.0], [0.0, -4.0, 0.0, 0.0]])
    S = fmt(dense)
    right = n @ S
    want_terms = np.diff(sp.csc_matrix(S).indptr)  # stored entries per column
    assert right.shape == (2, 4)
    for i in range(2):
        for j in range(4):
            t = right._nlearr[i, j]._root
            count = len(t.children) if t.op == "plus" else 1
            assert count == want_terms[j]
    np.testing.assert_allclose(values(right, ctx["value_of"]), ctx["X"] @ dense)
    left = fmt(dense[:2, :2].T) @ MNLExpr(n._nlearr[:, :2])
    np.testing.assert_allclose(values(left, ctx["value_of"]), dense[:2, :2].T @ ctx["X"][:, :2])


def test_sparse_coefficients_of_one_add_no_product_node(ctx):
    nz = ctx["nz"]
    S = sp.csr_matrix(np.array([[1.0, 2.5], [0.0, 0.0], [0.0, 1.0]]))
    got = nz @ S
    own = trees(nz)
    assert got.shape == (2,)
    first, second = trees(got)
    assert first is own[0]  # one term with coefficient 1.0: that tree itself, no plus node
    assert second.op == "plus" and second.children[1] is own[2]
    assert second.children[0].op == "multiply" and second.children[0].children[0]._structure() == ("const", 2.5)
    assert second.children[0].children[1] is own[0]  # the coefficient comes first on either side
    left = S.T @ nz
    assert trees(left)[0] is own[0] and trees(left)[1].children[0].children[0]._structure() == ("const", 2.5)


def test_explicitly_stored_zeros_are_terms(ctx):
    S = sp.csr_matrix((np.array([0.0, 1.0]), np.array([0, 1]), np.array([0, 1, 2, 2])), shape=(3, 2))
    got = ctx["nz"] @ S
    assert trees(got)[0]._structure() == ("multiply", ("const", 0.0), ("var", ctx["z"]._vararr[0]))


def test_per_element_functions():
    a, b = T._from_constant(1), T._from_constant(2)
    assert MNLExpr._sum_terms([a])._root is a and type(MNLExpr._sum_terms([a])) is NLExpr
    assert MNLExpr._sum_terms((a, b))._root.children == (a, b) and MNLExpr._sum_terms([])._root._structure() == ("plus",)
    for one in (1, 1.0, np.float64(1.0), True):
        assert MNLExpr._multiply_term_sparse_right(a, one) is a and MNLExpr._multiply_term_sparse_left(one, a) is a
    assert MNLExpr._multiply_term_sparse_right(a, 3)._structure() == ("multiply", ("const", 3.0), ("const", 1.0))


@pytest.mark.parametrize("operand", [2, [[1.0], [2.0], [3.0]], "s", None])
def test_products_with_other_operands_are_refused(ctx, operand):
    with pytest.raises(TypeError):
        ctx["n"] @ operand
    with pytest.raises(TypeError):
        operand @ ctx["n"]


def test_an_mnlexpr_on_the_left_is_its_own_product(ctx):
    n = ctx["n"]
    assert n.__rmatmul__(n) is NotImplemented and n.__matmul__(object()) is NotImplemented
    with pytest.raises(ValueError):
        n @ n  # (2, 3) @ (2, 3): the kernel's shape check


# ---- sum

@pytest.mark.parametrize("axis", [None, 0, 1, -1, (0, 1), (1,)])
def test_sum_matches_numpy(ctx, axis):
    got = ctx["n"].sum(axis)
    want = ctx["X"].sum(axis=axis)
    assert type(got) is MNLExpr and got.shape == np.shape(want)
    np.testing.assert_allclose(values(got, ctx["value_of"]), want)


def test_sum_gives_each_cell_one_plus_over_its_elements(ctx):
    n = ctx["n"]
    own = np.array(trees(n), dtype=object).reshape(2, 3)
    cols = n.sum(axis=0)
    assert [t.children for t in trees(cols)] == [tuple(own[:, j]) for j in range(3)]
    total = n.sum()
    assert total.shape == () and trees(total)[0].children == tuple(own.flat)
    assert trees(n[0, 0].sum())[0].children == (own[0, 0],)  # 0-d: one term, still a plus node
    assert structures(MNLExpr(np.empty((2, 0), dtype=object)).sum()) == [("plus",)]
    assert MNLExpr(np.empty((0, 2), dtype=object)).sum(axis=0).shape == (2,)
    assert MNLExpr(np.empty((2, 0), dtype=object)).sum(axis=0).size == 0


@pytest.mark.parametrize("axis,text", [(5, "5"), ((0, 3), "(0, 3)"), ((0, 0), "(0, 0)")])
def test_sum_refuses_bad_axes(ctx, axis, text):
    with pytest.raises(QuovraError) as info:
        ctx["n"].sum(axis=axis)
    assert info.value.args == (-1, "Invalid axis specifications: " + text)
    assert isinstance(info.value.__context__, IndexError) and info.value.__cause__ is None


def test_sum_keeps_the_axis_error_as_context_inside_an_except_clause(ctx):
    try:
        raise KeyError("handled by the caller")
    except KeyError:
        with pytest.raises(QuovraError) as info:
            ctx["n"].sum(axis=9)
    assert isinstance(info.value.__context__, IndexError)
    assert isinstance(info.value.__context__.__context__, KeyError)


def test_sum_of_a_read_only_element_array_is_refused_as_numpy_refuses_writing_it(ctx):
    arr = ctx["n"]._nlearr.copy()
    arr.flags.writeable = False
    with pytest.raises(ValueError):
        MNLExpr(arr).sum()


# The product kernels convert the matrix with SciPy, which reads wherever its indices point.
@pytest.mark.parametrize("side", ["nl @ A", "A @ nl"])
@pytest.mark.parametrize("broken", BROKEN_KINDS)
def test_broken_sparse_operands_are_refused(model, broken, side):
    make, exc, text = BROKEN_SPARSE[broken]
    nl = MNLExpr._from_mlinexpr(1.0 * model.addMVar(3))
    A = make()
    with pytest.raises(exc, match=text):
        nl @ A if side == "nl @ A" else A @ nl
