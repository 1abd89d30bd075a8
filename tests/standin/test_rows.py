# Tests of the model's bulk loading (Model.addConstr, Model.setObjective, quovrapy._rows,
# the native readers and the library's row and objective loaders): every row reaches the
# library with its coefficients, sense and right-hand side, read from the expression's
# stored parts, and _standin.get_coeff/get_qcoeff show them. Oracles: SciPy's matrices and
# the expressions' own term lists.
import math

import numpy as np
import pytest
import scipy.sparse as sp

import quovrapy._tensorkit as tk
from quovrapy import _standin
from quovrapy import _standin_native as native
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, QuadExpr, TempConstr
from quovrapy._problem import Model
from quovrapy._qvr import QVR

LE, GE, EQ = QVR.LESS_EQUAL, QVR.GREATER_EQUAL, QVR.EQUAL
RNG = np.random.default_rng(7)


def sparse(rows, cols, density=0.5):
    return sp.random(rows, cols, density=density, format="csr", random_state=RNG)


def compact(parts, const):
    return tk.MLinExpr(matmulparts=[(sp.csr_matrix(A), x) for A, x in parts], b=np.asarray(const, dtype=float))


def mquadexpr(ndle, quadparts=None, qearr=None):
    return tk.MQuadExpr(qearr=qearr, quadparts=quadparts, ndle=ndle)


def own_terms(cells, nvars):
    """Dense rows of the expressions' own terms, read from their stored lists (after update)."""
    out = np.zeros((len(cells), nvars))
    for r, le in enumerate(cells):
        le._flatten()
        np.add.at(out[r], [v._colno for v in le._vars], le._coeffs)
    return out


def loaded(model):
    """(matrix, senses, right-hand sides) of the committed linear constraints."""
    model.update()
    cons, nvars = model.getConstrs(), len(model.getVars())
    A = np.array([[_standin.get_coeff(model, i, j) for j in range(nvars)] for i in range(len(cons))])
    return (A.reshape(len(cons), nvars), "".join(_standin.raw_get(c, "Sense") for c in cons),
            np.array([_standin.raw_get(c, "RHS") for c in cons]))


def loaded_quadratic(model):
    """Per committed quadratic constraint: (dense Q, linear coefficients, sense, rhs)."""
    model.update()
    n = len(model.getVars())
    return [(np.array([[_standin.get_qcoeff(model, r, i, j) for j in range(n)] for i in range(n)]),
             np.array([_standin.get_qclcoeff(model, r, j) for j in range(n)]),
             _standin.raw_get(q, "QCSense"), _standin.raw_get(q, "QCRHS"))
            for r, q in enumerate(model.getQConstrs())]


# Each case builds a constraint in `m` and returns (tempconstr, expected), expected being
# called after the update: (matrix over all variables in creation order, senses, rhs).
def case_compact(m):
    x = m.addMVar(4)
    A, b = sparse(3, 4), np.array([1.0, -2.0, 3.0])
    return TempConstr(tk.MLinExpr._from_matmul_right(A, x), LE, b), lambda: (A.toarray(), "<<<", b)


def case_compact_parts_share_variables(m):
    # Two parts over the same variables and a constant: terms of one column add up, and the
    # constant moves to the right-hand side.
    x = m.addMVar(3)
    A1, A2, c = sparse(2, 3), sparse(2, 3), np.array([0.5, -1.0])
    return TempConstr(compact([(A1, x), (A2, x)], c), GE, 4.0), lambda: ((A1 + A2).toarray(), ">>", 4.0 - c)


def case_full(m):
    x = m.addMVar(4)
    A = sparse(3, 4)
    e = compact([(A, x)], [1.0, 2.0, 3.0])._to_full()
    return TempConstr(e, EQ, 0.0), lambda: (own_terms(e._learr.ravel(), 4), "===", -np.array([1.0, 2.0, 3.0]))


def case_expressions_on_both_sides(m):
    x, y = m.addMVar(3), m.addMVar(2)
    A, B = sparse(2, 3), sparse(2, 2)
    lhs, rhs = compact([(A, x)], [1.0, 1.0]), compact([(B, y)], [3.0, 5.0])
    return TempConstr(lhs, LE, rhs), lambda: (sp.hstack([A, -B]).toarray(), "<<", np.array([2.0, 4.0]))


def case_mvar_broadcast_to_rhs(m):
    x = m.addMVar((2, 3))
    b = np.array([1.0, 2.0, 3.0])
    return TempConstr(x, LE, b), lambda: (np.eye(6), "<" * 6, np.tile(b, 2))


def case_rows_repeat_under_broadcasting(m):
    x = m.addMVar(4)
    A, b = sparse(3, 4), np.arange(6.0).reshape(2, 3)
    return TempConstr(tk.MLinExpr._from_matmul_right(A, x), GE, b), lambda: (np.tile(A.toarray(), (2, 1)), ">" * 6,
                                                                              b.ravel())


def case_scalar_expressions(m):
    x = m.addMVar(3).tolist()
    lhs, rhs = x[0] + 2 * x[1] + 1, x[2] + 3
    return TempConstr(lhs, LE, rhs), lambda: (np.array([[1.0, 2.0, -1.0]]), "<", np.array([2.0]))


def case_object_array_of_expressions(m):
    x = m.addMVar(2).tolist()
    cells = np.array([x[0] + x[1], 2 * x[1] - 1.0], dtype=object)
    return TempConstr(cells, EQ, 1.0), lambda: (own_terms(cells, 2), "==", np.array([1.0, 2.0]))


@pytest.mark.parametrize("build", [
    case_compact, case_compact_parts_share_variables, case_full, case_expressions_on_both_sides,
    case_mvar_broadcast_to_rhs, case_rows_repeat_under_broadcasting, case_scalar_expressions,
    case_object_array_of_expressions,
])
def test_linear_rows_reach_the_library(model, build):
    tc, expected = build(model)
    handles = model.addConstr(tc)
    A, senses, rhs = loaded(model)
    want_A, want_senses, want_rhs = expected()
    np.testing.assert_allclose(A, want_A, rtol=0, atol=1e-15)
    assert senses == want_senses
    np.testing.assert_allclose(rhs, np.broadcast_to(want_rhs, rhs.shape), rtol=0, atol=1e-15)
    flat = np.array(handles.tolist(), dtype=object).ravel().tolist() if isinstance(handles, tk.MConstr) else [handles]
    assert flat == model.getConstrs()     # one handle per row, in row-major order


def test_quadratic_rows_from_scalar_and_matrix_expressions(model):
    x = model.addMVar(3)
    v = x.tolist()
    Q, a = sp.coo_matrix(sparse(3, 3, 0.6)), np.array([[1.0, 0.0, -2.0]])
    ndle = compact([(a, x)], [0.5])
    model.addConstr(v[0] * v[1] + 2 * v[2] >= 1)                                  # QuadExpr
    model.addConstr(TempConstr(mquadexpr(ndle, quadparts=[(x, Q, x)]), LE, 5.0))   # compact parts
    cells = np.array([v[0] * v[2], 3.0 * v[1] * v[1]], dtype=object)
    full = mquadexpr(compact([(np.eye(3)[:2], x)], [0.0, 1.0])._to_full(), qearr=cells)
    model.addConstr(TempConstr(full, EQ, np.array([2.0, 3.0])))                     # full form
    got = loaded_quadratic(model)
    e = np.eye(3)
    want = [(np.outer(e[0], e[1]), 2 * e[2], ">", 1.0), (Q.toarray(), a[0], "<", 4.5),
            (np.outer(e[0], e[2]), e[0], "=", 2.0), (3 * np.outer(e[1], e[1]), e[1], "=", 2.0)]
    assert len(got) == len(want)
    for (gq, gl, gs, gr), (wq, wl, ws, wr) in zip(got, want):
        np.testing.assert_allclose(gq, wq, rtol=0, atol=1e-15)
        np.testing.assert_allclose(gl, wl, rtol=0, atol=1e-15)
        assert (gs, gr) == (ws, wr)


@pytest.mark.parametrize("n", [1, 3])    # one element: compact parts; three: the full form
def test_quadratic_rows_of_elementwise_products(model, n):
    x, y = model.addMVar(n), model.addMVar(n)
    q = tk.MQuadExpr._from_mvar_times_mvar(x, y)
    assert q._is_compact == (n == 1)
    model.addConstr(TempConstr(q, GE, np.arange(n, dtype=float)))
    got = loaded_quadratic(model)
    assert len(got) == n
    for i, (Q, lin, sense, rhs) in enumerate(got):
        want = np.zeros((2 * n, 2 * n))
        want[i, n + i] = 1.0
        np.testing.assert_array_equal(Q, want)
        assert (lin.any(), sense, rhs) == (False, ">", float(i))


def test_objective_is_replaced_whole(model):
    x = model.addMVar(3, obj=[5.0, 5.0, 5.0])
    v = x.tolist()
    model.setObjective(2 * v[0] + v[1] * v[2] + 3, QVR.MAXIMIZE)
    model.update()
    assert [_standin.raw_get(u, "Obj") for u in v] == [2.0, 0.0, 0.0]
    assert (_standin.raw_get(model, "ObjCon"), _standin.raw_get(model, "ModelSense")) == (3.0, -1)
    assert _standin.qterms(model) == [(1, 2, 1.0)]

    c = np.array([[1.0, -1.0, 4.0]])
    model.setObjective(compact([(c, x), (c, x)], [2.5]))      # a one-element compact expression
    model.update()
    assert [_standin.raw_get(u, "Obj") for u in v] == [2.0, -2.0, 8.0]
    assert (_standin.raw_get(model, "ObjCon"), _standin.raw_get(model, "ModelSense")) == (2.5, -1)
    assert _standin.qterms(model) == []

    Q = sp.coo_matrix(np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 2.0], [0.0, 0.0, 0.0]]))
    model.setObjective(mquadexpr(tk.MLinExpr.zeros(()), quadparts=[(x, Q, x)]), QVR.MINIMIZE)
    model.update()
    assert sorted(_standin.qterms(model)) == [(0, 0, 1.0), (1, 2, 2.0)]
    assert [_standin.raw_get(u, "Obj") for u in v] == [0.0, 0.0, 0.0]
    assert _standin.raw_get(model, "ModelSense") == 1


# ---------------------------------------------------------------- expressions the operators build

@pytest.mark.parametrize("B", [sparse(4, 2), RNG.standard_normal((4, 2))], ids=["sparse", "dense"])
def test_matrix_products_on_both_sides(model, B):
    x, y = model.addMVar(3), model.addMVar(2)
    A, b = sparse(4, 3), np.arange(4.0)
    model.addConstr(A @ x + b <= B @ y)
    got, senses, rhs = loaded(model)
    dense_B = B.toarray() if sp.issparse(B) else B
    np.testing.assert_allclose(got, np.hstack([A.toarray(), -dense_B]), rtol=0, atol=1e-15)
    assert senses == "<<<<"
    np.testing.assert_array_equal(rhs, -b)


def test_cells_with_pending_additions_through_sums_and_products(model):
    # A compact plus a full expression adds the full cells into a full copy with the core's
    # add(), so a cell's pending addition passes on to the sum; a product scales it.
    x, z = model.addMVar((2, 2)), model.addMVar(2)
    v = x.tolist()
    f = x.sum(axis=1)
    f._learr[0].add(3.0 * v[1][1] + 1.0)
    A = np.array([[1.0, 2.0], [3.0, 4.0]])
    r, s = A @ z + f, f * 2.0
    assert r._learr[0]._fourth is not None
    model.addConstr(r <= 0.0)
    model.addConstr(s >= 1.0)
    got, senses, rhs = loaded(model)
    f_rows = np.array([[1.0, 1.0, 0.0, 3.0], [0.0, 0.0, 1.0, 1.0]])
    want = np.vstack([np.hstack([f_rows, A]), np.hstack([2 * f_rows, np.zeros((2, 2))])])
    np.testing.assert_array_equal(got, want)
    assert senses == "<<>>"
    np.testing.assert_array_equal(rhs, [-1.0, 0.0, -1.0, 1.0])


def objective_of(model):
    """(linear coefficients, constant, dense Q) of the committed objective."""
    model.update()
    n = len(model.getVars())
    Q = np.zeros((n, n))
    for i, j, v in _standin.qterms(model):
        Q[i, j] += v
    return np.array([_standin.raw_get(v, "Obj") for v in model.getVars()]), _standin.raw_get(model, "ObjCon"), Q


Q3 = sp.coo_matrix(np.array([[2.0, 0.0, -1.0], [0.0, 0.0, 0.5], [-1.0, 0.5, 0.0]]))
C23 = np.array([[1.0, -2.0, 0.5], [0.0, 3.0, 1.0]])


# Each case: the expression over x, y (three variables each) and (obj, constant, Q) over x then y.
@pytest.mark.parametrize("label,make,want", [
    ("x @ Q @ x", lambda x, y: x @ Q3.tocsr() @ x,
     (np.zeros(6), 0.0, np.pad(Q3.toarray(), ((0, 3), (0, 3))))),
    ("(x * y).sum()", lambda x, y: (x * y).sum(),
     (np.zeros(6), 0.0, np.eye(6, k=3))),
    ("(C @ x + 1).sum()", lambda x, y: (C23 @ x + 1.0).sum(),
     (np.r_[C23.sum(axis=0), np.zeros(3)], 2.0, np.zeros((6, 6)))),
    ("(x * y + C.T @ y[:2]).sum()", lambda x, y: (x * y + C23.T @ y[:2]).sum(),
     (np.r_[np.zeros(3), C23.sum(axis=1), 0.0], 0.0, np.eye(6, k=3))),
])
def test_objectives_of_one_element(model, label, make, want):
    x, y = model.addMVar(3), model.addMVar(3)
    e = make(x, y)
    assert e.shape == ()
    model.setObjective(e)
    got = objective_of(model)
    np.testing.assert_allclose(got[0], want[0], rtol=0, atol=1e-15)
    assert got[1] == want[1]
    np.testing.assert_allclose(got[2], want[2], rtol=0, atol=1e-15)


def test_quadratic_rows_with_a_compact_linear_part(model):
    # x * y over three elements holds a full quadratic part beside a compact linear one,
    # which the sum with A @ z + 1 keeps.
    x, y, z = model.addMVar(3), model.addMVar(3), model.addMVar(2)
    A = np.arange(6.0).reshape(3, 2)
    q = x * y + A @ z + 1.0
    assert q._ndle._is_compact and q._qearr is not None
    model.addConstr(q <= np.array([4.0, 5.0, 6.0]))
    got = loaded_quadratic(model)
    assert len(got) == 3
    for i, (Q, lin, sense, rhs) in enumerate(got):
        np.testing.assert_array_equal(Q, np.outer(np.eye(8)[i], np.eye(8)[3 + i]))
        np.testing.assert_array_equal(lin, np.r_[np.zeros(6), A[i]])
        assert (sense, rhs) == ("<", 3.0 + i)


@pytest.mark.parametrize("make_side,errno", [
    (lambda x: "abc", QVR.ERROR_INVALID_ARGUMENT),
    (lambda x: object(), QVR.ERROR_INVALID_ARGUMENT),
    (lambda x: np.array(["a"]), QVR.ERROR_INVALID_ARGUMENT),
    (lambda x: np.array([1.0, math.nan]), QVR.ERROR_INVALID_ARGUMENT),
    (lambda x: Model().addMVar(2), QVR.ERROR_NOT_IN_MODEL),     # variables of another model
])
def test_refused_constraints_leave_no_element(model, make_side, errno):
    x = model.addMVar(2)
    model.update()
    with pytest.raises(QuovraError) as e:
        model.addConstr(TempConstr(x, LE, make_side(x)))
    assert e.value.errno == errno
    model.update()
    assert model.getConstrs() == [] and _standin.raw_get(model, "NumNZs") == 0


@pytest.mark.parametrize("spoil", ["removed variable", "bad sense", "injected"])
def test_library_refusals_remove_the_new_elements(model, spoil):
    x = model.addMVar(2)
    model.addConstr(TempConstr(x, GE, 0.0))
    model.update()
    sense, errno, text = LE, QVR.ERROR_NOT_IN_MODEL, "not in the model"
    if spoil == "removed variable":
        model.remove(x.tolist()[1])
    elif spoil == "bad sense":
        sense, errno, text = "!", QVR.ERROR_INVALID_ARGUMENT, "Invalid sense"
    else:
        errno, text = 777, "injected"
        _standin.fail_next("zvsim_load_rows", errno, text)
    with pytest.raises(QuovraError) as e:
        model.addConstr(TempConstr(x, sense, np.ones(2)), name="c")
    assert e.value.errno == errno and text in str(e.value)
    model.update()
    assert len(model.getConstrs()) == 2 and _standin.calls("zvsim_load_rows") == 2


def test_removals_drop_loaded_terms_at_the_update(model):
    x, y = model.addMVar(2), model.addMVar(2)
    c = model.addConstr(TempConstr(tk.MLinExpr._from_matmul_right(np.ones((2, 2)), x), LE, y))
    model.update()
    assert _standin.raw_get(model, "NumNZs") == 6
    model.remove([x.tolist()[0], c.tolist()[1]])
    model.update()
    A, senses, rhs = loaded(model)
    np.testing.assert_array_equal(A, [[1.0, -1.0, 0.0]])
    assert _standin.raw_get(model, "NumNZs") == 2


def test_coefficients_around_a_load_too_big_to_share_a_block(model):
    # Small loads share a block of the library's coefficient store, a big one (here 25000
    # rows of three terms) keeps its own; removals reach into each of them. The last load
    # names the variables in reverse, through a column table of its own.
    x = model.addMVar(3)
    parts = [RNG.standard_normal((2, 3)), RNG.standard_normal((25000, 3)), RNG.standard_normal((2, 3)),
             RNG.standard_normal((2, 3))]
    cons = [model.addConstr(A @ x <= float(k)) for k, A in enumerate(parts[:3])]
    cons.append(model.addConstr(parts[3] @ x[::-1] <= 3.0))
    A = np.vstack(parts[:3] + [parts[3][:, ::-1]])

    def check(A, rows):
        model.update()
        assert _standin.raw_get(model, "NumNZs") == A.size
        got = np.array([[_standin.get_coeff(model, i, j) for j in range(A.shape[1])] for i in rows])
        np.testing.assert_array_equal(got, A[rows])

    last = len(A) - 1
    check(A, [0, 1, 2, 12345, last - 4, last - 3, last - 2, last - 1, last])
    model.remove([x.tolist()[1], cons[1].tolist()[5], cons[3].tolist()[0]])
    A = np.delete(np.delete(A, [2 + 5, last - 1], axis=0), 1, axis=1)
    last = len(A) - 1
    check(A, [0, 1, 2, 6, 7, 12345, last - 3, last - 2, last - 1, last])


def test_objective_refusals_change_nothing(model):
    x = model.addMVar(2, obj=1.0)
    with pytest.raises(QuovraError) as e:
        model.setObjective(tk.MLinExpr._from_matmul_right(np.eye(2), x))
    assert e.value.errno == QVR.ERROR_INVALID_ARGUMENT
    _standin.fail_next("zvsim_set_objective", 777, "injected")
    with pytest.raises(QuovraError) as e:
        model.setObjective(x.tolist()[0] * 3.0)
    assert (e.value.errno, str(e.value)) == (777, "injected")
    assert [_standin.raw_get(v, "Obj") for v in x.tolist()] == [1.0, 1.0]


# ---------------------------------------------------------------- stored parts of every sparse kind

class CsrSayingCoo(sp.csr_matrix):
    """A CSR matrix whose `format` text names another kind: its class decides how it is read."""
    format = "coo"


class CscSayingCsr(sp.csc_matrix):
    format = "csr"


def lying(cls, M):
    """M (CSR or CSC) as an object of `cls`, made from its arrays (SciPy 1.9's constructor
    asks `format` when it converts another matrix)."""
    return cls((M.data, M.indices, M.indptr), shape=M.shape)


def bsr(D):
    return sp.bsr_matrix(D, blocksize=(len(D) if len(D) < 2 else 2, 2))


def with_an_entry_past_the_pointers(make):
    """make(D) holding one more index and value than its pointers name (SciPy leaves them unread)."""
    def build(D):
        M = make(D)
        M.indices, M.data = np.append(M.indices, M.indices[:1]), np.append(M.data, 99.0)
        return M
    return build


# kind -> a part of that kind holding the dense matrix D (every shape here: 1 or 2 rows, 4 columns).
PART_KINDS = {
    "csr_matrix": sp.csr_matrix, "csr_array": sp.csr_array, "csc_matrix": sp.csc_matrix,
    "csc_array": sp.csc_array, "coo_matrix": sp.coo_matrix, "coo_array": sp.coo_array,
    "bsr_matrix": bsr, "bsr_array": lambda D: sp.bsr_array(bsr(D)),
    "CSR saying coo": lambda D: lying(CsrSayingCoo, sp.csr_matrix(D)),
    "CSC saying csr": lambda D: lying(CscSayingCsr, sp.csc_matrix(D)),
    "CSR with an entry past its pointers": with_an_entry_past_the_pointers(sp.csr_matrix),
    "CSC with an entry past its pointers": with_an_entry_past_the_pointers(sp.csc_matrix),
    "dia_matrix": sp.dia_matrix, "lil_matrix": sp.lil_matrix, "dok_matrix": sp.dok_matrix,
}


def compact_part(M, x, shape):
    """A compact MLinExpr of `shape` whose one part is M over x, stored as it is."""
    e = tk.MLinExpr._from_compact_affine_expr(b=np.zeros(shape))
    e._matmulparts = [(M, x)]
    return e


def quadratic_part(x, M, y):
    """A one-element compact MQuadExpr whose one part is x @ M @ y, stored as it is."""
    q = mquadexpr(tk.MLinExpr.zeros(()), quadparts=[])
    q._quadparts = [(x, M, y)]
    return q


# Each road hands a part M over the variables x (two) and y (four, after x) to the library:
# name -> (rows of M, the call, the coefficients of M as the model holds them after it).
PART_ROADS = {
    "linear constraint": (2, lambda m, M, x, y: m.addConstr(compact_part(M, y, (2,)) <= 1.0),
                          lambda m: loaded(m)[0][-2:, 2:]),
    "linear objective": (1, lambda m, M, x, y: m.setObjective(compact_part(M, y, ())),
                         lambda m: objective_of(m)[0][None, 2:]),
    "quadratic constraint": (2, lambda m, M, x, y: m.addConstr(quadratic_part(x, M, y) <= 1.0),
                             lambda m: loaded_quadratic(m)[-1][0][:2, 2:]),
    "quadratic objective": (2, lambda m, M, x, y: m.setObjective(quadratic_part(x, M, y)),
                            lambda m: objective_of(m)[2][:2, 2:]),
}


def dense_part(rows):
    return np.array([[1.0, 0.0, -2.0, 0.5], [0.0, 3.0, 4.0, 0.0]])[:rows]


@pytest.mark.parametrize("road", PART_ROADS)
@pytest.mark.parametrize("kind", PART_KINDS)
def test_parts_of_every_kind_reach_the_library(model, kind, road):
    rows, call, coefficients = PART_ROADS[road]
    x, y = model.addMVar(2), model.addMVar(4)
    D = dense_part(rows)
    call(model, PART_KINDS[kind](D), x, y)
    np.testing.assert_array_equal(coefficients(model), D)


def entry_past_the_end(name, axis):
    def rewrite(M):
        getattr(M, name)[0] = M.shape[axis] + 2
    return rewrite


def negative_entry(name):
    def rewrite(M):
        getattr(M, name)[-1] = -1
    return rewrite


def replaced(name, make):
    def rewrite(M):
        setattr(M, name, make(getattr(M, name)))
    return rewrite


def untiled_blocks(M):
    M.data = np.ones((len(M.indices), 3, 3))    # blocks of 3 x 3 in a part of 1 or 2 rows


def block_column_past_the_end(M):
    M.indices[0] = M.shape[1] // M.blocksize[1]


def pointers_decrease(M):
    M.indptr[-2] = M.indptr[-1] + 1


RANGE, ARGUMENT = QVR.ERROR_INDEX_OUT_OF_RANGE, QVR.ERROR_INVALID_ARGUMENT

# (kind, fault) -> (the rewrite of the part's arrays after SciPy built it, the error number).
BROKEN_PARTS = {
    ("csc_matrix", "row past the end"): (entry_past_the_end("indices", 0), RANGE),
    ("csc_matrix", "negative row"): (negative_entry("indices"), RANGE),
    ("csc_matrix", "pointers decrease"): (pointers_decrease, ARGUMENT),
    ("csc_matrix", "pointers past the entries"): (lambda M: M.indptr.__setitem__(-1, M.indptr[-1] + 5), ARGUMENT),
    ("csc_matrix", "pointers not from 0"): (lambda M: M.indptr.__setitem__(0, 1), ARGUMENT),
    ("csc_matrix", "pointer array too short"): (replaced("indptr", lambda a: a[:-1].copy()), ARGUMENT),
    ("csc_matrix", "fewer values than indices"): (replaced("data", lambda a: a[:-1].copy()), ARGUMENT),
    ("csc_array", "indices two-dimensional"): (replaced("indices", lambda a: a.reshape(1, -1)), ARGUMENT),
    ("coo_matrix", "row past the end"): (entry_past_the_end("row", 0), RANGE),
    ("coo_matrix", "negative column"): (negative_entry("col"), RANGE),
    ("coo_matrix", "coordinates of other lengths"): (replaced("col", lambda a: a[:-1].copy()), ARGUMENT),
    ("coo_array", "column past the end"): (entry_past_the_end("col", 1), RANGE),
    ("coo_array", "values two-dimensional"): (replaced("data", lambda a: a.reshape(-1, 1)), ARGUMENT),
    ("bsr_matrix", "3-D values whose blocks do not tile the part"): (untiled_blocks, ARGUMENT),
    ("bsr_matrix", "block column past the end"): (block_column_past_the_end, RANGE),
    ("bsr_matrix", "pointers past the entries"): (lambda M: M.indptr.__setitem__(-1, M.indptr[-1] + 3), ARGUMENT),
    ("bsr_array", "fewer blocks than indices"): (replaced("data", lambda a: a[:-1].copy()), ARGUMENT),
    ("bsr_array", "values two-dimensional"): (replaced("data", lambda a: a.reshape(len(a), -1)), ARGUMENT),
    ("CSR saying coo", "column past the end"): (entry_past_the_end("indices", 1), RANGE),
    ("CSR saying coo", "pointers decrease"): (pointers_decrease, ARGUMENT),
    ("CSR saying coo", "fewer indices than values"): (replaced("indices", lambda a: a[:-1].copy()), ARGUMENT),
    ("CSC saying csr", "row past the end"): (entry_past_the_end("indices", 0), RANGE),
    ("CSC saying csr", "pointers decrease"): (pointers_decrease, ARGUMENT),
}


def model_state(model):
    """Everything the model holds after an update: rows, quadratic rows and objective."""
    return loaded(model), loaded_quadratic(model), objective_of(model)


@pytest.mark.parametrize("road", PART_ROADS)
@pytest.mark.parametrize("kind,fault", BROKEN_PARTS)
def test_broken_parts_are_refused_and_leave_the_model_as_it_was(model, kind, fault, road):
    rows, call, _ = PART_ROADS[road]
    x, y = model.addMVar(2), model.addMVar(4)
    u, v = x.tolist(), y.tolist()
    model.addConstr(u[0] + 2 * v[3] <= 1.0)
    model.addConstr(u[1] * v[2] <= 2.0)
    model.setObjective(3 * v[0] + u[0] * v[1] + 1.0)
    before = model_state(model)
    rewrite, errno = BROKEN_PARTS[kind, fault]
    M = PART_KINDS[kind](dense_part(rows))
    rewrite(M)
    with pytest.raises(QuovraError) as e:
        call(model, M, x, y)
    assert e.value.errno == errno
    np.testing.assert_equal(model_state(model), before)


# ---------------------------------------------------------------- the native entries

def int64(*v):
    return np.array(v, dtype=np.int64)


def int32(*v):
    return np.array(v, dtype=np.int32)


def load_args(model, kind=2):
    """A valid load_rows call: two new rows of `kind` over two variables."""
    v = model.addMVar(2).tolist()
    rows = model._new_elements(kind, (2,))
    ids = np.frombuffer(native.var_ids(np.array(v, dtype=object)), dtype=np.int64)
    args = [model._cmodel, kind, rows, "<", np.array([1.0, 2.0]), ids, int64(0, 1, 3), int32(0, 0, 1),
            np.array([1.0, 2.0, 3.0])]
    return args + [(int64(0, 1, 1), int32(0), int32(1), np.array([4.0]))] if kind == 4 else args


def spoil(index, bad):
    def apply(args):
        args[index] = bad
    return apply


def spoil_quad(index, bad):
    def apply(args):
        quad = list(args[9])
        quad[index] = bad
        args[9] = tuple(quad)
    return apply


@pytest.mark.parametrize("kind,change,error", [
    (2, spoil(4, np.array([1.0, 2.0], dtype=np.float32)), TypeError),    # rhs not float64
    (2, spoil(4, np.array([1.0])), ValueError),                           # one rhs for two rows
    (2, spoil(5, np.array([1.0, 2.0])), TypeError),                       # ids not integers
    (2, spoil(6, int64(0, 1, 4)), ValueError),                            # starts past the term arrays
    (2, spoil(6, int64(0, 1)), ValueError),                               # a start missing
    (2, spoil(7, np.arange(3.0)), TypeError),                             # indices not integers
    (2, spoil(7, int64(0, 0, 1)), TypeError),                             # indices of another width
    (2, spoil(3, "<="), ValueError),                                      # a sense of two characters
    (2, spoil(2, [None, None]), TypeError),                               # rows not constraint handles
    (4, spoil_quad(0, int64(0, 1, 2)), ValueError),                       # quadratic starts past the arrays
    (4, spoil_quad(2, np.zeros(1)), TypeError),                           # quadratic indices not integers
    (4, spoil(9, (int64(0, 1, 1), int32(0), int32(1))), TypeError),       # three quadratic buffers
])
def test_load_rows_measures_every_buffer(model, kind, change, error):
    args = load_args(model, kind)
    assert native.load_rows(*args) == 0
    change(args)
    with pytest.raises(error):
        native.load_rows(*args)


def block(beg, inds, val, lengths, factor=1.0):
    return (np.asarray(beg), tuple(None if i is None else np.asarray(i) for i in inds), np.asarray(val, dtype=float),
            lengths, factor)


def test_stacked_blocks_interleave_rows_and_offset_tables():
    a = block(int32(0, 2, 3), [int32(1, 0, 1)], [1.0, 2.0, 3.0], (2,))
    b = block(int64(0, 0, 1), [None], [4.0], (1,), -1.0)      # identity indices, scaled
    beg, (ind,), val = native.stack_terms(2, [a, b], (5,))
    assert np.frombuffer(beg, np.int64).tolist() == [0, 2, 4]
    assert np.frombuffer(ind, np.int32).tolist() == [6, 5, 6, 7]
    assert np.frombuffer(val).tolist() == [1.0, 2.0, 3.0, -4.0]
    beg, (i1, i2), val = native.stack_terms(1, [block(int64(0, 1), [int64(2), int32(0)], [5.0], (3, 1))], (0, 3))
    assert (np.frombuffer(i1, np.int32).tolist(), np.frombuffer(i2, np.int32).tolist()) == ([2], [3])
    beg, (ind,), val = native.stack_terms(3, [], (0,))
    assert np.frombuffer(beg, np.int64).tolist() == [0, 0, 0, 0] and val == b""


@pytest.mark.parametrize("blocks,bases,error", [
    ([block(int64(0, 2), [int64(0, 1)], [1.0, 2.0], (2,))], (0,), ValueError),         # two starts for two rows
    ([block(int64(0, 2, 1), [int64(0, 1)], [1.0, 2.0], (2,))], (0,), ValueError),      # starts decrease
    ([block(int64(-1, 0, 1), [int64(0, 1)], [1.0, 2.0], (2,))], (0,), ValueError),     # negative start
    ([block(int64(0, 1, 3), [int64(0, 1)], [1.0, 2.0], (2,))], (0,), ValueError),      # past the arrays
    ([block(int64(0, 1, 2), [int64(0, 2)], [1.0, 2.0], (2,))], (0,), ValueError),      # past its table
    ([block(int64(0, 1, 2), [int64(0, -1)], [1.0, 2.0], (2,))], (0,), ValueError),     # negative index
    ([block(int64(0, 1, 2), [None], [1.0, 2.0], (1,))], (0,), ValueError),             # identity past its table
    ([block(int64(0, 1, 2), [np.zeros(2)], [1.0, 2.0], (2,))], (0,), TypeError),       # float indices
    ([block(int64(0, 1, 2), [int64(0, 1)], [1.0, 2.0], (2, 2))], (0,), ValueError),    # two tables for one
    ([block(int64(0, 1, 2), [int64(0, 1)], [1.0, 2.0], (2,))], (2**31 - 2,), OverflowError),
    ([], (0, 0, 0), ValueError),
])
def test_stacking_measures_every_block(blocks, bases, error):
    with pytest.raises(error):
        native.stack_terms(2, blocks, bases)


@pytest.mark.parametrize("indptr,indices,stored,lines,bound,error", [
    (int32(0, 2, 3), int32(1, 0, 3), 3, 2, 4, None),                 # sound: end 3
    (int64(0, 1, 1), int64(2, 9), 2, 2, 4, None),                    # an entry past the pointers, not read
    (None, int32(0, 3, 1), 3, 0, 4, None),                           # coordinates: every entry read
    (int32(0, 2, 3), int32(1, 0, 4), 3, 2, 4, IndexError),           # an index at the bound
    (None, int64(0, -1), 2, 0, 4, IndexError),                       # a negative coordinate
    (int32(0, 2, 3), int32(1, 0), 3, 2, 4, ValueError),              # fewer indices than values
    (int32(0, 2), int32(1, 0), 2, 2, 4, ValueError),                 # a pointer missing
    (int32(1, 2, 2), int32(1, 0), 2, 2, 4, ValueError),              # pointers not from 0
    (int32(0, 2, 1), int32(1, 0), 2, 2, 4, ValueError),              # pointers decrease
    (int32(0, 1, 3), int32(1, 0), 2, 2, 4, ValueError),              # pointers past the entries
    (int32(0, 1, 2), int32(1, 0), 2, 2, -1, ValueError),             # a negative bound
    (int32(0, 1, 2), int32(1, 0).reshape(1, 2), 2, 2, 4, TypeError),  # two-dimensional indices
    (int32(0, 1, 2), np.zeros(2), 2, 2, 4, TypeError),               # float indices
    (int32(0, 1, 2), np.arange(4, dtype=np.int32)[::2], 2, 2, 4, ValueError),    # not contiguous
])
def test_judging_a_part_reads_only_what_its_arrays_hold(indptr, indices, stored, lines, bound, error):
    if error is None:
        assert native.judge_part(indptr, indices, stored, lines, bound) == (stored if indptr is None else indptr[-1])
    else:
        with pytest.raises(error):
            native.judge_part(indptr, indices, stored, lines, bound)


def test_judging_a_part_without_its_indices_still_judges_pointers_and_lengths():
    # The indices of a part read as it is are judged where they are read (stack_terms, the library).
    assert native.judge_part(int32(0, 2, 3), int32(1, 0, 4), 3, 2, 4, False) == 3
    for indptr, indices, stored in [(int32(0, 2, 1), int32(1, 0), 2),    # pointers decrease
                                    (int32(0, 2, 3), int32(1, 0), 3)]:   # fewer indices than values
        with pytest.raises(ValueError):
            native.judge_part(indptr, indices, stored, 2, 4, False)


@pytest.mark.parametrize("rows", [2**63 - 1, 2**60])
def test_stacking_no_blocks_over_too_many_rows_is_refused(rows):
    with pytest.raises(MemoryError):
        native.stack_terms(rows, [], (0,))


@pytest.mark.parametrize("cells,error", [
    (np.array(["x"], dtype=object), TypeError),
    (np.array([None], dtype=object), TypeError),
    (np.array([1.0, 2.0]), TypeError),                          # not an object array
])
def test_native_readers_refuse_other_cells(model, cells, error):
    with pytest.raises(error):
        native.expr_terms(cells)
    with pytest.raises(error):
        native.var_ids(cells)


def test_readers_refuse_variables_no_model_made(model):
    from quovrapy._nucleus import Var
    with pytest.raises(TypeError):
        native.var_ids(np.array([Var()], dtype=object))
    with pytest.raises(TypeError):
        native.expr_terms(np.array([LinExpr(2.0, Var())], dtype=object))


def test_pending_additions_are_read_merged(model):
    v = model.addMVar(2).tolist()
    le = LinExpr(v[0])
    le.add(2 * v[1] + 1.0)          # queued, not yet merged into the stored lists
    q = QuadExpr(v[0] * v[1])
    q.add(v[0] * v[0], 2.0)
    model.addConstr(le <= 0)
    model.addConstr(q <= 0)
    A, _, rhs = loaded(model)
    np.testing.assert_array_equal(A, [[1.0, 2.0]])
    assert rhs.tolist() == [-1.0]
    ((Q, lin, _, _),) = loaded_quadratic(model)
    np.testing.assert_array_equal(Q, [[2.0, 1.0], [0.0, 0.0]])


def test_python_code_run_by_a_coefficient_cannot_break_the_reader(model):
    v = model.addMVar(2).tolist()
    le = LinExpr(v[0])
    cells = np.array([le], dtype=object)

    class Float(float):
        pass

    class Evil:
        def __float__(self):
            le._vars.clear()          # the list the reader walks
            cells[0] = None           # the cell it read
            return 1.0

    le._coeffs = [Evil()]
    with pytest.raises(RuntimeError):
        native.expr_terms(cells)
    le2 = LinExpr()
    le2._coeffs, le2._vars = [Float(2.5)], [v[1]]      # a float subclass converts without Python code
    terms = native.expr_terms(np.array([le2], dtype=object))
    assert np.frombuffer(terms[3]).tolist() == [2.5]


def test_reference_counts_of_the_loading_entries(model, refcheck):
    x = model.addMVar(3)
    v = x.tolist()
    cells = np.array([v[0] + 2 * v[1], v[0] * v[2] + 1.0, v[2]], dtype=object)
    refcheck(native.expr_terms, cells)
    refcheck(native.var_ids, np.array(v, dtype=object))
    refcheck(native.expr_terms, np.array(["x"], dtype=object), raises=TypeError)
    args = load_args(model)
    refcheck(native.load_rows, *args)
    args[6] = int64(0, 1, 9)
    refcheck(native.load_rows, *args, raises=ValueError)
    refcheck(model.setObjective, v[0] * v[1] + v[2])
    good = block(int32(0, 2, 3), [int32(1, 0, 1)], [1.0, 2.0, 3.0], (2,))
    refcheck(native.stack_terms, 2, [good, good], (0,))
    refcheck(native.stack_terms, 2, [good, block(int64(0, 1, 9), [None], [1.0], (1,))], (0,), raises=ValueError)
    refcheck(native.judge_part, int32(0, 2, 3), int32(1, 0, 3), 3, 2, 4)
    refcheck(native.judge_part, int32(0, 2, 3), int32(1, 0, 4), 3, 2, 4, raises=IndexError)
    refcheck(native.judge_part, int32(0, 2, 3), int32(1, 0, 4), 3, 2, 4, False)
    refcheck(native.judge_part, int32(0, 2, 1), int32(1, 0), 2, 2, 4, False, raises=ValueError)
