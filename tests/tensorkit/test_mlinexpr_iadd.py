"""MLinExpr in-place addition (`+=`): the target changes and is returned, its shape never
widens (NumPy's broadcasting and casting decide), both storage forms give NumPy's values, the
compact target gains parts without merging, the full target changes its own LinExpr objects
(views see it), and an operand that shares the target's elements is read before it changes."""
import operator

import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._nucleus import LinExpr, QuadExpr
from quovrapy._tensorkit import MLinExpr, MVar
from matrix_builders import OVERLAPS, in_place_on_overlap

TARGETS = {
    "A @ x + 1 (3,)": lambda o: MLinExpr._from_compact_affine_expr(A=np.arange(12.0).reshape(3, 4), x_right=o.x4, b=1.0),
    "x (2,3)": lambda o: MLinExpr._from_mvar(o.x23),
    "0-d": lambda o: MLinExpr._from_compact_affine_expr(A=np.arange(4.0), x_right=o.x4),
    "(1,)": lambda o: MLinExpr._from_compact_affine_expr(A=np.ones((1, 4)), x_right=o.x4, b=2.0),
    "empty (2,0)": lambda o: MLinExpr._from_mvar(o.x23[:, :0]),
    "empty (0,3)": lambda o: MLinExpr.zeros((0, 3)),
}

OPERANDS = {
    "Var": lambda o: o.v,
    "LinExpr": lambda o: LinExpr([1.0, -2.0], [o.v, o.w]) + 3.0,
    "LinExpr without terms": lambda o: LinExpr(2.5),
    "MVar (3,)": lambda o: o.x3,
    "MVar ()": lambda o: o.x0,
    "MVar (2,3)": lambda o: o.x23,
    "MVar (2,1)": lambda o: o.x23[:, :1],
    "MVar (0,)": lambda o: o.x3[:0],
    "compact (3,)": lambda o: MLinExpr._from_compact_affine_expr(A=np.ones((3, 3)), x_right=o.x3, b=2.0),
    "compact 0-d": lambda o: np.arange(3.0) @ o.x3,
    "compact (1,)": lambda o: np.ones((1, 3)) @ o.x3 - 1.0,
    "full (2,3)": lambda o: MLinExpr._from_mvar(o.x23, force_full=True),
    "full (3,)": lambda o: MLinExpr._from_mvar(o.x3, force_full=True),
    "ndarray (3,)": lambda o: np.array([1.0, 2.0, 3.0]),
    "ndarray (2,1)": lambda o: np.array([[1.0], [2.0]]),
    "int ndarray (2,3)": lambda o: np.arange(6).reshape(2, 3),
    "bool 0-d": lambda o: np.array(True),
    "ndarray (4,3)": lambda o: np.ones((4, 3)),
    "ndarray (0,3)": lambda o: np.ones((0, 3)),
    "csr (2,3)": lambda o: sp.csr_matrix(np.arange(6.0).reshape(2, 3)),
    "csr (1,3)": lambda o: sp.csr_matrix(np.ones((1, 3))),
    "number": lambda o: 1.5,
    "zero": lambda o: 0,
}


@pytest.mark.parametrize("operand", OPERANDS)
@pytest.mark.parametrize("target", TARGETS)
def test_in_place_sum_matches_numpy(ops, form, target, operand):
    e, other = TARGETS[target](ops), OPERANDS[operand](ops)
    before, added = ops.value(e), ops.value(other)
    try:
        sum_shape = np.broadcast_shapes(np.shape(before), np.shape(added))
    except ValueError:
        sum_shape = None
    if sum_shape != np.shape(before):  # an operand that would widen the target is refused
        with pytest.raises(ValueError):
            e += other
        np.testing.assert_array_equal(ops.value(e), before)
        return
    target_object = e
    e += other
    assert e is target_object
    np.testing.assert_array_equal(ops.value(e), before + added)
    if isinstance(other, MLinExpr):
        np.testing.assert_array_equal(ops.value(other), added)


def test_full_target_changes_its_own_elements(ops):
    e = MLinExpr._from_mvar(ops.x23)
    elements, lists = list(e._learr.flat), [le._coeffs for le in e._learr.flat]
    view = e[:, 1:]
    e += ops.x3
    assert list(e._learr.flat) == elements and [le._coeffs for le in e._learr.flat] == lists
    np.testing.assert_array_equal(ops.value(view), (ops.x23.X + ops.x3.X)[:, 1:])
    view += 1.0
    np.testing.assert_array_equal(ops.value(e)[:, 1:], (ops.x23.X + ops.x3.X)[:, 1:] + 1.0)


def test_compact_target_keeps_its_constant_array_and_appends_parts(ops):
    e = MLinExpr._from_compact_affine_expr(A=np.ones((3, 4)), x_right=ops.x4, b=1.0)
    constant, parts = e._const, e._matmulparts
    first = parts[0]
    e += ops.v
    e += np.ones((3, 3)) @ ops.x3
    e += 2.0
    assert e._const is constant and e._matmulparts is parts and parts[0] is first and len(parts) == 3
    A, x = parts[1]
    assert isinstance(A, sp.csr_matrix) and A.toarray().tolist() == [[1.0]] * 3 and x._vararr.tolist() == [ops.v]


def test_linexpr_without_terms_changes_only_the_constant(ops):
    e = np.ones((3, 4)) @ ops.x4
    le = LinExpr(2.0)
    e += le
    assert len(e._matmulparts) == 1 and e._const.tolist() == [2.0] * 3


def test_pending_linexpr_operand(ops, form):
    # 2 v + 3 w with the second term still queued in the fourth field.
    le = LinExpr(2.0, ops.v)
    le.add(LinExpr(3.0, ops.w))
    e = MLinExpr._from_mvar(ops.x3)
    e += le
    want = ops.x3.X + 2.0 * ops.oracle.var(ops.v) + 3.0 * ops.oracle.var(ops.w)
    np.testing.assert_array_equal(ops.value(e), want)


def test_full_target_adds_a_pending_element_through_its_add(ops, keep_compact):
    keep_compact(0)
    e = MLinExpr._from_mvar(ops.x3)
    f = MLinExpr._from_mvar(ops.x3)
    f._learr[1].add(LinExpr(5.0, ops.v))
    e += f
    assert e._learr[1]._fourth is not None and e._learr[0]._fourth is None
    np.testing.assert_array_equal(ops.value(e), 2 * ops.x3.X + [0.0, 5.0 * ops.oracle.var(ops.v), 0.0])


@pytest.mark.parametrize("make", [
    lambda o: np.arange(12.0).reshape(3, 4) @ o.x4 + 1.0,
    lambda o: MLinExpr._from_mvar(o.x23) + 1.0,
])
def test_adding_itself_doubles(ops, form, make):
    e = make(ops)
    before = ops.value(e)
    e += e
    np.testing.assert_array_equal(ops.value(e), 2 * before)
    if e._is_compact:
        (A, _), (B, _) = e._matmulparts
        np.testing.assert_array_equal(A.toarray(), B.toarray())
    else:
        assert all(le._coeffs[:len(le._coeffs) // 2] * 2 == le._coeffs for le in e._learr.flat)


@pytest.mark.parametrize("op", [operator.iadd, operator.isub], ids=["+=", "-="])
@pytest.mark.parametrize("overlap", OVERLAPS)
def test_operand_sharing_elements_is_read_before_it_changes(ops, keep_compact, overlap, op):
    keep_compact(0)
    f = MLinExpr._from_mvar(ops.x234[0, :, :3]) + 2.0 * MLinExpr._from_mvar(ops.x234[1, :, 1:])
    values, elements = ops.value(f), list(f._learr.flat)
    in_place_on_overlap(op, overlap, f, values)
    assert list(f._learr.flat) == elements
    np.testing.assert_array_equal(ops.value(f), values)


def test_compact_target_refuses_a_wider_operand_unchanged(ops):
    e = np.ones((1, 3)) @ ops.x3
    before, constant = ops.value(e), e._const.copy()
    with pytest.raises(ValueError):
        e += np.ones((3, 3)) @ ops.x3
    np.testing.assert_array_equal(ops.value(e), before)
    assert len(e._matmulparts) == 1 and e._const.tolist() == constant.tolist()


def test_compact_target_turns_full_for_a_full_operand(ops):
    e = np.ones((3, 3)) @ ops.x3
    f = MLinExpr._from_mvar(ops.x3, force_full=True)
    elements = list(f._learr.flat)
    e += f
    assert not e._is_compact and list(f._learr.flat) == elements and not f._is_compact


def test_full_target_merges_the_parts_of_a_compact_operand(ops):
    e = MLinExpr._from_mvar(ops.x23)
    c = MLinExpr.zeros(3)
    c._add_matmul_part(np.eye(3), ops.x3)
    c._add_matmul_part(2 * np.eye(3), ops.x3)
    before = ops.value(c)
    e += c
    assert len(c._matmulparts) == 1 and c._is_compact
    np.testing.assert_array_equal(ops.value(c), before)


def test_zero_does_not_touch_a_full_target(ops):
    e = MLinExpr(np.array([LinExpr(), "not an expression"], dtype=object))
    e += 0.0
    with pytest.raises(TypeError, match="Cannot convert str to"):
        e += 1.0


@pytest.mark.parametrize("operand,error", [
    (np.array([1j, 2j, 3j]), TypeError),
    (np.array([None, None, None]), TypeError),
    ("text", TypeError),
])
def test_refused_operands(ops, form, operand, error):
    e = np.ones((3, 4)) @ ops.x4
    before = ops.value(e)
    with pytest.raises(error):
        e += operand
    np.testing.assert_array_equal(ops.value(e), before)


def test_sparse_matrices_fit_two_dimensional_targets_only(ops):
    e = MLinExpr._from_mvar(ops.x3, force_full=True)
    with pytest.raises(ValueError):
        e += sp.csr_matrix(np.ones((1, 3)))


def test_empty_full_target_accepts_a_broadcasting_operand(ops):
    e = MLinExpr._zeros_full((0, 3))
    for operand in (ops.x3, np.ones(3), 2.0, MLinExpr._from_var(ops.v)):
        e += operand
    assert e.shape == (0, 3)


def test_compact_target_without_elements_takes_no_part(ops):
    e = MLinExpr.zeros(0)
    e += ops.v
    e += np.ones((1, 3)) @ ops.x3
    assert e._is_compact and e._matmulparts == [] and e.shape == (0,)


def test_quadratic_operand_is_declined(ops, keep_compact):
    e = np.ones((3, 4)) @ ops.x4
    assert e.__iadd__(QuadExpr()) is NotImplemented and e._is_compact
    keep_compact(0)
    assert e.__iadd__("text") is NotImplemented and not e._is_compact
