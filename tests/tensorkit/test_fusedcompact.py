"""The one-step compact operators of one- and zero-dimensional matrix variables give what the
general road gives: the same result class with the same instance attributes in the same order,
the same parts (each matrix of the same class with the same instance attributes in the same
order, arrays of the same element type and values), the same variable objects in the same
order, with each flat variable array a writeable view of the operand's cells where the general
road's is one, and the same constant, sign of zero included. The general road is taken by
replacing the module-level name `_isscalar` with an equal wrapper, which closes the one-step
road."""
import math

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings, strategies as st

from quovrapy import _tensorkit as tk
from quovrapy._nucleus import TempConstr
from quovrapy._tensorkit import MLinExpr, MVar


def signed(v):
    return (math.copysign(1.0, v), abs(v)) if v == v else "nan"


def array_state(v, sources):
    if type(v) is np.ndarray and v.dtype == object:
        views = [np.shares_memory(v, s) for s in sources]
        return "objects", v.shape, [id(o) for o in v.ravel()], v.flags.writeable, views
    if type(v) is np.ndarray:
        cells = [signed(float(c)) for c in v.ravel()] if v.dtype.kind == "f" else v.tolist()
        return "array", v.dtype.str, v.shape, cells
    if type(v) is tuple:
        return tuple(array_state(i, sources) for i in v)
    return type(v), v


def state(r, sources):
    """Everything a result holds, in comparable form, its attributes and its matrices' in their
    order; `sources` are the operands' variable arrays, which a part's variables may view."""
    if isinstance(r, TempConstr):
        return "TempConstr", state(r._lhs, sources), r._sense, r._rhs
    assert type(r) is MLinExpr and r._is_compact
    fields = []
    for name, value in vars(r).items():
        if name == "_matmulparts":
            value = [((type(A), [(k, array_state(a, sources)) for k, a in vars(A).items()]),
                      type(v), list(vars(v)), array_state(v._vararr, sources), v._cmodel) for A, v in value]
        else:
            value = array_state(value, sources)
        fields.append((name, value))
    return type(r), fields


def outcome(fn, sources):
    try:
        return state(fn(), sources)
    except Exception as exc:  # a refusal must be the same on both roads
        return type(exc), str(exc)


def assert_same_road(fn, sources, general_road):
    one_step = outcome(fn, sources)
    general = general_road(lambda: outcome(fn, sources))
    assert one_step == general


@pytest.fixture(params=[1, 3, 8], ids=lambda n: f"n={n}")
def operands(request, model):
    n = request.param
    x = model.addMVar(n)
    y = model.addMVar(n)
    X = model.addMVar((3, n))
    one = model.addMVar(1)
    t = model.addMVar(())
    s = model.addMVar(())
    model.update()
    return {"x": x, "y": y, "X": X, "one": one, "t": t, "s": s}


OPS = {
    "x + y": lambda o: o["x"] + o["y"],
    "y + x": lambda o: o["y"] + o["x"],
    "x + x": lambda o: o["x"] + o["x"],
    "X[1, :] + X[2, :]": lambda o: o["X"][1, :] + o["X"][2, :],
    "X[:, 0] + X[:, -1] (strided)": lambda o: o["X"][:, 0] + o["X"][:, -1],
    "x[::-1] + y": lambda o: o["x"][::-1] + o["y"],
    "x + y <= 1": lambda o: o["x"] + o["y"] <= 1,
    "x + one (broadcast)": lambda o: o["x"] + o["one"],
    "-x": lambda o: -o["x"],
    "2 * x": lambda o: 2 * o["x"],
    "x * 2.5": lambda o: o["x"] * 2.5,
    "x * -0.0": lambda o: o["x"] * -0.0,
    "x * 1.0": lambda o: o["x"] * 1.0,
    "x * inf": lambda o: o["x"] * math.inf,
    "x * nan": lambda o: o["x"] * math.nan,
    "x * float64": lambda o: o["x"] * np.float64(-3.0),
    "x * 10**400": lambda o: o["x"] * 10**400,
    "x * True": lambda o: o["x"] * True,
    "2*x + y - 1": lambda o: 2 * o["x"] + o["y"] - 1,
    "x._toexpr()": lambda o: o["x"]._toexpr(),
    "MLinExpr._from_mvar(x)": lambda o: MLinExpr._from_mvar(o["x"]),
    "x @ identity": lambda o: o["x"] @ np.eye(o["x"].shape[0]),
    # Operands without a dimension, and the sums that broadcast them.
    "x[0] + x[-1]": lambda o: o["x"][0] + o["x"][-1],
    "t + s": lambda o: o["t"] + o["s"],
    "t + t": lambda o: o["t"] + o["t"],
    "X[1, 0] + t": lambda o: o["X"][1, 0] + o["t"],
    "one + t": lambda o: o["one"] + o["t"],
    "t + one": lambda o: o["t"] + o["one"],
    "-t": lambda o: -o["t"],
    "2 * x[0]": lambda o: 2 * o["x"][0],
    "t * -0.0": lambda o: o["t"] * -0.0,
    "t * 1.0": lambda o: o["t"] * 1.0,
    "t * nan": lambda o: o["t"] * math.nan,
    "t._toexpr()": lambda o: o["t"]._toexpr(),
    "MLinExpr._from_mvar(t)": lambda o: MLinExpr._from_mvar(o["t"]),
    "t + s <= 1": lambda o: o["t"] + o["s"] <= 1,
    "x + t": lambda o: o["x"] + o["t"],
    "x - t": lambda o: o["x"] - o["t"],
    "t - x": lambda o: o["t"] - o["x"],
}


@pytest.mark.parametrize("op", OPS, ids=list(OPS))
def test_operators_match_the_general_road(operands, op, general_road):
    sources = [v._vararr for v in operands.values()]
    assert_same_road(lambda: OPS[op](operands), sources, general_road)


def test_views_and_numbers_match_the_general_road(model, general_road):
    X = model.addMVar((4, 5))
    y = model.addMVar(20)
    model.update()
    sources = [X._vararr, y._vararr]
    steps = st.slices(20)
    numbers = st.floats() | st.integers(-2**70, 2**70) | st.sampled_from([np.float64(-2.0), np.float32(1.5), True])

    def operand(data):
        view = data.draw(st.sampled_from(["row", "column", "flat", "copy", "MVar(cells)", "cell"]))
        if view == "cell":
            return X[data.draw(st.integers(0, 3)), data.draw(st.integers(0, 4))]
        if view == "row":
            return X[data.draw(st.integers(0, 3)), data.draw(st.slices(5))]
        if view == "column":
            return X[data.draw(st.slices(4)), data.draw(st.integers(0, 4))]
        if view == "flat":
            return X.reshape(-1)[data.draw(steps)]
        cells = y._vararr[data.draw(steps)]
        return y[data.draw(steps)].copy() if view == "copy" else MVar(cells)

    @settings(derandomize=True, database=None, deadline=None, max_examples=300)
    @given(st.data())
    def check(data):
        a, b, c = operand(data), operand(data), data.draw(numbers)
        op = data.draw(st.sampled_from([lambda: a + b, lambda: -a, lambda: a * c, lambda: c * a, lambda: a._toexpr(),
                                        lambda: c * a + b, lambda: a - b]))
        assert_same_road(op, sources + [a._vararr, b._vararr], general_road)

    check()


def test_the_identity_is_scipys_conversion_of_eye(operands):
    x = operands["x"]
    n = x.shape[0]
    native = x._toexpr()._matmulparts[0][0]
    scipy_own = MLinExpr._from_compact_affine_expr(A=sp.eye(n), x_right=x)._matmulparts[0][0]
    converted = sp.csr_matrix(sp.eye(n), dtype=np.float64, copy=True)
    for expected in (scipy_own, converted):
        assert state_of(native) == state_of(expected)


def state_of(A):
    return type(A), sorted((k, array_state(a, [])) for k, a in vars(A).items())


def test_operands_the_road_does_not_take_match_too(model, general_road, keep_compact):
    x = model.addMVar(4)
    y = model.addMVar(4)
    model.update()
    frozen = MVar(x._vararr.copy())
    frozen._vararr.flags.writeable = False
    sources = [x._vararr, y._vararr, frozen._vararr]
    for fn in [lambda: frozen + y, lambda: y + frozen, lambda: -frozen, lambda: 3 * frozen]:
        assert_same_road(fn, sources, general_road)
    keep_compact(0)
    for fn in [lambda: x + y, lambda: -x]:
        assert not fn()._is_compact


@pytest.mark.parametrize("name", ["_matmul_shape", "_broadcast_shapes"])
def test_a_replaced_shape_helper_is_called_on_both_roads(operands, name, monkeypatch, general_road):
    def refused(*args, **kwargs):
        raise LookupError(name)

    monkeypatch.setattr(tk, name, refused)
    sources = [v._vararr for v in operands.values()]
    for op in ["x + y", "-x", "x * 2.5", "x._toexpr()"]:
        assert_same_road(lambda: OPS[op](operands), sources, general_road)


def test_cells_that_are_not_variables_give_the_general_roads_outcome(model, general_road):
    # Each operand's first cell names the model of its linear expression on the general road.
    x = model.addMVar(3)
    y = model.addMVar(3)
    model.update()
    sources = [x._vararr, y._vararr]
    for cell, junk in [(0, 5), (1, None)]:
        for v in (x, y):
            kept = v._vararr[cell]
            v._vararr[cell] = junk
            for fn in [lambda: x + y, lambda: y + x, lambda: -v, lambda: 2 * v]:
                assert_same_road(fn, sources, general_road)
            v._vararr[cell] = kept


def test_a_cell_holding_its_own_copy_takes_the_general_road(model, general_road):
    # The general road makes the linear expression of an MVar without a dimension from its copy.
    x = model.addMVar(3)
    model.update()
    t, s = x[0], x[1]
    calls = []
    vars(t)["copy"] = lambda: calls.append("own") or MVar(t._vararr)
    sources = [x._vararr]
    for fn in [lambda: t + s, lambda: s + t, lambda: -t, lambda: 2 * t, lambda: t._toexpr()]:
        assert_same_road(fn, sources, general_road)
    assert calls.count("own") == 10


@pytest.mark.parametrize("shape", [3, ()], ids=["one dimension", "none"])
def test_the_one_step_road_is_taken_and_closed(model, monkeypatch, shape):
    x = model.addMVar(shape)
    y = model.addMVar(shape)
    model.update()
    calls = []
    original = MLinExpr._from_compact_affine_expr.__func__

    def counted(cls, *args, **kwargs):
        calls.append(1)
        return original(cls, *args, **kwargs)

    x + y, -x, 2 * x
    monkeypatch.setattr(MLinExpr, "_from_compact_affine_expr", classmethod(counted))
    x + y, -x, 2 * x
    assert len(calls) == 4  # both operands of the sum, then one each
    monkeypatch.undo()
    vars(x)["_toexpr"] = lambda: calls.append("own") or MLinExpr._from_mvar(x)
    x + y, -x
    assert calls.count("own") == 2


@pytest.mark.parametrize("op", ["x + y", "-x", "x * 2.5", "x * 10**400", "x._toexpr()", "x + y <= 1", "t + s",
                                "x[0] + x[-1]", "-t", "2 * x[0]", "t._toexpr()"])
def test_one_step_operators_keep_reference_counts(operands, op, refcheck):
    refcheck(OPS[op], operands, raises=OverflowError if "400" in op else None)
