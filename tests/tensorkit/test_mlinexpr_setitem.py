"""MLinExpr item assignment (`e[obj] = value`): NumPy's own item assignment on the values is the
oracle for every index and value kind, in both storage forms; the assigned LinExpr objects are
rewritten in place (views see them) with lists of their own; a refused value changes nothing."""
import numpy as np
import pytest

from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr

# label: (index, value builder)
ASSIGNMENTS = {
    "e[0] = Var": (0, lambda o: o.v),
    "e[:] = LinExpr": (slice(None), lambda o: LinExpr([2.0, 1.0], [o.v, o.w]) + 4.0),
    "e[1, 0:2] = Var": ((1, slice(0, 2)), lambda o: o.w),
    "e[mask] = LinExpr": (np.array([True, False]), lambda o: LinExpr(3.0, o.v)),
    "e[...] = Var": (Ellipsis, lambda o: o.v),
    "e[0, 2] = int": ((0, 2), lambda o: 5),
    "e[0] = numpy float": (0, lambda o: np.float64(2.5)),
    "e[:, 1] = list": ((slice(None), 1), lambda o: [1, 2]),
    "e[1] = int array": (1, lambda o: np.arange(3)),
    "e[[0, 1], [2, 0]] = array": (([0, 1], [2, 0]), lambda o: np.array([7.0, 8.0])),
    "e[:] = MVar": (slice(None), lambda o: o.x3),
    "e[0, 1:3] = MVar view": ((0, slice(1, 3)), lambda o: o.x23[1, :2]),
    "e[...] = 0": (Ellipsis, lambda o: 0),
    "e[..., 1] = float": ((Ellipsis, 1), lambda o: 2.0),
    "e[1, ...] = MVar": ((1, Ellipsis), lambda o: o.x3),
    "e[:] = A @ x": (slice(None), lambda o: np.ones((3, 3)) @ o.x3),
    "e[1] = full MLinExpr": (1, lambda o: MLinExpr._from_mvar(o.x3, force_full=True)),
    "e[:, 0] = broadcast MLinExpr": ((slice(None), 0), lambda o: MLinExpr._from_mvar(o.x1, force_full=True)),
}


@pytest.mark.parametrize("label", ASSIGNMENTS)
def test_assignment_matches_numpy(ops, form, label):
    index, make = ASSIGNMENTS[label]
    e = MLinExpr._from_mvar(ops.x23)
    elements = list(e._learr.flat)
    value = make(ops)
    want = ops.value(e).copy()
    want[index] = ops.value(value)
    view = e[0]
    e[index] = value
    assert not e._is_compact and list(e._learr.flat) == elements
    np.testing.assert_array_equal(ops.value(e), want)
    np.testing.assert_array_equal(ops.value(view), want[0])


def test_compact_expression_turns_full_even_when_refused(ops):
    e = np.ones((3, 4)) @ ops.x4
    with pytest.raises(ValueError):
        e[0] = {}
    assert not e._is_compact
    f = np.ones((3, 4)) @ ops.x4
    f[0] = 1.0
    assert not f._is_compact


def test_every_target_gets_lists_of_its_own(ops, keep_compact):
    keep_compact(0)
    e = MLinExpr._from_mvar(ops.x3)
    le = LinExpr([1.0], [ops.v])
    e[:] = le
    lists = [id(x) for t in e._learr for x in (t._coeffs, t._vars)] + [id(le._coeffs), id(le._vars)]
    assert len(set(lists)) == len(lists)
    first = e[0]
    first += ops.w
    np.testing.assert_array_equal(ops.value(e)[1:], [ops.value(le)] * 2)
    assert ops.value(le) == ops.oracle.var(ops.v)


def test_single_expression_shares_its_pending_additions(ops, keep_compact):
    keep_compact(0)
    le = LinExpr(2.0, ops.v)
    le.add(LinExpr(3.0, ops.w))
    chain = le._fourth
    e = MLinExpr._from_mvar(ops.x3)
    e[1:] = le
    assert e._learr[1]._fourth is chain and e._learr[2]._fourth is chain and le._fourth is chain
    want = 2.0 * ops.oracle.var(ops.v) + 3.0 * ops.oracle.var(ops.w)
    np.testing.assert_array_equal(ops.value(e)[1:], [want, want])


def test_assigning_a_selection_to_itself_changes_nothing(ops, keep_compact):
    keep_compact(0)
    e = MLinExpr._from_mvar(ops.x4)
    before = [(le._coeffs, le._vars) for le in e._learr]
    e[1:3] = e[1:3]
    assert [(le._coeffs, le._vars) for le in e._learr] == before


def test_overlapping_assignment_reads_the_old_values(ops, keep_compact):
    keep_compact(0)
    e = MLinExpr._from_mvar(ops.x3)
    want = ops.x3.X[[0, 0, 1]]
    e[1:] = e[:-1]
    np.testing.assert_array_equal(ops.value(e), want)


def test_matrix_value_replaces_pending_additions_of_the_target(ops, keep_compact):
    keep_compact(0)
    e = MLinExpr._from_mvar(ops.x3)
    e._learr[0].add(LinExpr(9.0, ops.v))
    e[0] = MLinExpr._from_var(ops.w)
    assert ops.value(e)[0] == ops.oracle.var(ops.w)


def test_compact_value_stays_compact(ops, keep_compact):
    f = np.ones((1, 3)) @ ops.x3
    e = MLinExpr._from_mvar(ops.x23)
    e[0] = f
    assert f._is_compact


REFUSED = [
    # (index, value, error): the selected elements keep their values.
    (slice(0, 2), lambda o: np.array([1.0, 2.0, 3.0]), ValueError),
    (slice(0, 2), lambda o: o.x3, ValueError),
    (slice(0, 2), lambda o: np.array([o.v, o.w], dtype=object), TypeError),
    (0, lambda o: np.array(1j), TypeError),
    (0, lambda o: 1j, TypeError),
    (0, lambda o: {}, ValueError),
    (slice(0, 2), lambda o: ["a", "b"], ValueError),
    (5, lambda o: 1.0, IndexError),
    (5, lambda o: o.v, IndexError),
    (slice(0, 0), lambda o: o.v, ValueError),
]


@pytest.mark.parametrize("index,make,error", REFUSED + [
    pytest.param(slice(0, 2), lambda o: MLinExpr._from_mvar(o.x4, force_full=True), ValueError, id="copy"),
])
def test_refused_assignment_changes_nothing(ops, keep_compact, index, make, error):
    keep_compact(0)
    e = MLinExpr._from_mvar(ops.x3)
    before = ops.value(e)
    with pytest.raises(error):
        e[index] = make(ops)
    np.testing.assert_array_equal(ops.value(e), before)


def test_refusal_text_names_the_value_type(ops):
    e = MLinExpr._from_mvar(ops.x3)
    with pytest.raises(ValueError, match=r"^Cannot assign <class 'dict'> to MLinExpr$") as info:
        e[0] = {}
    assert info.value.__context__ is not None


def test_repeated_index_adds_every_value(ops, keep_compact):
    keep_compact(0)
    e = MLinExpr._from_mvar(ops.x3)
    e[[0, 0]] = np.array([1.0, 2.0])
    assert ops.value(e)[0] == 3.0
