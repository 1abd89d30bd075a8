"""MLinExpr representation, shape accessors, item() and indexing, in both storage forms: views
for basic indexing, independent copies for every other selection (NumPy decides the shapes)."""
import numpy as np
import pytest
import scipy.sparse as sp

from oracle import Valuation
from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr


@pytest.fixture
def x6(model):
    x = model.addMVar(6)
    model.update()
    return x


def compact_with_parts(x, nparts):
    e = MLinExpr(matmulparts=[], b=np.arange(3.0))
    for k in range(nparts):
        e._add_matmul_part(np.full((3, 6), k + 1.0), x)
    return e


@pytest.mark.parametrize("nparts,marker", [(0, " "), (1, "  "), (2, "   "), (3, "   ")])
def test_repr_marks_the_form(x6, nparts, marker):
    e = compact_with_parts(x6, nparts)
    text = repr(e)
    head, body = text.split("\n", 1)
    assert head == "<MLinExpr (3,)" + marker + ">"
    assert e._is_compact and len(e._matmulparts) == min(nparts, 1)  # the full copy merged the parts
    full = e._to_full()
    assert repr(full) == "<MLinExpr (3,)>\n" + body
    assert "dtype" not in body and body.endswith(")")
    assert body.startswith("array([ ") and str(full._learr[1]) in body


def test_repr_restores_print_options(x6):
    before = np.get_printoptions()
    repr(MLinExpr._from_mvar(x6.reshape(2, 3)))
    assert np.get_printoptions() == before


@pytest.mark.parametrize("make", [
    lambda x: MLinExpr._from_mvar(x),
    lambda x: MLinExpr._from_mvar(x.reshape(2, 3)),
    lambda x: MLinExpr._from_mvar(x[0]),
    lambda x: MLinExpr._from_matmul_right(np.ones((1, 6)), x),
    lambda x: MLinExpr.zeros(0),
])
def test_shape_accessors_agree_across_forms(x6, make):
    e = make(x6)
    f = e._to_full() if e._is_compact else e
    assert (e.shape, e.ndim, e.size) == (f.shape, f.ndim, f.size) == (f._learr.shape, f._learr.ndim, f._learr.size)
    if e._is_compact:
        assert e._leading_adim == e.size
    else:
        with pytest.raises(AttributeError):
            e._leading_adim


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_shape_asserts_a_plain_constant(x6):
    e = MLinExpr(matmulparts=[], b=np.matrix([[1.0, 2.0]]))
    with pytest.raises(AssertionError):
        e.shape
    assert e.size == 2 and e.ndim == 2


def test_item_copies_the_only_element(model, form, x6):
    oracle = Valuation(model)
    e = MLinExpr._from_matmul_right(np.arange(6.0), x6)
    le = e.item()
    assert type(le) is LinExpr and oracle.of(le) == np.arange(6.0) @ x6.X
    assert e._is_compact is (form == "compact")
    if not e._is_compact:
        assert le is not e._learr.item()
    for bad in (MLinExpr._from_mvar(x6), MLinExpr.zeros(0), MLinExpr._zeros_full((0,))):
        with pytest.raises(ValueError):
            bad.item()


INDICES = [
    ("integer", 1), ("slice", slice(None, None, -1)), ("row", (0,)), ("element", (1, 2)), ("ellipsis", (Ellipsis, 1)),
    ("new axis", (None, 0)), ("list", [0, 1]), ("repeated", [1, 1]), ("mask", np.array([True, False])),
    ("mixed", (slice(None), [0, 2])), ("mixed repeated", (slice(None), [0, 0])), ("array", (np.array([1, 0]), 1)),
]


@pytest.mark.parametrize("label,index", INDICES, ids=[i[0] for i in INDICES])
def test_indexing_follows_numpy(model, label, index):
    x = model.addMVar((2, 3))
    oracle = Valuation(model)
    e = MLinExpr._from_mvar(x)
    sub = e[index]
    assert not e._is_compact and type(sub) is MLinExpr and not sub._is_compact
    np.testing.assert_array_equal(oracle.of(sub), x.X[index])


def first_constants(e):
    return np.array([le._const for le in e._learr.flat])


@pytest.mark.parametrize("label,index,view", [
    ("row", 0, True), ("slice", (slice(None), slice(1, None)), True), ("element", (0, 1), True),
    ("list", [0], False), ("mixed", (slice(None), [0, 1]), False), ("mixed repeated", (slice(None), [0, 0]), False),
    ("mask", np.array([[True, False, True], [False, False, True]]), False),
])
def test_basic_indexing_shares_and_other_selections_copy(model, label, index, view):
    e = MLinExpr._zeros_full((2, 3))
    sub = e[index]
    for le in sub._learr.flat:
        le._const += 1.0
    changed = first_constants(e)
    if view:
        expected = np.zeros((2, 3))
        expected[index] = 1.0
        np.testing.assert_array_equal(changed, expected.reshape(-1))
    else:
        assert not changed.any()
        assert len({id(le) for le in sub._learr.flat}) == sub.size


def test_indexing_turns_a_compact_expression_full_for_good(x6):
    e = MLinExpr._from_matmul_right(sp.eye(6), x6)
    with pytest.raises(IndexError):
        e[10]
    assert not e._is_compact and e._matmulparts is None and e._const is None


def test_copied_selections_hold_pending_terms(model):
    # An element whose value sits partly in the core's pending-addition field: the copy made
    # for an advanced index must hold the whole value.
    x = model.addMVar(2)
    oracle = Valuation(model)
    e = MLinExpr._from_mvar(x, force_full=True)
    e._learr[0].add(LinExpr(3.0, x._vararr[1]))
    assert e._learr[0]._fourth is not None
    np.testing.assert_array_equal(oracle.of(e[[0]]), [x.X[0] + 3.0 * x.X[1]])


def test_copied_selections_refuse_foreign_elements(model):
    e = MLinExpr(np.array([LinExpr(), 5], dtype=object))
    with pytest.raises(TypeError, match="^Cannot convert int to LinExpr$"):
        e[[0, 1]]
