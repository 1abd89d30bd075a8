"""MLinExpr storage forms: the compact-shape rule and switch, construction checks, the all-zero
constructors, merging of parts and the conversions to the full form, held against the value
oracle and SciPy's own products."""
import numpy as np
import pytest
import scipy.sparse as sp

from oracle import Valuation
from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr, MVar


def compact(b, *parts):
    """A compact MLinExpr over the given (matrix, MVar) parts, the matrices as float64 CSR."""
    return MLinExpr(matmulparts=[(sp.csr_matrix(A, dtype=np.float64), x) for A, x in parts],
                    b=np.array(b, dtype=float))


def terms(le):
    le._flatten()
    return le._const, list(le._coeffs), [v._colno for v in le._vars]


@pytest.mark.parametrize("shape,allowed", [
    ((), True), ((7,), True), ((1, 7), True), ((7, 1), True), ((1, 1), True), ((0,), True), ((0, 7), True),
    ((2, 3), False), ((1, 1, 1), False), ([np.int64(1), 5], True), ((2, 0, 3), False),
])
def test_compact_shape_rule(shape, allowed):
    assert MLinExpr._allows_compact(shape) is allowed


@pytest.mark.parametrize("switch,shape,is_compact", [
    (1, 3, True), (1, (1, 4), True), (1, (2, 3), False), (0, 3, False), (True, 3, True), (1.0, (), True),
    (2, 3, False), ("1", 3, False),
])
def test_zeros_form_follows_switch_and_shape(keep_compact, switch, shape, is_compact):
    keep_compact(switch)
    z = MLinExpr.zeros(shape)
    want = (shape,) if isinstance(shape, int) else shape
    assert z._is_compact is is_compact and z.shape == want
    if is_compact:
        assert z._matmulparts == [] and z._const.dtype == np.float64 and not z._const.any()
    else:
        elements = list(z._learr.flat)
        assert len({id(e) for e in elements}) == len(elements) == z.size
        assert all(type(e) is LinExpr and terms(e) == (0.0, [], []) for e in elements)


def test_zeros_without_elements():
    z = MLinExpr.zeros(0)
    assert z._is_compact and z._const.shape == (0,) and z._matmulparts == []
    f = MLinExpr._zeros_full((0, 3))
    assert not f._is_compact and f.shape == (0, 3) and f._learr.dtype == object


def test_zeros_full_builds_through_the_class_called(keep_compact):
    class Sub(MLinExpr):
        pass

    assert type(Sub._zeros_full(2)) is Sub and type(Sub.zeros(2)) is Sub
    keep_compact(0)
    assert type(Sub.zeros(2)) is Sub and not Sub.zeros(2)._is_compact


@pytest.fixture
def x3(model):
    x = model.addMVar(3)
    model.update()
    return x


BAD_CONSTRUCTIONS = [
    ("wraponly with parts", lambda x: dict(wraponly=np.empty(1, object), matmulparts=[])),
    ("wraponly with b", lambda x: dict(wraponly=np.empty(1, object), b=np.zeros(1))),
    ("wraponly not an array", lambda x: dict(wraponly=[LinExpr()])),
    ("no b", lambda x: dict(matmulparts=[])),
    ("b not an array", lambda x: dict(matmulparts=[], b=[0.0])),
    ("empty b with parts", lambda x: dict(matmulparts=[(sp.csr_matrix((0, 3)), x)], b=np.zeros(0))),
    ("matrix not CSR", lambda x: dict(matmulparts=[(sp.coo_matrix(np.ones((1, 3))), x)], b=np.zeros(1))),
    ("integer matrix", lambda x: dict(matmulparts=[(sp.csr_matrix(np.ones((1, 3), int)), x)], b=np.zeros(1))),
    ("variables not an MVar", lambda x: dict(matmulparts=[(sp.csr_matrix(np.ones((1, 3))), x._vararr)], b=np.zeros(1))),
    ("variables of the wrong length", lambda x: dict(matmulparts=[(sp.csr_matrix(np.ones((1, 2))), x)], b=np.zeros(1))),
]


@pytest.mark.parametrize("label,kwargs", BAD_CONSTRUCTIONS, ids=[c[0] for c in BAD_CONSTRUCTIONS])
def test_constructor_asserts_the_invariants(x3, label, kwargs):
    with pytest.raises(AssertionError):
        MLinExpr(**kwargs(x3))


@pytest.mark.parametrize("parts,exc", [
    ("[1]", "TypeError"),                   # a part that is not a pair
    ("[(1, 2, 3)]", "ValueError"),          # three items
    ("[(np.ones(3), None)]", "ValueError"),  # a matrix whose shape is not a pair
])
def test_constructor_unpacks_parts_even_without_assertions(run_fresh, parts, exc):
    out = run_fresh(f"""
        import numpy as np
        from quovrapy._tensorkit import MLinExpr
        try:
            MLinExpr(matmulparts={parts}, b=np.zeros(1))
        except {exc} as e:
            print("refused:", e)
        """, "-O")
    assert out.startswith("refused:")


def test_broken_objects_raise_instead_of_reading_memory(run_fresh):
    # With assertions off nothing checks the stored state at construction; the native readers
    # still check every field they touch.
    out = run_fresh("""
        import numpy as np, scipy.sparse as sp
        from quovrapy._problem import Model
        from quovrapy._tensorkit import MLinExpr
        m = Model(); x = m.addMVar(2); m.update()
        bad_index = sp.csr_matrix((np.ones(1), np.array([7], np.int32), np.array([0, 1], np.int32)), shape=(1, 9))
        cases = {
            "short variables": MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((1, 5))), x)], b=np.zeros(1)),
            "index out of range": MLinExpr(matmulparts=[(bad_index, x)], b=np.zeros(1)),
            "rows do not match": MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((3, 2))), x)], b=np.zeros(1)),
            "numbers as elements": MLinExpr(np.arange(3.0)),
            "objects that are no expressions": MLinExpr(np.array([1, "a"], dtype=object)),
        }
        for name, e in cases.items():
            try:
                e._to_full() if e._matmulparts is not None else e[[0, 1]]
                print(name, "accepted")
            except (IndexError, ValueError, TypeError) as err:
                print(name, type(err).__name__)
        """, "-O")
    assert "accepted" not in out and out.count("\n") == 5, out


def test_to_full_without_parts_holds_the_constants():
    e = compact([[1.5, -2.0, 0.0]])
    f = e._to_full()
    assert e._is_compact and not f._is_compact and f.shape == (1, 3)
    assert [terms(le) for le in f._learr.flat] == [(1.5, [], []), (-2.0, [], []), (0.0, [], [])]


def test_to_full_keeps_every_stored_entry_in_row_order(model):
    x = model.addMVar(3)
    y = model.addMVar(2)
    model.update()
    A = sp.csr_matrix((np.array([2.0, 0.0, 3.0]), np.array([2, 0, 1]), np.array([0, 2, 3])), shape=(2, 3))
    B = np.array([[1.0, 0.0], [0.0, 4.0]])
    e = compact([1.0, -1.0], (A, x), (B, MVar(x._vararr[:2])), (B, y))
    oracle = Valuation(model)
    before = oracle.of(e)
    f = e._to_full()
    # Row 0 of A (as stored, explicit zero included), then the two dense parts.
    assert terms(f._learr[0]) == (1.0, [2.0, 0.0, 1.0, 1.0], [2, 0, 0, y[0].item()._colno])
    assert terms(f._learr[1]) == (-1.0, [3.0, 4.0, 4.0], [1, 1, y[1].item()._colno])
    assert len(e._matmulparts) == 1
    np.testing.assert_array_equal(oracle.of(f), before)
    np.testing.assert_array_equal(oracle.of(e), before)
    np.testing.assert_array_equal(before, [1.0, -1.0] + A @ x.X + B @ x.X[:2] + B @ y.X)


def test_to_full_is_always_an_mlinexpr(x3):
    class Sub(MLinExpr):
        pass

    s = Sub(matmulparts=[], b=np.zeros(3))
    assert type(s._to_full()) is MLinExpr


def test_extract_Axb(x3):
    b = np.zeros(2)
    e = MLinExpr(matmulparts=[], b=b)
    A, x, b_out = e._extract_Axb()
    assert A is None and x is None and b_out is b
    e = compact([0.0, 1.0], *[(np.full((2, 3), k), x3) for k in (1.0, 2.0, 3.0)])
    A, x, b_out = e._extract_Axb()
    assert A.shape == (2, 9) and x.shape == (9,) and b_out is e._const
    assert e._matmulparts == [(A, x)]


def test_concat_matmulparts_replaces_the_list(model, x3):
    e = compact([0.0], (np.ones((1, 3)), x3), (np.full((1, 3), 2.0), x3))
    old = e._matmulparts
    oracle = Valuation(model)
    before = oracle.of(e)
    assert e._concat_matmulparts() is None
    assert e._matmulparts is not old and len(old) == 2 and len(e._matmulparts) == 1
    np.testing.assert_array_equal(oracle.of(e), before)
    merged = e._matmulparts
    e._concat_matmulparts()
    assert e._matmulparts is merged


def test_convert_to_full_is_one_way(model, x3):
    e = compact([1.0, 2.0], (np.arange(6.0).reshape(2, 3), x3))
    oracle = Valuation(model)
    before = oracle.of(e)
    assert e._convert_to_full() is None
    assert e._matmulparts is None and e._const is None and not e._is_compact
    learr = e._learr
    e._convert_to_full()
    assert e._learr is learr
    np.testing.assert_array_equal(oracle.of(e), before)


@pytest.mark.parametrize("A", [np.arange(6).reshape(2, 3), sp.coo_matrix(np.arange(6).reshape(2, 3))],
                         ids=["dense", "integer sparse"])
def test_add_matmul_part_stores_float64_csr(model, x3, A):
    e = MLinExpr(matmulparts=[], b=np.zeros(2))
    parts = e._matmulparts
    assert e._add_matmul_part(A, x3) is None
    (M, x), = parts
    assert isinstance(M, sp.csr_matrix) and M.dtype == np.float64 and x is x3
    np.testing.assert_array_equal(Valuation(model).of(e), np.arange(6).reshape(2, 3) @ x3.X)


@pytest.mark.parametrize("A,xshape,b", [
    (np.ones(3), 3, np.zeros(1)),             # matrix not two-dimensional
    (np.ones((1, 3)), (1, 3), np.zeros(1)),   # variables not one-dimensional
    (np.ones((2, 3)), 3, np.zeros(1)),        # rows differ from the elements
    (np.ones((1, 2)), 3, np.zeros(1)),        # columns differ from the variables
    (np.ones((0, 3)), 3, np.zeros(0)),        # no elements
])
def test_add_matmul_part_asserts(model, A, xshape, b):
    x = model.addMVar(xshape)
    e = MLinExpr(matmulparts=[], b=b)
    with pytest.raises(AssertionError):
        e._add_matmul_part(A, x)
    assert e._matmulparts == []


def test_switch_is_read_at_each_decision(keep_compact):
    e = MLinExpr.zeros(3)
    keep_compact(0)
    assert e._is_compact and not MLinExpr.zeros(3)._is_compact
    keep_compact(1)
    assert MLinExpr.zeros(3)._is_compact


CREATION_ORDER = [
    "__init__", "_is_compact", "_allows_compact", "zeros", "_zeros_full", "_concat_matmulparts", "_extract_Axb",
    "_convert_to_full", "_to_full", "_from_compact_affine_expr", "_add_matmul_part", "_from_matmul_right",
    "_from_matmul_left", "_from_matmul_right_ndarray", "_from_matmul_right_spmatrix", "_from_matmul_left_ndarray",
    "_from_matmul_left_spmatrix", "_from_mvar", "_from_mvar_compact", "_from_mvar_full", "_from_var", "_from_linexpr",
    "_from_linexprs", "__repr__", "ndim", "shape", "size", "_leading_adim", "item", "__getitem__",
    "__setitem__", "_setitem_linexpr", "_setitem_mlinexpr", "_setitem_iaddable", "__add__", "_add_compact_mlinexpr",
    "_add_compact_mlinexpr_compact", "_add_full_mlinexpr", "_add_full_ndarray", "__radd__", "__iadd__",
    "_iadd_compact_mlinexpr_compact", "_iadd_compact_var", "_iadd_compact_linexpr", "_iadd_compact_mlinexpr",
    "_iadd_full_scalar", "_iadd_full_ndarray", "_iadd_full_mlinexpr", "__sub__", "__rsub__", "__isub__",
]


def test_members_in_creation_order_with_their_kinds():
    ns = MLinExpr.__dict__
    assert [n for n in ns if n in CREATION_ORDER] == CREATION_ORDER
    assert list(ns).index("_keep_compact") < list(ns).index("__init__") and MLinExpr._keep_compact == 1
    kinds = {n: type(ns[n]).__name__ for n in CREATION_ORDER}
    assert {n for n, k in kinds.items() if k == "property"} == {"_is_compact", "ndim", "shape", "size", "_leading_adim"}
    assert {n for n, k in kinds.items() if k == "staticmethod"} == {"_allows_compact"}
    assert all(k == "classmethod" for n, k in kinds.items() if n.startswith(("_from", "zeros", "_zeros")))
    documented = {n for n in CREATION_ORDER if getattr(MLinExpr, n).__doc__}
    assert documented == {"zeros", "ndim", "shape", "size", "item"}
    assert "Construct an all-zero MLinExpr object of given shape." in MLinExpr.zeros.__doc__
    assert MLinExpr.__init__.__defaults__ == (None, None, None)
    assert MLinExpr._from_mvar.__func__.__defaults__ == (False,)
    assert MLinExpr._from_compact_affine_expr.__func__.__defaults__ == (None, None, None, None)
    with pytest.raises(AttributeError):
        MLinExpr.zeros(3).shape = (3,)
