"""MLinExpr from a matrix variable, a single variable or linear expression and a collection of
expressions: the form chosen, the parts and elements built, and the values."""
import numpy as np
import pytest

from oracle import Valuation
from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr


@pytest.mark.parametrize("shape,compact_shape", [
    ((), True), ((4,), True), ((1, 4), True), ((4, 1), True), ((1, 1), True), ((2, 3), False), ((2, 2, 2), False),
])
def test_from_mvar_value_and_form(model, form, shape, compact_shape):
    x = model.addMVar(shape)
    oracle = Valuation(model)
    e = MLinExpr._from_mvar(x)
    assert e.shape == shape and e._is_compact is (form == "compact" and compact_shape)
    np.testing.assert_array_equal(oracle.of(e), x.X)
    assert x.shape == shape


@pytest.mark.parametrize("shape,left", [((4,), False), ((4, 1), False), ((1, 4), True), ((1, 1), True)])
def test_compact_parts_are_identities(model, shape, left):
    x = model.addMVar(shape)
    e = MLinExpr._from_mvar_compact(x)
    (M, v), = e._matmulparts
    np.testing.assert_array_equal(M.toarray(), np.eye(4 if 4 in shape else 1))
    assert list(v._vararr) == list(x._vararr.reshape(-1)) and not e._const.any()


def test_zero_dimensional_variable(model):
    x = model.addMVar(())
    e = MLinExpr._from_mvar(x)
    (M, v), = e._matmulparts
    assert M.shape == (1, 1) and M[0, 0] == 1.0 and v.shape == (1,) and v._vararr[0] is x.item()
    assert x.shape == () and e.shape == ()
    f = MLinExpr._from_mvar_full(x)
    assert f._learr.shape == () and f._learr.item()._vars == [x.item()]


@pytest.mark.parametrize("shape", [(0,), (0, 3), (1, 0)])
def test_empty_variables_give_zeros(model, form, shape):
    e = MLinExpr._from_mvar(model.addMVar(shape))
    assert e.shape == shape and (not e._is_compact or e._matmulparts == [])


@pytest.mark.parametrize("force_full,full", [(True, True), (1, True), ([0], True), (0, False), (None, False), ([], False)])
def test_force_full_is_taken_for_its_truth(model, force_full, full):
    assert MLinExpr._from_mvar(model.addMVar(3), force_full=force_full)._is_compact is not full


@pytest.mark.parametrize("shape", [(2, 3), (2, 2, 2)])
def test_compact_constructor_refuses_other_shapes(model, run_fresh, shape):
    with pytest.raises(AssertionError):
        MLinExpr._from_mvar_compact(model.addMVar(shape))
    out = run_fresh(f"""
        from quovrapy._problem import Model
        from quovrapy._tensorkit import MLinExpr
        try:
            MLinExpr._from_mvar_compact(Model().addMVar({shape!r}))
        except ValueError as e:
            print(e)
        """, "-O")
    assert out == f"MLinExpr._from_mvar_compact: shape {shape!r} is not compact\n"


def test_full_elements_are_new_each_time(model):
    x = model.addMVar((2, 2))
    model.update()
    a, b = MLinExpr._from_mvar_full(x), MLinExpr._from_mvar_full(x)
    for le, other, var in zip(a._learr.flat, b._learr.flat, x._vararr.flat):
        assert le is not other and type(le) is LinExpr
        assert (le._const, le._coeffs, le._vars) == (0.0, [1.0], [var])


def test_full_form_of_other_elements_is_judged_by_the_core(model):
    x = model.addMVar(2)
    x._vararr[1] = "not a variable"
    with pytest.raises(TypeError):
        MLinExpr._from_mvar_full(x)
    x = model.addMVar(2)
    x._vararr.flags.writeable = False
    with pytest.raises(ValueError):
        MLinExpr._from_mvar_full(x)


def test_from_var_and_linexpr(model):
    v = model.addVar()
    le = LinExpr(2.0, v)
    e = MLinExpr._from_var(v)
    assert e.shape == () and e._learr.item()._vars == [v] and e._learr.item()._coeffs == [1.0]
    f = MLinExpr._from_linexpr(le)
    g = f._learr.item()
    assert g is not le and g._coeffs == [2.0]
    g._coeffs.append(3.0)
    assert le._coeffs == [2.0]
    for build, arg in [(MLinExpr._from_var, le), (MLinExpr._from_linexpr, v)]:
        with pytest.raises(Exception, match="^Wrong type$") as info:
            build(arg)
        assert type(info.value) is Exception


def test_from_linexprs(model):
    x = model.addMVar(4)
    oracle = Valuation(model)
    a, b, c, d = (LinExpr(float(k + 1), v) for k, v in enumerate(x._vararr))
    e = MLinExpr._from_linexprs([a, b, MLinExpr._from_linexpr(c)])
    assert e.shape == (3,)
    np.testing.assert_array_equal(oracle.of(e), [1, 2, 3] * x.X[:3])
    assert e._learr[0] is not a
    assert MLinExpr._from_linexprs([[a, b], [c, d]]).shape == (2, 2)
    with pytest.raises(ValueError):
        MLinExpr._from_linexprs([])
    with pytest.raises(ValueError):
        MLinExpr._from_linexprs([MLinExpr._from_mvar(x)])
    with pytest.raises(TypeError):
        MLinExpr._from_linexprs(5)
