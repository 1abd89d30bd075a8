"""MNLExpr operators: values and broadcasting held against NumPy on the variables' values,
tree structure (operand order, shared subtrees, one constant tree for a number), in-place
updates that rewrite `_root` of the existing NLExpr objects, powers and refusals."""
import operator

import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._nucleus import LinExpr, NLExpr
from quovrapy._tensorkit import MLinExpr, MNLExpr
from matrix_builders import OVERLAPS, in_place_on_overlap, object_array
from nl_oracle import structures, trees, values, var_values


@pytest.fixture
def ctx(model):
    x = model.addMVar((2, 3), name="x")
    y = model.addMVar((2, 3), name="y")
    z = model.addMVar(3, name="z")
    model.update()
    value_of, (X, Y, Z) = var_values(x, y, z)
    return dict(x=x, y=y, z=z, value_of=value_of, X=X, Y=Y, Z=Z, n=MNLExpr._from_mvar(x))


# (label, expression of the context, the same on NumPy values)
CASES = [
    ("neg", lambda c: -c["n"], lambda c: -c["X"]),
    ("add number", lambda c: c["n"] + 1.5, lambda c: c["X"] + 1.5),
    ("number minus", lambda c: 1.5 - c["n"], lambda c: 1.5 - c["X"]),
    ("times row array", lambda c: c["n"] * np.array([1.0, 2.0, 3.0]), lambda c: c["X"] * [1.0, 2.0, 3.0]),
    ("column array over", lambda c: np.array([[2.0], [4.0]]) / c["n"], lambda c: [[2.0], [4.0]] / c["X"]),
    ("divide by MVar", lambda c: c["n"] / c["y"], lambda c: c["X"] / c["Y"]),
    ("MVar broadcast", lambda c: MNLExpr._from_mvar(c["x"][:, :1]) * c["z"], lambda c: c["X"][:, :1] * c["Z"]),
    ("MNLExpr minus MNLExpr", lambda c: c["n"] - MNLExpr._from_mvar(c["y"]), lambda c: c["X"] - c["Y"]),
    ("Var", lambda c: c["n"] / c["z"]._vararr[0], lambda c: c["X"] / c["Z"][0]),
    ("Var on the left", lambda c: c["z"]._vararr[0] - c["n"], lambda c: c["Z"][0] - c["X"]),
    ("LinExpr", lambda c: c["n"] * (2 * c["z"]._vararr[1] + 1), lambda c: c["X"] * (2 * c["Z"][1] + 1)),
    ("QuadExpr", lambda c: c["n"] + c["z"]._vararr[0] * c["z"]._vararr[1], lambda c: c["X"] + c["Z"][0] * c["Z"][1]),
    ("NLExpr on the left", lambda c: NLExpr._from_var(c["z"]._vararr[2]) / c["n"], lambda c: c["Z"][2] / c["X"]),
    ("MLinExpr", lambda c: c["n"] - MLinExpr(object_array([LinExpr(v) + 1 for v in c["z"]._vararr])),
     lambda c: c["X"] - (c["Z"] + 1)),
    ("compact MLinExpr", lambda c: c["n"] / MLinExpr._from_mvar(c["z"]), lambda c: c["X"] / c["Z"]),
    ("MLinExpr product on the left", lambda c: MLinExpr._from_matmul_right(np.eye(3)[::-1], c["z"]) - c["n"],
     lambda c: c["Z"][::-1] - c["X"]),
    ("cube", lambda c: c["n"] ** 3, lambda c: c["X"] ** 3),
    ("number to the power", lambda c: 2 ** c["n"], lambda c: 2 ** c["X"]),
    ("array to the power", lambda c: np.arange(3.0) ** c["n"], lambda c: np.arange(3.0) ** c["X"]),
    ("0-d plus array", lambda c: c["n"][0, 1] + np.arange(2.0), lambda c: c["X"][0, 1] + np.arange(2.0)),
]


@pytest.mark.parametrize("label,expr,oracle", CASES, ids=[c[0] for c in CASES])
def test_values_and_shapes_match_numpy(ctx, label, expr, oracle):
    before = structures(ctx["n"])
    got = expr(ctx)
    want = np.asarray(oracle(ctx))
    assert type(got) is MNLExpr and got.shape == want.shape
    np.testing.assert_allclose(values(got, ctx["value_of"]), want)
    assert structures(ctx["n"]) == before


def test_reflected_operators_put_the_other_operand_first(ctx):
    n = ctx["n"]
    for result, op in [(1.5 - n, "minus"), (np.full(3, 2.0) / n, "divide"), (2 ** n, "pow"), (3 * n, "multiply"),
                       (1 + n, "plus")]:
        for t, own in zip(trees(result), trees(n)):
            assert t.op == op and t.children[1] is own and t.children[0].op == "const"


def test_a_number_gives_one_constant_tree_shared_by_all_cells(ctx):
    n = ctx["n"]
    out = n + 1.5
    assert len({id(t.children[1]) for t in trees(out)}) == 1
    assert all(t.children[0] is own for t, own in zip(trees(out), trees(n)))
    diff = n - n
    assert all(t.op == "minus" and t.children[0] is t.children[1] is own for t, own in zip(trees(diff), trees(n)))


def test_unary_minus_and_squares_wrap_each_tree(ctx):
    n = ctx["n"]
    for result, op in [(-n, "uminus"), (n ** 2, "square"), (n ** 2.0, "square"), (n ** np.array(2.0), "square")]:
        assert result.shape == (2, 3)
        assert all(t.op == op and t.children == (own,) for t, own in zip(trees(result), trees(n)))


def test_power_exponents(ctx):
    x = ctx["x"]
    n3 = MNLExpr._from_mvar(x[0])
    col = n3 ** np.array([[2.0]])  # a one-element exponent adds its leading axes
    assert col.shape == (1, 3) and [t.op for t in trees(col)] == ["square"] * 3
    two = MNLExpr._from_mvar(x[0, :2]) ** np.array([2.0, 2.0])
    assert structures(two) == [("pow", ("var", v), ("const", 2.0)) for v in x._vararr[0, :2]]
    assert [t.op for t in trees(n3 ** 3)] == ["pow"] * 3 and trees(n3 ** 3)[0].children[1]._structure() == ("const", 3.0)
    with pytest.raises(TypeError):
        pow(n3, 2, 5)


# ---- in-place forms

@pytest.mark.parametrize("op,iop,builder", [
    (operator.add, operator.iadd, "plus"), (operator.sub, operator.isub, "minus"),
    (operator.mul, operator.imul, "multiply"), (operator.truediv, operator.itruediv, "divide"),
    (operator.pow, operator.ipow, "pow")])
def test_in_place_operators_rewrite_the_trees_of_the_same_objects(ctx, op, iop, builder):
    n = ctx["n"]
    arr, elements, old = n._nlearr, list(n._nlearr.flat), trees(n)
    view = n[:, 1:]
    other = np.array([1.0, 3.0, 4.0])
    result = iop(n, other)
    assert result is n and n._nlearr is arr and all(a is b for a, b in zip(n._nlearr.flat, elements))
    assert [t.op for t in trees(n)] == [builder] * 6 and all(t.children[0] is o for t, o in zip(trees(n), old))
    np.testing.assert_allclose(values(n, ctx["value_of"]), op(ctx["X"], other))
    assert all(a is b for a, b in zip(trees(view), np.array(trees(n), dtype=object).reshape(2, 3)[:, 1:].flat))


def test_in_place_operands_are_converted_before_any_cell_changes(ctx):
    n = ctx["n"]
    old = trees(n)
    n += n
    assert all(t.op == "plus" and t.children == (o, o) for t, o in zip(trees(n), old))
    n **= 2
    assert [t.op for t in trees(n)] == ["square"] * 6
    n **= np.array(2.0)  # no array case in place: a general power
    assert [t.op for t in trees(n)] == ["pow"] * 6
    one = MNLExpr(object_array([NLExpr._from_constant(4)]))
    n -= one  # the single tree of a (1,) operand reaches every cell
    assert len({id(t.children[1]) for t in trees(n)}) == 1


@pytest.mark.parametrize("iop", [operator.iadd, operator.isub, operator.imul, operator.itruediv, operator.ipow],
                         ids=["+=", "-=", "*=", "/=", "**="])
@pytest.mark.parametrize("overlap", OVERLAPS)
def test_in_place_operand_sharing_the_targets_elements_is_read_before_it_changes(model, overlap, iop):
    w = model.addMVar((3, 3))
    model.update()
    value_of, (W,) = var_values(w)
    n = MNLExpr._from_mvar(w)
    elements = list(n._nlearr.flat)
    in_place_on_overlap(iop, overlap, n, W)
    assert list(n._nlearr.flat) == elements
    np.testing.assert_allclose(values(n, value_of), W)


@pytest.mark.parametrize("other", [np.ones((2, 2, 3)), np.ones((1, 2, 3)), np.ones(2)], ids=["more cells", "more axes",
                                                                                              "not broadcast"])
def test_in_place_operands_that_would_change_the_shape_are_refused(ctx, other):
    n = ctx["n"]
    before = structures(n)
    with pytest.raises(ValueError):
        n += other
    assert structures(n) == before


def test_shapes_that_do_not_broadcast_are_refused(ctx):
    with pytest.raises(ValueError):
        ctx["n"] + np.ones(2)
    with pytest.raises(ValueError):
        np.ones(2) * ctx["n"]


@pytest.mark.parametrize("apply", [lambda e: -e, lambda e: e + 1, lambda e: e.__iadd__(1), lambda e: 1 - e,
                                   lambda e: e * np.ones(0)], ids=["neg", "add", "iadd", "rsub", "empty operand"])
def test_expressions_without_cells_are_refused(apply):
    with pytest.raises(ValueError):
        apply(MNLExpr(np.empty((0,), dtype=object)))


def test_unknown_operands_are_declined(ctx):
    n = ctx["n"]
    sparse = sp.csr_matrix(np.ones((2, 3)))
    for method in ("__add__", "__radd__", "__isub__", "__mul__", "__rtruediv__", "__pow__", "__rpow__"):
        assert getattr(n, method)(sparse) is NotImplemented
        assert getattr(n, method)("s") is NotImplemented
    assert n.__radd__(n) is NotImplemented
    with pytest.raises(TypeError):
        n + [1.0]
    with pytest.raises(TypeError):
        n += None


def test_zero_dimensional_expressions(ctx):
    one = ctx["n"][0, 0]
    assert (one + 1).shape == () and (one + np.zeros(2)).shape == (2,)


def test_subclasses_get_module_results_and_keep_themselves_in_place(ctx):
    class Sub(MNLExpr):
        pass

    s = Sub(ctx["n"]._nlearr)
    assert type(s + 1) is MNLExpr and type(2 ** s) is MNLExpr and type(-s) is MNLExpr
    s += 1
    assert type(s) is Sub


def test_dispatch_routines_take_any_builder(ctx):
    n = ctx["n"]
    seen = []

    def builder(*trees_):
        seen.append(trees_)
        return trees_[0]

    out = n._dispatch_binary_op(7, builder)
    assert [t for t in trees(out)] == trees(n) and all(s[1]._structure() == ("const", 7.0) for s in seen)
    assert n._rdispatch_binary_op(sp.eye(2), builder) is NotImplemented
    assert n._idispatch_unary_op(lambda t: t) is n
