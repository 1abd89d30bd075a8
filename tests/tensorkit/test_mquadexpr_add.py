"""MQuadExpr sums and differences, binary (new objects, operands unchanged) and in place (the
same object, views see the change): values and shapes held against NumPy on the variables'
values in both storage forms, the parts that compact sums keep, and the refusals."""
import operator

import numpy as np
import pytest
import scipy.sparse as sp

from matrix_builders import OVERLAPS, in_place_on_overlap
from quad_operands import Ctx, elements
from quovrapy._nucleus import NLExpr
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr

OPERANDS = ["number", "array", "sparse", "Var", "LinExpr", "QuadExpr", "MVar", "MLinExpr", "scalar MQuadExpr",
            "full MQuadExpr"]


def operand(ctx, name, shape):
    """An operand of the given kind; arrays and matrix operands take `shape`."""
    values = np.arange(1.0, 1.0 + np.prod(shape, dtype=int)).reshape(shape) * 0.5
    if name == "number":
        return 2.5
    if name == "array":
        return values
    if name == "sparse":
        return sp.csr_matrix(values.reshape((1,) * (2 - len(shape)) + shape))
    if name == "Var":
        return ctx.x._vararr[1]
    if name == "LinExpr":
        return 2.0 * ctx.x._vararr[2] + 1.0
    if name == "QuadExpr":
        return ctx.qe()
    if name == "MVar":
        return {(): ctx.x[1], (1,): ctx.x[:1], (3,): ctx.x, (0,): ctx.x[:0]}[shape]
    if name == "MLinExpr":
        return ctx.linear(shape)
    if name == "scalar MQuadExpr":
        return ctx.quad("scalar")
    full = {(): ctx.quad("scalar"), (1,): ctx.quad("one"), (3,): ctx.quad("matrix")[1],
            (0,): ctx.quad("matrix")[1, :0]}[shape]
    full._convert_to_full()
    return full


# (q kind, operand shape) of the binary operators: the scalar broadcasts to a full result,
# a zero-length axis to an empty one
BINARY_SHAPES = [("scalar", (3,)), ("one", (1,)), ("matrix", (3,)), ("scalar", (0,)), ("one", (0,)),
                 ("empty", (1,)), ("empty", (0,))]
BINARY = {
    "q + o": (lambda q, o: q + o, np.add),
    "o + q": (lambda q, o: o + q, lambda a, b: b + a),
    "q - o": (lambda q, o: q - o, np.subtract),
    "o - q": (lambda q, o: o - q, lambda a, b: b - a),
}


@pytest.mark.parametrize("op", BINARY)
@pytest.mark.parametrize("name", OPERANDS)
@pytest.mark.parametrize("kind,shape", BINARY_SHAPES)
def test_sums_and_differences_match_numpy(model, quad_form, kind, shape, name, op):
    ctx = Ctx(model)
    q, o = ctx.quad(kind), operand(ctx, name, shape)
    before, operand_before = ctx.value(q), ctx.value(o)
    apply, numpy_op = BINARY[op]
    r = apply(q, o)
    want = numpy_op(before, operand_before)
    assert type(r) is MQuadExpr and r.shape == want.shape
    assert np.array_equal(ctx.value(r), want)
    assert np.array_equal(ctx.value(q), before) and np.array_equal(ctx.value(o), operand_before)
    assert r._ndle is not q._ndle
    if not r._is_compact:
        assert len({id(e) for e in elements(r)}) == r.size
        assert not {id(e) for e in elements(r)} & {id(e) for e in (elements(q) if not q._is_compact else [])}


def test_compact_sums_merge_into_one_new_part(model):
    ctx = Ctx(model)
    q, q2 = ctx.quad("one"), ctx.quad("one")
    q2._quadparts[0] = (ctx.x[1:], sp.coo_matrix(np.array([[0.0, 5.0], [7.0, 0.0]])), ctx.x[:2])
    parts, parts2 = list(q._quadparts), list(q2._quadparts)
    r = q + q2
    assert r._is_compact and len(r._quadparts) == 1
    (rx, rQ, ry), = r._quadparts
    (x1, Q1, y1), (x2, Q2, y2) = parts[0], parts2[0]
    assert list(rx._vararr) == list(x1._vararr) + list(x2._vararr)
    assert list(ry._vararr) == list(y1._vararr) + list(y2._vararr)
    assert np.array_equal(rQ.toarray(), sp.block_diag([Q1, Q2]).toarray())
    assert q._quadparts == parts and q2._quadparts == parts2


def test_a_single_part_is_copied_into_a_sum(model):
    ctx = Ctx(model)
    q, empty = ctx.quad("one"), MQuadExpr.zeros((1,))
    before = ctx.value(q)
    for r in (q + empty, empty + q):
        (rx, rQ, ry), = r._quadparts
        (x, Q, y), = q._quadparts
        assert rx is not x and ry is not y and rQ is not Q and rx._vararr is x._vararr
        rQ.data *= 10.0
        assert np.array_equal(ctx.value(q), before)
    r = MQuadExpr.zeros(()) + MQuadExpr.zeros(())
    assert r._is_compact and r._quadparts == []


def test_quadexpr_operand_gives_a_full_sum_and_leaves_the_expression_compact(model):
    ctx = Ctx(model)
    q, qe = ctx.quad("scalar"), ctx.qe()
    want = ctx.value(q) + ctx.value(qe)
    qe_terms = str(qe)
    r = q + qe
    assert not r._is_compact and q._is_compact and str(qe) == qe_terms
    assert ctx.value(r) == want


def test_number_keeps_a_compact_sum_compact(model):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    r = q + 2.5
    assert r._is_compact and ctx.value(r) == ctx.value(q) + 2.5
    assert np.array_equal(r._getConstant(), q._getConstant() + 2.5)


@pytest.mark.parametrize("shape", [(3,), (0, 3), (2, 0)])
def test_broadcast_beyond_the_compact_shapes_gives_distinct_elements(model, shape):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    r = q + np.ones(shape)
    assert not r._is_compact and r.shape == shape and q._is_compact
    assert len({id(e) for e in elements(r)}) == r.size
    assert np.array_equal(ctx.value(r), ctx.value(q) + np.ones(shape))


@pytest.mark.parametrize("other", [lambda ctx: np.ones(0), lambda ctx: MQuadExpr.zeros((0,))],
                         ids=["array", "MQuadExpr"])
def test_sums_without_elements_hold_no_part(model, other):
    ctx = Ctx(model)
    q = ctx.quad("one")
    r = q + other(ctx)
    assert r._is_compact and r.shape == (0,) and r._quadparts == []
    assert len(q._quadparts) == 1


def test_switch_off_converts_before_the_operand_is_looked_at(model, quad_keep_compact):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    before = ctx.value(q)
    quad_keep_compact(0)
    r = q + 1.0
    assert not r._is_compact and not q._is_compact and ctx.value(r) == before + 1.0
    q2 = ctx.quad("scalar")
    with pytest.raises(TypeError):
        q2 + "s"
    assert not q2._is_compact and ctx.value(q2) == before


def test_full_plus_compact_merges_the_operands_parts(model):
    ctx = Ctx(model)
    q, q2 = ctx.quad("matrix"), ctx.quad("scalar")
    q2._add_quadpart(ctx.x[:1], np.array([[4.0]]), ctx.x[2:])
    before2 = ctx.value(q2)
    r = q + q2
    assert not r._is_compact and len(q2._quadparts) == 1 and ctx.value(q2) == before2
    assert np.array_equal(ctx.value(r), ctx.value(q) + before2)


def test_strings_are_refused_with_the_operator_python_names(model):
    q = Ctx(model).quad("scalar")
    with pytest.raises(TypeError, match="-"):
        q - "s"
    with pytest.raises(TypeError, match=r"\+: 'MQuadExpr' and 'str'"):
        "s" - q
    with pytest.raises(TypeError, match=r"\+: 'MQuadExpr' and 'str'"):
        "s" + q


@pytest.mark.parametrize("op,numpy_op", [
    (lambda q, n: q + n, np.add), (lambda q, n: n + q, lambda a, b: b + a),
    (lambda q, n: q - n, np.subtract), (lambda q, n: n - q, lambda a, b: b - a),
], ids=["q + n", "n + q", "q - n", "n - q"])
@pytest.mark.parametrize("nonlinear", ["NLExpr", "MNLExpr"])
def test_nonlinear_operands_give_nonlinear_sums(model, quad_form, op, numpy_op, nonlinear):
    ctx = Ctx(model)
    q = ctx.quad("matrix")
    n = NLExpr._from_var(ctx.x._vararr[0]) if nonlinear == "NLExpr" else MNLExpr._from_mvar(ctx.x)
    before = ctx.value(q)
    r = op(q, n)
    assert type(r) is MNLExpr and r.shape == (2, 3)
    np.testing.assert_allclose(ctx.value(r), numpy_op(before, ctx.value(n)))
    assert np.array_equal(ctx.value(q), before)


# ---------------------------------------------------------------- in place

# (q kind, operand shape) that never enlarge q
INPLACE_SHAPES = [("scalar", ()), ("one", (1,)), ("matrix", (3,)), ("empty", (1,)), ("empty", (0,))]


@pytest.mark.parametrize("op,numpy_op", [(operator.iadd, np.add), (operator.isub, np.subtract)], ids=["+=", "-="])
@pytest.mark.parametrize("name", OPERANDS)
@pytest.mark.parametrize("kind,shape", INPLACE_SHAPES)
def test_in_place_sums_match_numpy(model, quad_form, kind, shape, name, op, numpy_op):
    ctx = Ctx(model)
    q, o = ctx.quad(kind), operand(ctx, name, shape)
    before, operand_before = ctx.value(q), ctx.value(o)
    want = numpy_op(before, operand_before)
    if want.shape != before.shape:  # a sparse matrix has two dimensions
        with pytest.raises(ValueError):
            op(q, o)
        assert np.array_equal(ctx.value(q), before)
        return
    r = op(q, o)
    assert type(r) is MQuadExpr and np.array_equal(ctx.value(r), want)
    if name == "MVar" and op is operator.iadd:  # declined: the sum is a new object
        assert r is not q and np.array_equal(ctx.value(q), before)
    else:
        assert r is q
    assert np.array_equal(ctx.value(o), operand_before)


def test_in_place_sum_changes_the_elements_views_share(model):
    ctx = Ctx(model)
    q, q2 = ctx.quad("matrix"), ctx.quad("matrix")[0]
    view, objects, linear = q[1], elements(q), q._ndle
    row_before, q2_before = ctx.value(view), ctx.value(q2)
    q += q2
    assert elements(q) == objects and q._ndle is linear
    assert np.array_equal(ctx.value(view), row_before + q2_before)
    assert np.array_equal(ctx.value(q2), q2_before)


@pytest.mark.parametrize("op", [operator.iadd, operator.isub], ids=["+=", "-="])
@pytest.mark.parametrize("overlap", OVERLAPS)
def test_in_place_operand_sharing_the_targets_elements_is_read_before_it_changes(model, op, overlap):
    z = model.addMVar((3, 3))
    ctx = Ctx(model)
    q = z * z[::-1] + 2.0 * z + 1.0  # full, every element different
    values, objects = ctx.value(q), elements(q)
    in_place_on_overlap(op, overlap, q, values)
    assert elements(q) == objects and np.array_equal(ctx.value(q), values)


@pytest.mark.parametrize("step,want", [
    (lambda q: operator.iadd(q[1:], q[:-1]), [1.0, 5.0, 13.0, 25.0]),
    (lambda q: operator.iadd(q, q[0]), [2.0, 5.0, 10.0, 17.0]),
], ids=["q[1:] += q[:-1]", "q += q[0]"])
def test_squares_plus_an_overlapping_view_of_themselves(model, step, want):
    y = model.addMVar(4)
    model.update()
    model._set_solution(X=np.arange(1.0, 5.0))
    q = y * y
    step(q)
    assert q.getValue().tolist() == want


@pytest.mark.parametrize("kind", ["scalar", "one", "matrix"])
def test_adding_itself_doubles(model, quad_form, kind):
    ctx = Ctx(model)
    q = ctx.quad(kind)
    before, compact = ctx.value(q), q._is_compact
    q += q
    assert q._is_compact == compact and np.array_equal(ctx.value(q), 2 * before)


def test_compact_in_place_sums_append_one_part_each(model):
    ctx = Ctx(model)
    q, q2 = ctx.quad("one"), ctx.quad("one")
    q2._add_quadpart(ctx.x[:1], np.array([[3.0]]), ctx.x[:1])
    want = ctx.value(q) + ctx.value(q2)
    q += q2
    assert q._is_compact and len(q._quadparts) == 2 and len(q2._quadparts) == 1
    assert np.array_equal(ctx.value(q), want)
    parts = list(q._quadparts)
    q += MQuadExpr.zeros((1,))
    assert q._quadparts == parts and np.array_equal(ctx.value(q), want)


def test_in_place_quadexpr_makes_a_compact_expression_full(model):
    ctx = Ctx(model)
    q, qe = ctx.quad("scalar"), ctx.qe()
    want, terms = ctx.value(q) + ctx.value(qe), str(qe)
    q += qe
    assert not q._is_compact and ctx.value(q) == want and str(qe) == terms


def test_in_place_number_keeps_the_compact_form(model):
    ctx = Ctx(model)
    q = ctx.quad("scalar")
    constant = q._getConstant()
    r = q
    r += 2.5
    assert r is q and q._is_compact and q._getConstant() == constant + 2.5
    r -= 1.5
    assert r is q and q._getConstant() == constant + 1.0


def test_in_place_nonlinear_operand_binds_a_new_object(model):
    ctx = Ctx(model)
    q = ctx.quad("matrix")
    before = ctx.value(q)
    r = q
    r += NLExpr._from_var(ctx.x._vararr[0])
    assert type(r) is MNLExpr and np.array_equal(ctx.value(q), before)


@pytest.mark.parametrize("op", [operator.iadd, operator.isub], ids=["+=", "-="])
@pytest.mark.parametrize("kind,other", [("matrix", "wider"), ("one", "longer"), ("scalar", "string")])
def test_in_place_refusals_change_nothing(model, quad_form, op, kind, other):
    ctx = Ctx(model)
    q = ctx.quad(kind)
    o = {"wider": lambda: ctx.quad("matrix")[None], "longer": lambda: ctx.quad("matrix")[0],
         "string": lambda: "s"}[other]()
    before, parts = ctx.value(q), q._is_compact and list(q._quadparts)
    with pytest.raises((ValueError, TypeError)):
        op(q, o)
    assert np.array_equal(ctx.value(q), before)
    assert (q._is_compact and list(q._quadparts)) == parts


@pytest.mark.parametrize("frozen", ["operand", "target"])
def test_read_only_element_arrays_are_read_only_for_in_place_sums(model, frozen):
    ctx = Ctx(model)
    q, q2 = ctx.quad("matrix"), ctx.quad("matrix")
    want = ctx.value(q) + ctx.value(q2)
    (q2 if frozen == "operand" else q)._qearr.flags.writeable = False
    q += q2
    assert np.array_equal(ctx.value(q), want)


def test_in_place_sums_into_an_expression_without_elements(model):
    ctx = Ctx(model)
    for q2 in (ctx.quad("scalar"), ctx.quad("matrix")[0, 0]):
        q = MQuadExpr.zeros((0,))
        q += q2
        assert q.shape == (0,) and (not q._is_compact or q._quadparts == [])


@pytest.mark.parametrize("force_full", [False, True])
def test_from_mlinexpr_adds_the_linear_expression_to_a_new_zero(model, quad_form, force_full):
    ctx = Ctx(model)
    e = MLinExpr._from_compact_affine_expr(A=sp.csr_matrix([[1.0, 2.0, 3.0]]), x_right=ctx.x, b=np.array([4.0]))
    before = ctx.value(e)
    q = MQuadExpr._from_mlinexpr(e, force_full=force_full)
    assert type(q) is MQuadExpr and q.shape == (1,) and q._ndle is not e
    assert np.array_equal(ctx.value(q), before) and np.array_equal(ctx.value(e), before)
    if force_full or quad_form == "full":
        assert not q._is_compact and elements(q)[0]._qcoeffs == []
    else:
        assert q._is_compact and q._quadparts == []
