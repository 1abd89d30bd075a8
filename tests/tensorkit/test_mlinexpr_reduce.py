"""MLinExpr as a whole: clear, getConstant and copy in both storage forms, the normal form of
the elements, sums along axes (values against NumPy's sum, term order against NumPy's own
iterator) and getValue (one bulk read of the solution for the compact form)."""
import numpy as np
import pytest

import quovrapy._standin as standin
from builders import compact, random_expr
from oracle import Valuation
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr


@pytest.fixture
def x(x4):
    return x4


# ---------------------------------------------------------------- clear

def test_clear_compact_keeps_the_form_and_the_constant_array(model, x):
    e = random_expr((3,), x, nparts=2)
    parts, const = e._matmulparts, e._const
    held = list(parts)
    assert e.clear() is None
    assert e._is_compact and e._matmulparts == [] and e._matmulparts is not parts and parts == held
    assert e._const is const and not const.any()
    np.testing.assert_array_equal(e.getValue(), np.zeros(3))  # no solution needed


def test_clear_full_resets_the_elements_themselves(model, x):
    e = random_expr((4,), x, form="full")
    view = e[1:3]
    e.clear()
    assert not e._is_compact and not Valuation(model).of(view).any()
    assert all(le._coeffs == [] and le._const == 0.0 for le in e._learr.flat)
    with pytest.raises(ValueError):
        MLinExpr._zeros_full((0,)).clear()


# ---------------------------------------------------------------- getConstant

@pytest.mark.parametrize("form", ["compact", "full"])
def test_get_constant_is_a_new_array(x, form):
    b = np.array([[1.0], [-2.0], [3.5]])
    e = compact(b, (np.ones((3, 4)), x))
    e = e if form == "compact" else e._to_full()
    c = e.getConstant()
    assert c.dtype == np.float64 and c.shape == (3, 1) and np.array_equal(c, b)
    c[:] = 7.0
    np.testing.assert_array_equal(e.getConstant(), b)


def test_get_constant_of_an_empty_full_form_is_refused_by_numpy():
    with pytest.raises(ValueError, match="vectorize"):
        MLinExpr._zeros_full((2, 0)).getConstant()
    assert MLinExpr.zeros((2, 0)).getConstant().shape == (2, 0)


# ---------------------------------------------------------------- copy

CHANGES = {
    "constant": lambda c: c._const.__iadd__(2.0) if c._is_compact else [le.addConstant(2.0) for le in c._learr.flat],
    "clear": lambda c: c.clear(),
    "scaling": lambda c: c.__imul__(3.0),
}


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("change", CHANGES)
def test_copies_are_independent(model, x, form, change):
    e = random_expr((3,), x, nparts=3, form=form)
    oracle = Valuation(model)
    before = oracle.of(e)
    c = e.copy()
    assert c is not e and c._is_compact == e._is_compact == (form == "compact")
    np.testing.assert_array_equal(oracle.of(c), before)
    if form == "compact":
        assert len(c._matmulparts) == len(e._matmulparts) == 1  # the copied expression is merged too
        (A, v), (A0, x0) = c._matmulparts[0], e._matmulparts[0]
        assert A is not A0 and v is not x0 and v._vararr is x0._vararr and c._const is not e._const
    else:
        assert all(a is not b for a, b in zip(c._learr.flat, e._learr.flat))
    CHANGES[change](c)
    assert not np.array_equal(oracle.of(c), before)
    np.testing.assert_array_equal(oracle.of(e), before)


def test_copy_without_the_compact_form_turns_both_full(model, x, keep_compact):
    e = random_expr((3,), x)
    keep_compact(0)
    c = e.copy()
    assert not c._is_compact and not e._is_compact


def test_copy_full_of_a_strided_view(model, x):
    e = random_expr((3, 4), x, form="full")
    view = MLinExpr(e._learr.T[::2])
    c = view._copy_full()
    assert c._learr.shape == (2, 3) and c._learr.base is None
    assert all(a is not b for a, b in zip(c._learr.flat, view._learr.flat))
    oracle = Valuation(model)
    np.testing.assert_array_equal(oracle.of(c), oracle.of(view))
    assert MLinExpr._zeros_full((0, 2))._copy_full().shape == (0, 2)


def test_element_copies_come_from_the_core(x4):
    # copy() copies each element with its own copy(); the product with an array builds each
    # element with the copy constructor LinExpr(le), whatever the element's class.
    made = []

    class Recorded(LinExpr):
        __slots__ = ()

        def copy(self):
            made.append(LinExpr.copy(self))
            return made[-1]

    v = x4._vararr
    e = MLinExpr(np.array([Recorded(2.0, v[0]), Recorded(3.0, v[1])], dtype=object))
    assert list(e.copy()._learr) == made and len(made) == 2
    scaled = e * np.array([10.0, -1.0])
    assert [type(le) for le in scaled._learr] == [LinExpr, LinExpr] and len(made) == 2
    assert [(le._coeffs, le._vars) for le in scaled._learr] == [([20.0], [v[0]]), ([-3.0], [v[1]])]


def test_copy_of_a_constant(x):
    e = compact([1.0, 2.0])
    c = e.copy()
    assert c._is_compact and c._matmulparts == [] and c._const.tolist() == [1.0, 2.0] and c._const is not e._const


# ---------------------------------------------------------------- normal form

def test_normalize_merges_terms_and_flatten_folds_pending_additions(model, x):
    v = x._vararr
    le = LinExpr([1.0, 2.0, 0.0], [v[0], v[0], v[1]])
    le.add(LinExpr(3.0, v[2]))  # a pending addition
    e = MLinExpr(np.array([le], dtype=object))
    assert e._flatten() is None and le._fourth is None and le._vars == [v[0], v[0], v[1], v[2]]
    assert e._normalize() is None and le._coeffs == [3.0, 3.0] and le._vars == [v[0], v[2]]
    compact_e = random_expr((3,), x)
    parts = compact_e._matmulparts
    assert compact_e._flatten() is None and compact_e._normalize() is None and compact_e._matmulparts is parts
    assert MLinExpr._zeros_full((0,))._flatten() is None
    with pytest.raises(ValueError):
        MLinExpr._zeros_full((0,))._normalize()


# ---------------------------------------------------------------- sum

def axes_list(ndim, axis):
    """The axis list of a sum: -1 for a summed axis, else its place in the result."""
    summed = set(range(ndim)) if axis is None else {a % ndim for a in np.atleast_1d(axis)}
    places = iter(range(ndim))
    return [-1 if d in summed else next(places) for d in range(ndim)]


def iterator_order(arr, axes):
    """For each result element, the source elements in the order NumPy's own iterator visits
    them with the reduction's flags (the oracle of the term order)."""
    groups = np.empty([n for n, a in zip(arr.shape, axes) if a != -1], dtype=object)
    for idx in np.ndindex(*groups.shape):
        groups[idx] = []
    with np.nditer([arr, groups], flags=["refs_ok", "reduce_ok", "external_loop", "buffered", "zerosize_ok"],
                   op_flags=[["readwrite"], ["readwrite"]], op_axes=[None, axes] if axes else None,
                   op_dtypes=["object", "object"]) as it:
        for src, dst in it:
            for s, d in zip(src, dst):
                d.append(s)
    return groups


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("shape,axis", [
    ((2, 2), None), ((2, 2), 0), ((2, 2), 1), ((4,), None), ((4,), 0), ((3, 1), 0), ((1, 3), -1),
    ((), None), ((0, 3), 0), ((0, 3), None), ((2, 3), (0, 1)), ((2, 3, 2), 1), ((2, 3, 2), (0, 2)),
])
def test_sums_match_numpy(model, x, form, shape, axis):
    e = random_expr(shape, x, nparts=2, form=form)
    oracle = Valuation(model)
    before = oracle.of(e)
    s = e.sum(axis) if axis is not None else e.sum()
    want = before.sum(axis=axis)
    assert s.shape == np.shape(want) and not s._is_compact and not e._is_compact
    np.testing.assert_array_equal(oracle.of(s), want)
    np.testing.assert_array_equal(oracle.of(e), before)
    # Each result element holds the source terms, unmerged, in NumPy's visiting order.
    groups = iterator_order(e._learr, axes_list(len(shape), axis))
    for le, sources in zip(s._learr.flat, groups.flat):
        assert le._vars == [v for src in sources for v in src._vars]
        assert le._coeffs == [c for src in sources for c in src._coeffs]


def test_sum_result_owns_its_lists(model, x):
    e = random_expr((2, 2), x, form="full")
    lengths = [len(le._coeffs) for le in e._learr.flat]
    s = e.sum(axis=0)
    for le in s._learr.flat:
        le._coeffs.append(1.0)
        le._vars.append(x._vararr[0])
        le._const += 1.0
    assert [len(le._coeffs) for le in e._learr.flat] == lengths


@pytest.mark.parametrize("axis,error", [(5, QuovraError), ((0, 0), QuovraError), ("a", QuovraError), ([0], TypeError)])
def test_refused_axes(x, axis, error):
    e = random_expr((2, 2), x)
    with pytest.raises(error) as info:
        e.sum(axis)
    assert not e._is_compact
    if error is QuovraError:
        assert info.value.args == (-1, "Invalid axis specifications: " + format(axis))
        assert isinstance(info.value.__context__, IndexError)


# ---------------------------------------------------------------- getValue

@pytest.mark.parametrize("shape", [(3,), (3, 1), (1, 3), ()])
def test_compact_value_reads_the_solution_once(model, x, shape):
    e = random_expr(shape, x, nparts=3)
    A = np.hstack([A.toarray() for A, _ in e._matmulparts])
    b = e._const.copy()
    oracle = Valuation(model)
    standin.reset_counters()
    value = e.getValue()
    assert standin.calls("QVRgetdblattrlist") == 1 and standin.calls("QVRgetdblattrelement") == 0
    assert len(e._matmulparts) == 1 and value.shape == shape and value.dtype == np.float64
    np.testing.assert_array_equal(value, b + (A @ np.tile(oracle.values(x), 3)).reshape(shape))


@pytest.mark.parametrize("shape", [(2, 3), (4,), (0, 2)])
def test_full_value_matches_the_elements(model, x, shape):
    e = random_expr(shape, x, form="full")
    oracle = Valuation(model)
    value = e.getValue()
    assert value.dtype == np.float64 and value.shape == shape
    np.testing.assert_array_equal(value, oracle.of(e))


@pytest.mark.parametrize("form", ["compact", "full"])
def test_value_without_a_solution_fails(model, x, form):
    e = random_expr((3,), x, form=form)
    with pytest.raises(QuovraError):
        e.getValue()
    np.testing.assert_array_equal(compact([1.0, 2.0]).getValue(), [1.0, 2.0])


def test_compact_value_of_two_models_is_refused(model, x):
    # The compact form reads all its variables in one bulk read of one model; the full form
    # reads each variable from its own.
    from quovrapy._problem import Model
    other = Model()
    try:
        w = other.addMVar(4)
        other.update()
        other._set_solution(X=[10.0, 20.0, 30.0, 40.0])
        oracle = Valuation(model)
        e = x + w
        assert e._is_compact
        with pytest.raises(QuovraError, match="^MVar holds elements of more than one model$"):
            e.getValue()
        full = MLinExpr._from_mvar(x, force_full=True) + MLinExpr._from_mvar(w, force_full=True)
        np.testing.assert_array_equal(full.getValue(), oracle.values(x) + [10.0, 20.0, 30.0, 40.0])
    finally:
        other.dispose()


def test_values_after_the_model_was_disposed_say_so():
    from quovrapy._problem import Model
    from quovrapy._qvr import QVR
    gone = Model()
    w = gone.addMVar(4)
    gone.update()
    gone._set_solution(X=[1.0, 2.0, 3.0, 4.0])
    compact_form, full_form = 2 * w + 1, MLinExpr._from_mvar(w, force_full=True) + 1
    gone.dispose()
    with pytest.raises(AttributeError, match="^Cannot access attribute 'X': the model of this MVar was disposed$"):
        compact_form.getValue()
    with pytest.raises(QuovraError) as e:  # each element's own value, from the core
        full_form.getValue()
    assert e.value.args == (QVR.ERROR_INVALID_ARGUMENT, "The model of this variable was disposed")
