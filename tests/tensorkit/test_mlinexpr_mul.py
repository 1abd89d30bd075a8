"""Element-wise products of MLinExpr (numbers, arrays and sparse matrices with NumPy's
broadcasting, in both storage forms; products of two linear operands as MQuadExpr; nonlinear
operands handed over), the split of element products, unary operators, powers and
comparisons."""
import numpy as np
import pytest
import scipy.sparse as sp

from builders import compact, random_expr
from nl_oracle import same_trees
from oracle import Valuation
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, NLExpr, QuadExpr, TempConstr
from quovrapy._qvr import QVR
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr, MVar
from matrix_builders import BROKEN_KINDS, BROKEN_SPARSE


@pytest.fixture
def x(x4):
    return x4


# (expression shape, multiplier): the result shape is NumPy's broadcast shape.
PRODUCTS = [
    ((3,), 2.0),
    ((3,), 0),
    ((2, 3), -1.5),
    ((3,), np.array([1.0, -2.0, 0.5])),
    ((1, 3), np.array([1.0, -2.0, 0.5])),
    ((3, 1), np.array([[2.0], [0.0], [-1.0]])),
    ((), np.array([3.0, 0.0, -1.0, 2.0])),
    ((1,), np.array([3.0, 0.0, -1.0, 2.0])),
    ((1, 1), np.array([[3.0, 1.0, -1.0, 2.0]])),
    ((3,), np.array(2.0)),
    ((3,), np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])),  # two long dimensions: full result
    ((2, 3), np.array([1.0, 0.0, 2.0])),
    ((3,), np.ones((2, 1, 3))),
    ((1, 3), sp.csr_matrix(np.array([[1.0, 0.0, 3.0]]))),
    ((2, 3), sp.csr_matrix(np.array([[1.0, 0.0, 3.0], [0.0, 2.0, 0.0]]))),
    ((), 2.0),
    ((), -1),
    ((), np.array([[2.0]])),
    ((1,), np.float64(-1.5)),
    ((1,), np.array(3.0)),
    # zero-length axes, broadcast against longer ones
    ((0, 3), np.array([1.0, -2.0, 0.5])),
    ((3, 1), np.ones(0)),
    ((2, 0), np.array([[2.0], [-1.0]])),
    ((), np.ones((0, 2))),
    ((0,), 3.0),
]


def dense(m):
    return m.toarray() if sp.issparse(m) else m


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("shape,m", PRODUCTS)
def test_products_match_numpy_on_both_sides(model, x, form, shape, m):
    e = random_expr(shape, x, nparts=2, form=form)
    compact_operand = e._is_compact
    oracle = Valuation(model)
    before = oracle.of(e)
    want = before * dense(m)
    for p in (e * m, m * e) if not sp.issparse(m) else (e * m,):
        assert p is not e and p.shape == np.shape(want)
        assert p._is_compact == (compact_operand and MLinExpr._allows_compact(p.shape))
        np.testing.assert_array_equal(oracle.of(p), want)
        p *= 2.0  # the result's constant is an array it can scale in place
        np.testing.assert_array_equal(oracle.of(p), 2.0 * want)
    # The operand keeps its value and its form.
    np.testing.assert_array_equal(oracle.of(e), before)
    assert e._is_compact == compact_operand


def test_a_single_element_is_repeated_over_the_array(model, x):
    e = random_expr((1,), x, nparts=3)
    w = np.array([2.0, -1.0, 0.0, 4.0])
    p = e * w
    (A, v), = p._matmulparts
    (A1, x1), = e._matmulparts  # merged
    assert p.shape == (4,) and A.shape == (4, 12) and v._vararr is x1._vararr and v is not x1
    np.testing.assert_array_equal(A.toarray(), np.outer(w, A1.toarray()[0]))


def test_scalar_product_keeps_the_compact_form_and_owns_its_arrays(x):
    e = random_expr((3,), x)
    p = 2.0 * e
    (A, v), = p._matmulparts
    (A0, x0), = e._matmulparts
    assert p._is_compact and A is not A0 and p._const is not e._const and v._vararr is x0._vararr
    p *= 0.0
    assert e._const.any() and A0.data.any()


@pytest.mark.parametrize("factor", [3.0, 1.0, -1, float("nan")])
def test_scalar_products_of_subclasses_go_through_their_copy(x, factor):
    calls = []

    class Recorded(MLinExpr):
        def copy(self):
            calls.append("copy")
            return MLinExpr.copy(self)

    A = np.array([[1.0, 0.0, 2.0, 0.0], [0.0, -3.0, 0.0, 4.0]])
    plain, sub = compact([1.0, 2.0], (A, x), (A, x)), Recorded(matmulparts=[], b=np.array([1.0, 2.0]))
    for _ in range(2):
        sub._add_matmul_part(A, x)
    p, q = plain * factor, sub * factor
    assert calls == ["copy"] and len(plain._matmulparts) == len(sub._matmulparts) == 1
    assert type(p) is type(q) is MLinExpr and len(p._matmulparts) == len(q._matmulparts) == 1
    (Ap, vp), (Aq, vq) = p._matmulparts[0], q._matmulparts[0]
    assert type(Ap) is type(Aq) and Ap.dtype == Aq.dtype == np.float64
    np.testing.assert_array_equal(Ap.toarray(), Aq.toarray())
    np.testing.assert_array_equal(p._const, q._const)
    assert vp._vararr.tolist() == vq._vararr.tolist()


def test_nan_refused_only_where_the_compact_form_scales(model, x):
    nan = np.array([1.0, np.nan, 1.0])
    with pytest.raises(QuovraError, match="Multiplier is infinite or NaN"):
        random_expr((3,), x) * nan
    for p in (random_expr((3,), x, form="full") * nan, random_expr((1, 3), x) * np.array([[1.0], [np.nan]])):
        assert np.isnan([le._const for le in p._learr.flat]).any()


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("shape,m", [((0,), np.ones(0)), ((3,), np.ones((0, 3))), ((1,), np.ones(0)), ((2, 0), 2.0)])
def test_empty_products_are_empty(x, form, shape, m):
    e = random_expr(shape, x, form=form)
    p = e * m
    assert p.shape == np.broadcast_shapes(shape, np.shape(m)) and p.size == 0
    assert p._is_compact == (form == "compact")
    if p._is_compact:
        assert p._matmulparts == []


@pytest.mark.parametrize("switch", [1, 0])
def test_refused_operands_and_the_switch(x, keep_compact, switch):
    e = random_expr((4,), x)
    keep_compact(switch)
    assert e.__mul__("a") is NotImplemented and e.__rmul__([1]) is NotImplemented
    assert e._is_compact is (switch == 1)
    with pytest.raises(TypeError):
        e * object()


# ---------------------------------------------------------------- two linear operands

LINEAR_OPERANDS = {
    "MVar": lambda x: x,
    "Var": lambda x: x._vararr[2],
    "LinExpr": lambda x: LinExpr(3.0, x._vararr[1]) + 2.0,
    "MLinExpr compact": lambda x: random_expr((4,), x),
    "MLinExpr full": lambda x: random_expr((4,), x, form="full"),
}


def value_of(oracle, other):
    if isinstance(other, MVar):
        return oracle.values(other)
    return oracle.var(other) if not isinstance(other, (LinExpr, MLinExpr)) else oracle.of(other)


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("kind", LINEAR_OPERANDS)
def test_products_of_linear_operands_are_quadratic(model, x, form, kind):
    e = random_expr((4,), x, nparts=2, form=form)
    other = LINEAR_OPERANDS[kind](x)
    oracle = Valuation(model)
    want = oracle.of(e) * value_of(oracle, other)
    own = set(map(id, e._learr.flat)) if form == "full" else set()
    for q in (e * other, other * e):
        assert type(q) is MQuadExpr and q._quadparts is None and q.shape == (4,)
        np.testing.assert_array_equal(oracle.of(q), want)
        # Split: quadratic terms in the quadratic array, the rest in new linear elements.
        for qe, le in zip(q._qearr.flat, q._ndle._learr.flat):
            assert type(qe) is QuadExpr and qe._lin.size() == 0 and qe._lin._const == 0.0
            assert type(le) is LinExpr and id(le) not in own
    assert e._is_compact == (form == "compact")


def test_zero_dimensional_products(model, x):
    v = x._vararr[0]
    e = random_expr((), x, form="full")
    oracle = Valuation(model)
    q = e * v
    assert type(q) is MQuadExpr and q.shape == () and oracle.of(q) == oracle.of(e) * oracle.var(v)
    # A constant times a variable is linear in the core: it is split like an array element.
    q = compact(2.5)._to_full() * v
    assert type(q) is MQuadExpr and q._qearr.shape == () and q._qearr[()].size() == 0
    assert oracle.of(q._ndle) == oracle.of(q) == 2.5 * oracle.var(v)


def test_split_moves_the_linear_parts(model, x):
    v = x._vararr
    quad = LinExpr(2.0, v[0]) * (LinExpr(1.0, v[1]) + 3.0)   # quadratic terms, linear terms, no constant
    linear = LinExpr([1.0, 2.0, 0.0], [v[2], v[2], v[3]]) + 4.0
    mixarr = np.empty(2, dtype=object)
    mixarr[:] = [quad, linear]
    oracle = Valuation(model)
    values = [oracle.of(quad), oracle.of(linear)]
    lin_part = quad._lin
    learr = MLinExpr._split_lin_quad(mixarr)
    assert learr[0] is lin_part and mixarr[0] is quad and quad._lin is not lin_part
    assert learr[1] is linear and type(mixarr[1]) is QuadExpr and mixarr[1].size() == 0
    assert linear._coeffs == [3.0] and linear._vars == [v[2]]  # normalised
    np.testing.assert_array_equal([oracle.of(q) + oracle.of(le) for q, le in zip(mixarr, learr)], values)
    assert MLinExpr._split_lin_quad(np.empty((0, 2), dtype=object)).shape == (0, 2)
    with pytest.raises(TypeError, match="Cannot convert"):
        MLinExpr._split_lin_quad(np.array([quad, 1.0], dtype=object))


def test_nonlinear_operands_keep_their_side(x):
    e = random_expr((4,), x)
    n = MNLExpr._from_mlinexpr(e)
    v0, v1 = x._vararr[:2]
    for other in (v0 * v1 + 1, NLExpr._from_var(v1)):
        assert same_trees(e * other, n * other) and same_trees(other * e, other * n)
    assert e._is_compact


# ---------------------------------------------------------------- unary operators and powers

@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("shape", [(2, 1), (), (1,), (0, 3)])
def test_unary_operators_make_new_expressions(model, x, form, shape):
    e = random_expr(shape, x, nparts=2, form=form)
    oracle = Valuation(model)
    before = oracle.of(e)
    pos, neg = +e, -e
    assert pos is not e and neg is not e and pos.shape == neg.shape == e.shape
    np.testing.assert_array_equal(oracle.of(pos), before)
    np.testing.assert_array_equal(oracle.of(neg), -before)
    np.testing.assert_array_equal(oracle.of(e), before)
    assert pos._is_compact == neg._is_compact == (form == "compact")
    for r in (pos, neg):
        r *= -1.0
    np.testing.assert_array_equal(oracle.of(neg), before)


@pytest.mark.parametrize("exponent,shape", [
    (2, (3,)), (2.0, (3,)), (np.float64(2.0), (3,)), (np.array(2.0), (3,)), (np.array([2.0]), (3,)),
    (np.array([[2.0]]), (1, 3)),
])
def test_square_is_the_product_with_itself(model, x, exponent, shape):
    e = random_expr((3,), x)
    oracle = Valuation(model)
    q = e ** exponent
    assert type(q) is MQuadExpr and q.shape == shape and e._is_compact
    np.testing.assert_array_equal(oracle.of(q), np.broadcast_to(oracle.of(e) ** 2, shape))


@pytest.mark.parametrize("exponent", [3, 0.5, 1, 2.0000001, np.array([2.0, 2.0]), np.array([3.0])])
def test_other_exponents_are_nonlinear(x, exponent):
    e = random_expr((2,), x)
    assert same_trees(e ** exponent, MNLExpr._from_mlinexpr(e) ** exponent)


def test_power_operand_kinds(x):
    e = random_expr((4,), x)
    n = MNLExpr._from_mlinexpr(e)
    for other in (x._vararr[0], LinExpr(2.0, x._vararr[1]), x._vararr[0] * x._vararr[1], NLExpr._from_var(x._vararr[2]),
                  x, MLinExpr._from_mvar(x)):
        assert same_trees(e ** other, n ** other)
    assert e.__pow__("2") is NotImplemented and e.__pow__(n) is NotImplemented and e.__pow__(object()) is NotImplemented
    with pytest.raises(TypeError):
        pow(e, 2, 3)
    for base in (2, np.array([1.0, 2.0, 3.0, 4.0]), x._vararr[0], LinExpr(2.0, x._vararr[1]), x._vararr[0] * x._vararr[1],
                 NLExpr._from_var(x._vararr[2])):
        assert same_trees(base ** e, base ** n)
    for base in (x, e, "a"):
        assert e.__rpow__(base) is NotImplemented


# ---------------------------------------------------------------- comparisons

@pytest.mark.parametrize("rhs", [3.0, np.arange(4.0), None, "any"])
def test_comparisons_make_temporary_constraints(x, rhs):
    for e in (random_expr((4,), x), random_expr((4,), x, form="full")):
        for constr, sense in ((e <= rhs, QVR.LESS_EQUAL), (e >= rhs, QVR.GREATER_EQUAL), (e == rhs, QVR.EQUAL)):
            assert type(constr) is TempConstr
            assert constr._lhs is e and constr._sense == sense and constr._rhs is rhs
        with pytest.raises(QuovraError) as info:
            e != rhs
        assert info.value.args == (0, "Inequality constraints not supported")


def test_reflected_comparisons_and_hashing(x):
    e = random_expr((4,), x)
    c = np.arange(4.0)
    for constr, sense in ((c <= e, QVR.GREATER_EQUAL), (c >= e, QVR.LESS_EQUAL), (c == e, QVR.EQUAL)):
        assert constr._lhs is e and constr._sense == sense and constr._rhs is c
    e2 = random_expr((4,), x)
    assert (e <= e2)._rhs is e2 and (e <= x)._rhs is x
    with pytest.raises(TypeError):
        hash(e)


# ---------------------------------------------------------------- with the real nonlinear class

def nonlinear_values(m, oracle):
    """The elements of an MNLExpr evaluated under the oracle's solution."""
    return np.array([e._root._evaluate(oracle.var) for e in m._nlearr.flat], dtype=float).reshape(m.shape)


# (label, operation on (e, v, m), the same on their values): e an expression of positive values,
# v a variable, m an MNLExpr of e's shape.
NONLINEAR = [
    ("e / v", lambda e, v, m: e / v, lambda E, V, M: E / V),
    ("e /= v", lambda e, v, m: _idiv(e, v), lambda E, V, M: E / V),
    ("e / e", lambda e, v, m: e / e, lambda E, V, M: E / E),
    ("2 / e", lambda e, v, m: 2.0 / e, lambda E, V, M: 2.0 / E),
    ("array / e", lambda e, v, m: np.array([1.0, 2.0, 3.0]) / e, lambda E, V, M: np.array([1.0, 2.0, 3.0]) / E),
    ("e / m", lambda e, v, m: e / m, lambda E, V, M: E / M),
    ("e ** 3", lambda e, v, m: e ** 3, lambda E, V, M: E ** 3),
    ("2 ** e", lambda e, v, m: 2 ** (e / 1000.0), lambda E, V, M: 2 ** (E / 1000.0)),
    ("e ** v", lambda e, v, m: e ** v, lambda E, V, M: E ** V),
    ("e * NLExpr", lambda e, v, m: e * NLExpr._from_var(v), lambda E, V, M: E * V),
    ("NLExpr * e", lambda e, v, m: NLExpr._from_var(v) * e, lambda E, V, M: V * E),
    ("e * QuadExpr", lambda e, v, m: e * (LinExpr(v) * LinExpr(v)), lambda E, V, M: E * V * V),
    ("QuadExpr * e", lambda e, v, m: (LinExpr(v) * LinExpr(v)) * e, lambda E, V, M: V * V * E),
]


def _idiv(e, v):
    e /= v
    return e


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("label,op,want", NONLINEAR, ids=[n[0] for n in NONLINEAR])
def test_nonlinear_results_with_the_real_class(model, x, form, label, op, want):
    from quovrapy._tensorkit import MNLExpr
    e = compact(np.full(3, 1000.0), (np.arange(12.0).reshape(3, 4), x))  # |A x| < 400
    e = e if form == "compact" else e._to_full()
    oracle = Valuation(model)
    v = next(w for w in x._vararr if oracle.var(w) > 0)
    m = MNLExpr._from_mvar(x[:3]) + 200.0
    E, V, M = oracle.of(e), oracle.var(v), nonlinear_values(m, oracle)
    r = op(e, v, m)
    assert type(r) is MNLExpr and r.shape == (3,)
    np.testing.assert_allclose(nonlinear_values(r, oracle), want(E, V, M))
    assert e._is_compact == (form == "compact")


# ---------------------------------------------------------------- without Python's assertions

# Expressions evaluated once on matrix variables in an interpreter run with -O and once on
# their values with NumPy: x, y of shape (3,), w of shape (3, 1), z of shape (0,).
WITHOUT_ASSERTIONS = [
    "c @ x - c @ y", "-(c @ x)", "2 * (c @ x)", "(c @ x) / 2", "x[0] / 2", "5 - c @ x", "-(x[0] * y[1])",
    "(x[0] * y[1]) / 4", "w + z", "iadd(zeros((2, 0)), w[:2])", "z[:, None] * np.ones(3)",
    "imul(zeros((0, 3)), np.ones(3))",
]


def test_results_keep_an_array_constant_without_assertions(run_fresh):
    import json
    out = run_fresh(f"""
        import json
        import numpy as np
        from quovrapy._problem import Model
        from quovrapy._tensorkit import MLinExpr, MQuadExpr

        def iadd(e, o):
            e += o
            return e

        def imul(e, o):
            e *= o
            return e

        zeros = MLinExpr.zeros
        m = Model()
        x, y, w, z = m.addMVar(3), m.addMVar(3), m.addMVar((3, 1)), m.addMVar(0)
        m.update()
        m._set_solution(X=np.arange(1.0, 10.0))
        c = np.array([1.0, 2.0, 3.0])
        got = {{}}
        for text in {WITHOUT_ASSERTIONS!r}:
            r = eval(text)
            r *= 2.0  # in place, on the constant the operation made
            linear = r._ndle if isinstance(r, MQuadExpr) else r
            kind = type(linear._const).__name__ if linear._is_compact else "full"
            got[text] = [kind, list(r.shape), np.asarray(r.getValue()).tolist()]
        print(json.dumps(got))
        """, "-O")
    got = json.loads(out)

    def iadd(e, o):
        e += o
        return e

    def imul(e, o):
        e *= o
        return e

    X = np.arange(1.0, 10.0)
    names = dict(np=np, c=np.array([1.0, 2.0, 3.0]), x=X[:3], y=X[3:6], w=X[6:9].reshape(3, 1), z=np.ones(0),
                 zeros=np.zeros, iadd=iadd, imul=imul)
    for text in WITHOUT_ASSERTIONS:
        want = 2.0 * eval(text, names)
        kind, shape, value = got[text]
        assert kind in ("ndarray", "full") and tuple(shape) == np.shape(want), text
        np.testing.assert_array_equal(np.reshape(value, shape), want, err_msg=text)


def multiply_in_place(e, A):
    e *= A


@pytest.mark.parametrize("op", [lambda e, A: e * A, lambda e, A: A * e, multiply_in_place, lambda e, A: e / A,
                                lambda e, A: A / e], ids=["e * A", "A * e", "e *= A", "e / A", "A / e"])
@pytest.mark.parametrize("broken", BROKEN_KINDS)
def test_broken_sparse_operands_are_refused(model, form, broken, op):
    make, exc, text = BROKEN_SPARSE[broken]
    e = MLinExpr._from_mvar(model.addMVar(3))
    with pytest.raises(exc, match=text):
        op(e, make())
