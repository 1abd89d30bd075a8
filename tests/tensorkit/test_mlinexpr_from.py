"""MLinExpr from a matrix variable, a single variable or linear expression and a collection of
expressions: the form chosen, the parts and elements built, and the values.

MLinExpr from matrix products and the compact affine constructor: values in both storage
forms held against NumPy's product on the variables' values, the term layout of the
full-form kernels, and the refusals."""
import numpy as np
import pytest
import scipy.sparse as sp

from matrix_builders import BROKEN_SPARSE
from oracle import Valuation
from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr, MVar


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


RNG = np.random.default_rng(7)

# (label, matrix shape, variable shape, variable on the right of the matrix)
PRODUCTS = [
    ("A(2,3) @ x(3)", (2, 3), (3,), True),
    ("a(3) @ x(3)", (3,), (3,), True),
    ("A(2,3) @ x(3,1)", (2, 3), (3, 1), True),
    ("A(1,1) @ x(1,4)", (1, 1), (1, 4), True),
    ("A(2,3) @ x(3,2)", (2, 3), (3, 2), True),
    ("a(3) @ x(3,2)", (3,), (3, 2), True),
    ("x(3) @ A(3,2)", (3, 2), (3,), False),
    ("x(4,1) @ A(1,1)", (1, 1), (4, 1), False),
    ("x(4,1) @ a(1)", (1,), (4, 1), False),
    ("x(1,3) @ A(3,2)", (3, 2), (1, 3), False),
    ("x(2,3) @ A(3,2)", (3, 2), (2, 3), False),
    ("x(2,3) @ a(3)", (3,), (2, 3), False),
    ("x(3) @ a(3)", (3,), (3,), False),
]

MATRIX_KINDS = {
    "float": lambda a: a.astype(float),
    "int": lambda a: a.astype(np.int64),
    "csr": lambda a: sp.csr_matrix(a) if a.ndim == 2 else sp.coo_array(a),
    "csc": lambda a: sp.csc_matrix(a) if a.ndim == 2 else sp.coo_array(a),
    "coo": lambda a: sp.coo_matrix(a) if a.ndim == 2 else sp.coo_array(a),
}


def product(A, x, x_on_right):
    return MLinExpr._from_matmul_right(A, x) if x_on_right else MLinExpr._from_matmul_left(x, A)


@pytest.mark.parametrize("kind", MATRIX_KINDS)
@pytest.mark.parametrize("label,ashape,xshape,x_on_right", PRODUCTS, ids=[p[0] for p in PRODUCTS])
def test_products_match_numpy_in_both_forms(model, form, kind, label, ashape, xshape, x_on_right):
    A = MATRIX_KINDS[kind](RNG.integers(-3, 4, ashape))
    # The oracle multiplies the matrix as SciPy made it: before one-dimensional sparse arrays
    # (SciPy 1.14), coo_array of a vector is a one-row matrix.
    dense = A.toarray() if sp.issparse(A) else A
    x = model.addMVar(xshape)
    oracle = Valuation(model)
    try:
        want = dense @ x.X if x_on_right else x.X @ dense
    except ValueError:
        with pytest.raises(ValueError):
            product(A, x, x_on_right)
        return
    e = product(A, x, x_on_right)
    assert e.shape == np.shape(want)
    compact = form == "compact" and MLinExpr._allows_compact(e.shape) and MLinExpr._allows_compact(xshape)
    assert e._is_compact is compact
    np.testing.assert_array_equal(oracle.of(e), want)
    if compact:
        (M, v), = e._matmulparts
        assert M.format == "csr" and M.dtype == np.float64 and v.shape == (M.shape[1],)
        assert not e._const.any() and e._const.dtype == np.float64


def term_lists(e):
    return [(list(le._coeffs), [v._colno for v in le._vars]) for le in e._learr.flat]


def test_dense_full_kernels_keep_every_coefficient(model, keep_compact):
    keep_compact(0)
    x = model.addMVar(3)
    model.update()
    A = np.array([[0.0, 2.0, 0.0], [1.0, 0.0, 3.0]])
    assert term_lists(MLinExpr._from_matmul_right(A, x)) == [([0.0, 2.0, 0.0], [0, 1, 2]), ([1.0, 0.0, 3.0], [0, 1, 2])]
    assert term_lists(MLinExpr._from_matmul_left(x, A.T)) == term_lists(MLinExpr._from_matmul_right(A, x))


def test_sparse_full_kernels_keep_stored_entries_in_order(model, keep_compact):
    keep_compact(0)
    x = model.addMVar(3)
    model.update()
    # Row 0 stores columns 2 and 0 in that order, column 1 as an explicit zero.
    A = sp.csr_matrix((np.array([5.0, 0.0, 7.0]), np.array([2, 1, 0]), np.array([0, 3, 3])), shape=(2, 3))
    assert term_lists(MLinExpr._from_matmul_right(A, x)) == [([5.0, 0.0, 7.0], [2, 1, 0]), ([], [])]
    C = sp.csc_matrix((np.array([5.0, 0.0, 7.0]), np.array([2, 1, 0]), np.array([0, 3, 3])), shape=(3, 2))
    assert term_lists(MLinExpr._from_matmul_left(x, C)) == [([7.0, 0.0, 5.0], [0, 1, 2]), ([], [])]
    assert list(C.indices) == [2, 1, 0] and not C.has_sorted_indices


def test_full_form_elements_own_their_lists(model, keep_compact):
    keep_compact(0)
    x = model.addMVar((3, 2))
    model.update()
    e = MLinExpr._from_matmul_right(sp.csr_matrix(np.ones((1, 3))), x)
    a, b = e._learr.flat
    assert a._coeffs is not b._coeffs and a._vars is not b._vars
    a._coeffs.append(9.0)
    assert len(b._coeffs) == 3


@pytest.mark.parametrize("A,xshape,x_on_right,shape", [
    (np.ones((0, 3)), (3,), True, (0,)),
    (np.ones((1, 0)), (0, 4), True, (1, 4)),
    (np.ones((0, 1)), (4, 0), False, (4, 1)),
    (sp.csr_matrix((2, 0)), (0, 3), True, (2, 3)),
])
def test_empty_products_are_zeros(model, form, A, xshape, x_on_right, shape):
    e = product(A, model.addMVar(xshape), x_on_right)
    assert e.shape == shape and e._is_compact is (form == "compact" and MLinExpr._allows_compact(shape))
    if e.size:
        assert not e._is_compact or not e._matmulparts


class NoShape:
    @property
    def shape(self):
        raise RuntimeError("no shape here")


@pytest.mark.parametrize("side", ["right", "left"])
def test_operands_that_are_refused(model, keep_compact, side):
    x = model.addMVar(2)
    build = (lambda A, x: MLinExpr._from_matmul_right(A, x)) if side == "right" else \
        (lambda A, x: MLinExpr._from_matmul_left(x, A))
    with pytest.raises(ValueError, match=r"^Cannot construct MLinExpr from \[1, 2\]$"):
        build(np.ones((2, 2)), [1, 2])
    with pytest.raises(ValueError, match=r"^Cannot construct MLinExpr from \[1, 2\]$"):
        build([1, 2], x)
    with pytest.raises(ValueError, match="^Cannot construct MLinExpr from ") as info:
        build(NoShape(), x)
    assert isinstance(info.value.__context__, RuntimeError)
    with pytest.raises(ValueError, match="matmul"):
        build(np.ones((3, 3)), x)
    keep_compact(0)

    class Shaped:
        shape = (2, 2)

    with pytest.raises(ValueError, match="^Cannot construct MLinExpr from <"):
        build(Shaped(), x)


@pytest.mark.parametrize("A,xshape,x_on_right", [
    (np.ones((2, 3, 4)), (4,), True),
    (np.ones((2, 3)), (2, 3, 4), True),
    (np.ones((4, 2)), (2, 3, 4), False),
])
def test_full_path_refuses_stacked_operands(model, A, xshape, x_on_right):
    with pytest.raises(ValueError, match="one or two dimensions"):
        product(A, model.addMVar(xshape), x_on_right)


def test_sparse_kernels_check_their_index_arrays(model):
    x = model.addMVar(3)
    wide = sp.csr_matrix((np.ones(1), np.array([2**31 + 1]), np.array([0, 1])), shape=(1, 2**31 + 2))
    with pytest.raises(OverflowError):
        MLinExpr._from_matmul_right_spmatrix(wide, x)
    broken = sp.csr_matrix((np.ones(1), np.array([7], np.int32), np.array([0, 1], np.int32)), shape=(1, 3))
    with pytest.raises(IndexError, match="index 7 is out of bounds"):
        MLinExpr._from_matmul_right_spmatrix(broken, x)
    wide64 = sp.csr_matrix((np.array([2.0]), np.array([1], np.int64), np.array([0, 1], np.int64)), shape=(1, 3))
    model.update()
    assert term_lists(MLinExpr._from_matmul_right_spmatrix(wide64, x)) == [([2.0], [1])]


def add_part(A, x):
    e = MLinExpr.zeros(3)
    try:
        e._add_matmul_part(A, x)
    finally:
        assert e._matmulparts == []  # nothing stored


# Every road by which a caller's sparse matrix becomes a part or meets a kernel.
ENTRIES = {
    "A @ x": lambda A, x: A @ x,
    "x @ A": lambda A, x: x @ A,
    "A @ x + 1.0": lambda A, x: A @ x + 1.0,
    "full right": lambda A, x: MLinExpr._from_matmul_right_spmatrix(A, x),
    "full left": lambda A, x: MLinExpr._from_matmul_left_spmatrix(x, A),
    "affine right": lambda A, x: MLinExpr._from_compact_affine_expr(A=A, x_right=x),
    "affine left": lambda A, x: MLinExpr._from_compact_affine_expr(x_left=x, A=A),
    "add part": add_part,
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("broken", BROKEN_SPARSE)
def test_broken_sparse_structures_are_refused(model, broken, entry):
    make, exc, text = BROKEN_SPARSE[broken]
    x = model.addMVar(3)
    A = make()
    with pytest.raises(exc, match=text):
        ENTRIES[entry](A, x)


def one_dimensional(kind):
    try:
        a = kind(np.array([1.0, 0.0, 2.0]))
    except (TypeError, ValueError):
        return None
    return a if a.ndim == 1 else None


@pytest.mark.parametrize("kind", [sp.csr_array, sp.coo_array], ids=["csr", "coo"])
@pytest.mark.parametrize("entry", ["A @ x", "x @ A", "full right", "full left"])
def test_broken_one_dimensional_sparse_arrays_are_refused(model, kind, entry):
    A = one_dimensional(kind)
    if A is None:
        pytest.skip("this SciPy has no one-dimensional %s arrays" % kind.__name__)
    (A.indices if kind is sp.csr_array else A.coords[0])[0] = 5
    with pytest.raises(IndexError, match="index 5 is out of bounds for axis 0 with size 3"):
        ENTRIES[entry](A, model.addMVar(3))


@pytest.mark.parametrize("label,A", [
    ("empty csr", sp.csr_matrix((3, 3))),
    ("csr of int64 arrays", sp.csr_matrix((np.ones(2), np.array([2, 0], np.int64), np.array([0, 1, 1, 2], np.int64)),
                                          shape=(3, 3))),
    ("csr of int16 arrays", sp.csr_matrix((np.ones(2), np.array([2, 0], np.int16), np.array([0, 1, 1, 2], np.int16)),
                                          shape=(3, 3))),
    ("csr with spare room", sp.csr_matrix((np.ones(4), np.array([2, 0, 9, 9]), np.array([0, 1, 1, 2])),
                                          shape=(3, 3))),
    ("coo with duplicates", sp.coo_matrix((np.ones(3), (np.array([0, 0, 2]), np.array([1, 1, 2]))), shape=(3, 3))),
    ("bsr", sp.bsr_matrix(np.arange(9.0).reshape(3, 3), blocksize=(1, 3))),
])
@pytest.mark.parametrize("entry", ["A @ x", "x @ A", "full right", "full left"])
def test_sound_sparse_edges_are_accepted(model, label, A, entry):
    x = model.addMVar(3)
    oracle = Valuation(model)
    dense = A.toarray()
    want = dense @ x.X if entry in ("A @ x", "full right") else x.X @ dense
    np.testing.assert_array_equal(oracle.of(ENTRIES[entry](A, x)), want)


def test_general_element_types_go_to_the_core_constructor(model, keep_compact):
    keep_compact(0)
    x = model.addMVar(2)
    model.update()
    e = MLinExpr._from_matmul_right(np.array([[1, 2]], dtype=object), x)
    assert term_lists(e) == [([1.0, 2.0], [0, 1])]
    with pytest.raises(TypeError):
        MLinExpr._from_matmul_right(np.array([[1j, 2]]), x)


# ---------------------------------------------------------------- compact affine constructor

def test_affine_constant_forms():
    e = MLinExpr._from_compact_affine_expr()
    assert e._is_compact and e.shape == () and e._const == 0.0 and e._matmulparts == []
    e = MLinExpr._from_compact_affine_expr(b=5)
    assert e.shape == () and e._const.dtype == np.float64 and e._const == 5.0
    b = np.arange(24).reshape(2, 3, 4)
    e = MLinExpr._from_compact_affine_expr(b=b)
    assert e.shape == (2, 3, 4) and e._const.dtype == np.float64 and e._matmulparts == []
    b[0, 0, 0] = 99
    assert e._const[0, 0, 0] == 0.0


# (label, A, x shape, x on the right, b, result shape, part shape, diagonal value or None)
AFFINE = [
    ("A(3,4) @ x(4)", np.arange(12.0).reshape(3, 4), (4,), True, None, (3,), (3, 4), None),
    ("A(3,4) @ x(4,1)", np.arange(12.0).reshape(3, 4), (4, 1), True, None, (3, 1), (3, 4), None),
    ("a(4) @ x(4)", np.arange(4.0), (4,), True, None, (), (1, 4), None),
    ("x(4) @ A(4,2)", np.arange(8.0).reshape(4, 2), (4,), False, None, (2,), (2, 4), None),
    ("[[3]] @ x(1,5)", np.array([[3.0]]), (1, 5), True, None, (1, 5), (5, 5), 3.0),
    ("x(5,1) @ a(1)", np.array([3.0]), (5, 1), False, None, (5,), (5, 5), 3.0),
    ("A(4,3) @ x(3) + 1.5", np.arange(12.0).reshape(4, 3), (3,), True, 1.5, (4,), (4, 3), None),
    ("sparse A(2,3) @ x(3) + b(1,2)", sp.coo_matrix(np.arange(6.0).reshape(2, 3)), (3,), True,
     np.array([[1.0, -1.0]]), (1, 2), (2, 3), None),
]


@pytest.mark.parametrize("label,A,xshape,x_on_right,b,shape,part_shape,diagonal", AFFINE, ids=[c[0] for c in AFFINE])
def test_affine_products(model, label, A, xshape, x_on_right, b, shape, part_shape, diagonal):
    x = model.addMVar(xshape)
    oracle = Valuation(model)
    kw = dict(A=A, x_right=x) if x_on_right else dict(x_left=x, A=A)
    e = MLinExpr._from_compact_affine_expr(b=b, **kw)
    dense = A.toarray() if sp.issparse(A) else A
    want = (dense @ x.X if x_on_right else x.X @ dense) + (0.0 if b is None else b)
    assert e._is_compact and e.shape == shape
    np.testing.assert_array_equal(oracle.of(e), np.broadcast_to(want, shape))
    (M, v), = e._matmulparts
    assert isinstance(M, sp.csr_matrix) and M.shape == part_shape and M.has_sorted_indices
    assert v.shape == (x.size,) and all(a is c for a, c in zip(v._vararr, x._vararr.reshape(-1)))
    if diagonal is not None:
        np.testing.assert_array_equal(M.toarray(), diagonal * np.eye(part_shape[0]))
    if not sp.issparse(A):
        A += 1.0
        np.testing.assert_array_equal(oracle.of(e), np.broadcast_to(want, shape))


SIGNED = np.array([[0.0, -0.0, 2.5, np.nan], [np.inf, 0.0, 0.0, -1.0], [0.0, 0.0, 0.0, 0.0]])


# The part of a dense matrix is the matrix SciPy's own conversion gives, whatever its layout
# and values (zeros of either sign dropped, NaN and infinities kept), and an empty row.
@pytest.mark.parametrize("label,A", [
    ("C order", SIGNED),
    ("F order", np.asfortranarray(SIGNED)),
    ("reversed strides", SIGNED[::-1, ::-1]),
    ("every other column", np.repeat(SIGNED, 2, axis=1)[:, ::2]),
    ("one row", SIGNED[0]),
    ("all zero", np.zeros((2, 4))),
    ("float32", SIGNED.astype(np.float32)),
    ("int", np.arange(-4, 8).reshape(3, 4)),
    ("matrix", np.asmatrix(SIGNED)),
])
@pytest.mark.parametrize("x_on_right", [True, False])
def test_dense_parts_equal_scipys_conversion(model, label, A, x_on_right):
    # A @ x stores A's rows; x @ A.T stores the rows of (A.T).T, a view in A's own layout.
    x = model.addMVar(4)
    kw = dict(A=A, x_right=x) if x_on_right else dict(x_left=x, A=A.T)
    ((M, _),) = MLinExpr._from_compact_affine_expr(**kw)._matmulparts
    want = sp.csr_matrix(np.reshape(A, (1, -1)) if A.ndim == 1 else A, dtype=np.float64, copy=True)
    assert type(M) is sp.csr_matrix and M.shape == want.shape and M.has_sorted_indices
    for got, ref in ((M.data, want.data), (M.indices, want.indices), (M.indptr, want.indptr)):
        assert got.dtype == ref.dtype
        np.testing.assert_array_equal(got, ref)
    assert not any(np.shares_memory(a, A) for a in (M.data, M.indices, M.indptr))


@pytest.mark.parametrize("make,exc,text", [
    (lambda x: dict(A=np.ones((2, 2)), b=1.0), ValueError, "^Matmul expression has no variables$"),
    (lambda x: dict(x_left=x, A=np.ones((2, 2)), x_right=x), ValueError, "^Matmul expression has too many variables$"),
    (lambda x: dict(x_left=x, x_right=x), ValueError, "^Matmul expression has too many variables$"),
    (lambda x: dict(x_right=x), AttributeError, "shape"),
    (lambda x: dict(A=np.ones((3, 2)), x_right=x, b=np.ones((2, 1))), ValueError,
     r"^Compact state cannot have shape \(2, 3\)$"),
    (lambda x: dict(A=np.ones((2, 2)), x_right=x, b=np.ones((3, 3))), ValueError, None),
    # A constant with more elements than the product would break the compact form.
    (lambda x: dict(A=np.ones(2), x_right=x, b=np.ones(4)), ValueError,
     r"^Compact state cannot have shape \(4,\) for a product of shape \(\)$"),
])
def test_affine_refusals(model, make, exc, text):
    with pytest.raises(exc, match=text):
        MLinExpr._from_compact_affine_expr(**make(model.addMVar(2)))


def test_affine_tests_the_variable_after_the_product(model):
    x = model.addMVar((2, 3))
    with pytest.raises(ValueError, match=r"^Right variable's shape \(2, 3\) is not compact$"):
        MLinExpr._from_compact_affine_expr(A=np.ones((1, 2)), x_right=x)
    with pytest.raises(ValueError, match=r"^Left variable's shape \(2, 3\) is not compact$"):
        MLinExpr._from_compact_affine_expr(x_left=x, A=np.ones((3, 1)))
    with pytest.raises(ValueError, match="matmul"):
        MLinExpr._from_compact_affine_expr(A=np.ones((1, 5)), x_right=x)


def test_affine_builds_through_the_class_called(model):
    class Sub(MLinExpr):
        pass

    assert type(Sub._from_compact_affine_expr(A=np.ones((2, 2)), x_right=model.addMVar(2))) is Sub


UNSORTED = sp.csr_matrix((np.array([1.0, 0.0, 2.0, 3.0, 4.0]), np.array([2, 0, 2, 1, 0]), np.array([0, 3, 3, 5])),
                         shape=(3, 3))


class CscSubclass(sp.csc_matrix):
    pass


# The part of x @ A holds A.T as SciPy converts it, with its rows' columns sorted (duplicates
# and explicit zeros kept) and the flag saying so, whichever kind of matrix A is.
@pytest.mark.parametrize("label,A", [
    ("csr, duplicates, zeros, unsorted", UNSORTED),
    ("csr array", sp.csr_array(UNSORTED)),
    ("csc", sp.csc_matrix(UNSORTED)),
    ("csc of unsorted rows", sp.csc_matrix((UNSORTED.data, UNSORTED.indices, UNSORTED.indptr), shape=(3, 3))),
    ("csc subclass", CscSubclass(UNSORTED.T)),
    ("coo", UNSORTED.tocoo()),
    ("dense", UNSORTED.toarray()),
])
def test_left_parts_equal_scipys_sorted_transpose(model, label, A):
    x = model.addMVar(3)
    ((M, _),) = (x @ A)._matmulparts
    want = sp.csr_matrix(A.T, dtype=np.float64, copy=True)
    want.sort_indices()
    assert type(M) is sp.csr_matrix and M.shape == want.shape and M.has_sorted_indices
    assert sp.csr_matrix((M.data, M.indices, M.indptr), shape=M.shape).has_sorted_indices  # a fresh scan agrees
    for got, ref in ((M.data, want.data), (M.indices, want.indices), (M.indptr, want.indptr)):
        assert got.dtype == ref.dtype
        np.testing.assert_array_equal(got, ref)


def strided(a):
    wide = np.zeros(2 * len(a), a.dtype)
    wide[::2] = a
    return wide[::2]


# The part of A @ x is A's float64 CSR copy as SciPy makes it, whichever road made it (native
# for plain CSR arrays, SciPy's for anything else), and shares no memory with A.
@pytest.mark.parametrize("label,A", [
    ("csr, duplicates, zeros, unsorted", UNSORTED),
    ("csr of int64 arrays", sp.csr_matrix((UNSORTED.data, UNSORTED.indices.astype(np.int64),
                                           UNSORTED.indptr.astype(np.int64)), shape=(3, 3))),
    ("csr array", sp.csr_array(UNSORTED)),
    ("csr with spare room", sp.csr_matrix((np.ones(4), np.array([2, 0, 9, 9]), np.array([0, 1, 1, 2])), shape=(3, 3))),
    ("empty csr", sp.csr_matrix((3, 3))),
    ("csr of strided indices", sp.csr_matrix((UNSORTED.data, strided(UNSORTED.indices), UNSORTED.indptr),
                                             shape=(3, 3))),
    ("csr of float32 values", UNSORTED.astype(np.float32)),
    ("csc", sp.csc_matrix(UNSORTED)),
])
def test_right_parts_equal_scipys_copy(model, label, A):
    x = model.addMVar(3)
    ((M, _),) = (A @ x)._matmulparts
    want = sp.csr_matrix(A, dtype=np.float64, copy=True)
    assert type(M) is sp.csr_matrix and M.shape == want.shape
    for got, ref, own in ((M.data, want.data, A.data), (M.indices, want.indices, A.indices),
                          (M.indptr, want.indptr, A.indptr)):
        assert got.dtype == ref.dtype and not np.shares_memory(got, own)
        np.testing.assert_array_equal(got, ref)
