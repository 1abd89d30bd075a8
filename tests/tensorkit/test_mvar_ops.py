"""MVar arithmetic operators and sum: values held against NumPy on the variables' values in both
storage forms, the operand ladders (what each rung builds, NotImplemented for the rest, the
reflected operators reached from NumPy arrays and SciPy matrices on the left), and sum's shapes,
term order and axis refusals."""
import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, NLExpr
from quovrapy._tensorkit import MLinExpr, MVar
from matrix_builders import BROKEN_KINDS, BROKEN_SPARSE

# label: (operation on (MVar x, operands), NumPy on the values)
OPERATIONS = {
    "x + y": (lambda x, o: x + o.x3, lambda x, o: x + o.x3.X),
    "x + z(0,)": (lambda x, o: x + o.x3[:0], lambda x, o: x + o.x3[:0].X),
    "x - y(0,3)": (lambda x, o: x - o.x23[:0], lambda x, o: x - o.x23[:0].X),
    "x + A(2,3)": (lambda x, o: x + np.arange(6.0).reshape(2, 3), lambda x, o: x + np.arange(6.0).reshape(2, 3)),
    "A(2,1) + x": (lambda x, o: np.ones((2, 1)) + x, lambda x, o: np.ones((2, 1)) + x),
    "S + x": (lambda x, o: sp.csr_matrix(np.ones((1, 3))) + x, lambda x, o: np.ones((1, 3)) + x),
    "x + full": (lambda x, o: x + MLinExpr._from_mvar(o.x23), lambda x, o: x + o.x23.X),
    "x + 2": (lambda x, o: x + 2, lambda x, o: x + 2),
    "2 + x": (lambda x, o: 2 + x, lambda x, o: 2 + x),
    "x + Var": (lambda x, o: x + o.v, lambda x, o: x + o.oracle.var(o.v)),
    "LinExpr + x": (lambda x, o: LinExpr(2.0, o.w) + x, lambda x, o: 2.0 * o.oracle.var(o.w) + x),
    "x - A": (lambda x, o: x - np.arange(3.0), lambda x, o: x - np.arange(3.0)),
    "A - x": (lambda x, o: np.arange(3.0) - x, lambda x, o: np.arange(3.0) - x),
    "x - y": (lambda x, o: x - o.x3, lambda x, o: x - o.x3.X),
    "x - 1": (lambda x, o: x - 1, lambda x, o: x - 1),
    "x * A(2,3)": (lambda x, o: x * np.arange(6.0).reshape(2, 3), lambda x, o: x * np.arange(6.0).reshape(2, 3)),
    "A(2,3) * x": (lambda x, o: np.arange(6.0).reshape(2, 3) * x, lambda x, o: np.arange(6.0).reshape(2, 3) * x),
    "x * a(3)": (lambda x, o: x * np.arange(3.0), lambda x, o: x * np.arange(3.0)),
    "x * 3": (lambda x, o: x * 3, lambda x, o: x * 3),
    "x * a(0,1)": (lambda x, o: x * np.ones((0, 1)), lambda x, o: x * np.ones((0, 1))),
    "3 * x": (lambda x, o: 3 * x, lambda x, o: 3 * x),
    "-x": (lambda x, o: -x, lambda x, o: -x),
    "x / 2": (lambda x, o: x / 2, lambda x, o: x / 2),
    "5 - x": (lambda x, o: 5 - x, lambda x, o: 5 - x),
    "x / a(3)": (lambda x, o: x / np.array([1.0, 2.0, 4.0]), lambda x, o: x / np.array([1.0, 2.0, 4.0])),
    "A @ x": (lambda x, o: np.arange(6.0).reshape(2, 3) @ x, lambda x, o: np.arange(6.0).reshape(2, 3) @ x),
    "S @ x": (lambda x, o: sp.csr_matrix(np.arange(6.0).reshape(2, 3)) @ x,
              lambda x, o: np.arange(6.0).reshape(2, 3) @ x),
    "x @ A": (lambda x, o: x @ np.arange(6.0).reshape(3, 2), lambda x, o: x @ np.arange(6.0).reshape(3, 2)),
    "x @ S": (lambda x, o: x @ sp.csc_matrix(np.arange(6.0).reshape(3, 2)),
              lambda x, o: x @ np.arange(6.0).reshape(3, 2)),
}


# The left operand x, by shape: zero-dimensional, one element, zero-length axes.
SUBJECTS = {
    "(3,)": lambda o: o.x3,
    "()": lambda o: o.x0,
    "(1,)": lambda o: o.x1,
    "(3,1)": lambda o: o.x23.T[:, :1],
    "(0,)": lambda o: o.x3[:0],
    "(2,0)": lambda o: o.x23[:, :0],
}


@pytest.mark.parametrize("label", OPERATIONS)
@pytest.mark.parametrize("subject", SUBJECTS)
def test_operators_match_numpy(ops, form, subject, label):
    op, numpy_op = OPERATIONS[label]
    x = SUBJECTS[subject](ops)
    try:
        want = numpy_op(x.X, ops)
    except ValueError:  # shapes NumPy refuses (broadcasting, matrix products)
        with pytest.raises(ValueError):
            op(x, ops)
        return
    got = op(x, ops)
    assert type(got) is MLinExpr and got.shape == want.shape
    np.testing.assert_array_equal(ops.value(got), want)
    got *= 2.0  # a result of any shape can be scaled in place
    np.testing.assert_array_equal(ops.value(got), 2.0 * want)


def test_product_with_a_wide_array_is_built_from_the_variables(ops, keep_compact):
    for switch in (1, 0):
        keep_compact(switch)
        got = ops.x3 * np.ones((2, 3))
        assert not got._is_compact and got.shape == (2, 3)
        assert [le._vars[0] for le in got._learr[1]] == list(ops.x3._vararr)


def test_unary_plus_is_the_variable_itself(ops):
    assert +ops.x3 is ops.x3


@pytest.mark.parametrize("other", [5, 2.5, np.float64(1.0)])
def test_matrix_product_with_a_number_has_no_dimensions(ops, other):
    for product in (lambda: ops.x3 @ other, lambda: other @ ops.x3):
        with pytest.raises(ValueError, match="^Input operand does not have enough dimensions$"):
            product()


def test_matrix_product_with_a_zero_dimensional_array_goes_to_the_constructor(ops):
    with pytest.raises(ValueError, match="matmul"):
        ops.x3 @ np.array(5.0)


@pytest.mark.parametrize("method", ["__mul__", "__rmul__", "__add__", "__radd__", "__sub__", "__rsub__",
                                    "__truediv__"])
def test_operators_hand_other_operands_to_the_expression(ops, method):
    # The linear expression of the variables decides; Python's refusal names it, not MVar.
    with pytest.raises(TypeError, match="MLinExpr"):
        getattr(ops.x3, method)(object())


@pytest.mark.parametrize("method", ["__pow__", "__rpow__", "__matmul__", "__rmatmul__", "__rtruediv__"])
def test_ladders_decline_other_operands(ops, method):
    assert getattr(ops.x3, method)("text") is NotImplemented
    assert getattr(ops.x3, method)([1.0]) is NotImplemented


def test_declined_operands_end_in_python_type_errors(ops):
    for operation in (lambda x: x ** "a", lambda x: "a" ** x, lambda x: x @ "a", lambda x: "a" / x,
                      lambda x: x + "a", lambda x: "a" - x):
        with pytest.raises(TypeError):
            operation(ops.x3)


def test_power_by_a_string_reaches_no_expression_class(ops, monkeypatch):
    import quovrapy._tensorkit as tk
    monkeypatch.delattr(tk, "MNLExpr")
    assert ops.x3.__pow__("a") is NotImplemented and ops.x3.__rpow__("a") is NotImplemented


# label: (operation on the MVar x of shape (3,) and a Var v, NumPy on their values)
NONLINEAR = {
    "x ** 3": (lambda x, v: x ** 3, lambda X, V: X ** 3),
    "x ** 1": (lambda x, v: x ** 1, lambda X, V: X ** 1),
    "x ** array": (lambda x, v: x ** np.array([1.0, 2.0, 0.5]), lambda X, V: X ** np.array([1.0, 2.0, 0.5])),
    "x ** [2, 2]": (lambda x, v: x[:2] ** np.array([2.0, 2.0]), lambda X, V: X[:2] ** 2.0),
    "x ** Var": (lambda x, v: x ** v, lambda X, V: X ** V),
    "x ** LinExpr": (lambda x, v: x ** (2.0 * v + 1.0), lambda X, V: X ** (2.0 * V + 1.0)),
    "x ** QuadExpr": (lambda x, v: x ** (v * v), lambda X, V: X ** (V * V)),
    "x ** NLExpr": (lambda x, v: x ** NLExpr._from_var(v), lambda X, V: X ** V),
    "x ** MVar": (lambda x, v: x ** x[::-1], lambda X, V: X ** X[::-1]),
    "x ** MLinExpr": (lambda x, v: x ** (x + 1.0), lambda X, V: X ** (X + 1.0)),
    "x ** MQuadExpr": (lambda x, v: x ** (x * x), lambda X, V: X ** (X * X)),
    "2 ** x": (lambda x, v: 2.0 ** x, lambda X, V: 2.0 ** X),
    "array ** x": (lambda x, v: np.array([[1.5], [2.0]]) ** x, lambda X, V: np.array([[1.5], [2.0]]) ** X),
    "Var ** x": (lambda x, v: v ** x, lambda X, V: V ** X),
    "1 / x": (lambda x, v: 1.0 / x, lambda X, V: 1.0 / X),
    "array / x": (lambda x, v: np.arange(1.0, 4.0) / x, lambda X, V: np.arange(1.0, 4.0) / X),
    "sparse / x": (lambda x, v: sp.csr_matrix(np.ones((2, 3))) / x, lambda X, V: np.ones((2, 3)) / X),
    "Var / x": (lambda x, v: v / x, lambda X, V: V / X),
    "x / y": (lambda x, v: x / x[::-1], lambda X, V: X / X[::-1]),
    "x / Var": (lambda x, v: x / v, lambda X, V: X / V),
}


@pytest.mark.parametrize("label", NONLINEAR)
def test_powers_and_divisions_by_variables_are_nonlinear(model, label):
    from nl_oracle import structures, values, var_values
    from quovrapy._tensorkit import MNLExpr
    op, numpy_op = NONLINEAR[label]
    x, v = model.addMVar(3), model.addMVar(())
    value_of, (X, V) = var_values(x, v)
    got = op(x, v.item())
    assert type(got) is MNLExpr
    np.testing.assert_allclose(values(got, value_of), numpy_op(X, V), rtol=1e-12)
    operator = "pow" if "**" in label else "divide"
    assert {s[0] for s in structures(got)} == {operator}


def test_power_by_a_nonlinear_matrix_expression_goes_to_its_reflected_power(model):
    from nl_oracle import values, var_values
    from quovrapy._tensorkit import MNLExpr
    x = model.addMVar(3)
    value_of, (X,) = var_values(x)
    m = MNLExpr._from_mvar(x) + 1.0
    assert x.__pow__(m) is NotImplemented
    got = x ** m
    assert type(got) is MNLExpr
    np.testing.assert_allclose(values(got, value_of), X ** (X + 1.0), rtol=1e-12)


def test_squares_go_to_the_product_of_two_matrix_variables(ops, monkeypatch):
    import quovrapy._tensorkit as tk
    seen = []
    monkeypatch.setattr(tk.MQuadExpr, "_from_mvar_times_mvar", classmethod(lambda cls, a, b: seen.append((a, b)) or "q"),
                        raising=False)
    x = ops.x3
    assert x ** 2 == "q" and x ** 2.0 == "q" and x ** np.array(2.0) == "q" and x * ops.x3 == "q"
    assert x ** np.array([[2.0]]) == "q"
    left, right = seen[-1]
    assert left.shape == right.shape == (1, 3) and left._vararr.base is not None
    assert all(a._vararr is b._vararr for a, b in seen[:3])


# ---------------------------------------------------------------- sum

def colnos(x):
    return np.vectorize(lambda v: v._colno, otypes=[int])(x._vararr) if x.size else np.zeros(x.shape, int)


def visiting_order(names, axis):
    """The variables of each output element in the order NumPy's iterator visits them: the
    order the terms must have."""
    from quovrapy._auxfns import _axis_to_axeslist
    axes = _axis_to_axeslist(axis, names.ndim)
    shape = tuple(d for d, a in zip(names.shape, axes) if a != -1)
    out = np.empty(shape, dtype=object)
    for i in np.ndindex(shape):
        out[i] = []
    with np.nditer([names, out], flags=["refs_ok", "reduce_ok", "external_loop", "buffered", "zerosize_ok"],
                   op_flags=[["readonly"], ["readonly"]], op_axes=[None, axes]) as it:
        for n, o in it:
            for a, b in zip(n, o):
                b.append(int(a))
    return out


# Views of the variables, applied alike to the MVar and to an array of its column indices
# with the same memory layout (C order, as addMVar makes it).
VIEWS = {
    "(2,3)": ("x23", lambda a: a),
    "transposed": ("x23", lambda a: a.T),
    "strided": ("x23", lambda a: a[:, ::-2]),
    "0-d": ("x0", lambda a: a),
    "(2,3,4) transposed": ("x234", lambda a: a.transpose()),
    "(2,3,4) strided": ("x234", lambda a: a[::-1, 1:, ::2]),
}


SUMS = [(view, axis) for view in VIEWS for axis in [None, 0, 1, -1, (0, 1), ()]
        if VIEWS[view][0] != "x0" or axis in (None, ())]


@pytest.mark.parametrize("view,axis", SUMS)
def test_sum_matches_numpy_in_the_iterators_order(ops, view, axis):
    name, make = VIEWS[view]
    x = make(getattr(ops, name))
    assert getattr(ops, name)._vararr.flags.c_contiguous
    s = x.sum(axis=axis) if axis != () else x.sum(())
    assert type(s) is MLinExpr and not s._is_compact
    np.testing.assert_array_equal(ops.value(s), x.X.sum(axis=axis))
    order = visiting_order(make(colnos(getattr(ops, name))), axis)
    got = np.empty(s.shape, dtype=object)
    for i in np.ndindex(s.shape):
        le = s._learr[i]
        assert le._coeffs == [1.0] * len(le._vars) and le._const == 0.0
        got[i] = [v._colno for v in le._vars]
    assert got.tolist() == order.tolist()


@pytest.mark.parametrize("axis,shape,terms", [(0, (3,), 0), (1, (0,), None), (None, (), 0)])
def test_sum_of_an_empty_variable(model, axis, shape, terms):
    s = model.addMVar((0, 3)).sum(axis=axis)
    assert s.shape == shape and not s._is_compact
    assert all(len(le._vars) == terms for le in s._learr.flat)


def test_sum_repeats_a_variable_that_occurs_twice(ops):
    x = MVar(np.array([ops.v, ops.v, ops.w], dtype=object))
    le = x.sum()._learr.item()
    assert le._vars == [ops.v, ops.v, ops.w]


@pytest.mark.parametrize("axis,text", [(5, "5"), ((0, 5), "(0, 5)"), (1.5, "1.5"), ((0, 0), "(0, 0)")])
def test_sum_refuses_invalid_axes(ops, axis, text):
    with pytest.raises(QuovraError) as info:
        ops.x23.sum(axis)
    assert info.value.args == (-1, "Invalid axis specifications: " + text)
    assert isinstance(info.value.__context__, IndexError)


def test_sum_passes_other_axis_errors(ops):
    with pytest.raises(TypeError, match="axis must be"):
        ops.x23.sum([0])


def test_sum_docstring():
    assert MVar.sum.__doc__.lstrip().startswith("ROUTINE:") and "Sum the elements of the MVar." in MVar.sum.__doc__


@pytest.mark.parametrize("op", [lambda x, A: A / x, lambda x, A: x + A, lambda x, A: x * A, lambda x, A: A @ x,
                                lambda x, A: x @ A], ids=["A / x", "x + A", "x * A", "A @ x", "x @ A"])
@pytest.mark.parametrize("broken", BROKEN_KINDS)
def test_broken_sparse_operands_are_refused(model, broken, op):
    make, exc, text = BROKEN_SPARSE[broken]
    x = model.addMVar(3)
    with pytest.raises(exc, match=text):
        op(x, make())
