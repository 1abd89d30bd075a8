"""MLinExpr addition and subtraction (`+`, reflected `+`, `-`, reflected `-`, `-=`): values in
both storage forms held against NumPy's arithmetic on the variables' values (NumPy's
broadcasting decides the shapes and the refusals), the storage form and the compact layout of
sums, and the operands each path leaves alone."""
import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._nucleus import LinExpr, QuadExpr
from quovrapy._tensorkit import MLinExpr, MVar
from matrix_builders import BROKEN_KINDS, BROKEN_SPARSE


def pending_linexpr(ops):
    """2 v + 3 w, the second term queued in the fourth field (not yet flattened)."""
    le = LinExpr(2.0, ops.v)
    le.add(LinExpr(3.0, ops.w))
    assert le._fourth is not None
    return le


# Left operands: (builder, shape). The product builders give compact expressions while the
# compact form is on and full ones otherwise.
LEFT = {
    "A(3,4) @ x": lambda o: np.arange(12.0).reshape(3, 4) @ o.x4,
    "a(4) @ x, 0-d": lambda o: np.arange(4.0) @ o.x4,
    "x(1,) as expression": lambda o: MLinExpr._from_mvar(o.x1),
    "x(2,3), full": lambda o: MLinExpr._from_mvar(o.x23),
    "two parts (3,)": lambda o: two_parts(o),
    "x(2,1) as expression": lambda o: MLinExpr._from_mvar(o.x23[:, :1]),
    "empty (0,3)": lambda o: MLinExpr._from_mvar(o.x23[:0]),
}


def two_parts(o):
    e = MLinExpr._from_compact_affine_expr(A=np.ones((3, 4)), x_right=o.x4, b=np.arange(3.0))
    e._add_matmul_part(np.eye(3), o.x3)
    return e if MLinExpr._keep_compact == 1 else e._to_full()


# Right operands, by label.
RIGHT = {
    "MVar (3,)": lambda o: o.x3,
    "MVar (2,3)": lambda o: o.x23,
    "MVar ()": lambda o: o.x0,
    "ndarray (3,)": lambda o: np.array([1.5, -2.0, 4.0]),
    "int ndarray (2,3)": lambda o: np.arange(6).reshape(2, 3),
    "ndarray (4,)": lambda o: np.ones(4),
    "0-d ndarray": lambda o: np.array(2.5),
    "csr (2,3)": lambda o: sp.csr_matrix(np.arange(6.0).reshape(2, 3)),
    "coo (1,3)": lambda o: sp.coo_matrix(np.array([[0.0, 5.0, 0.0]])),
    "int": lambda o: 2,
    "numpy float": lambda o: np.float64(-0.5),
    "Var": lambda o: o.v,
    "LinExpr": lambda o: LinExpr(4.0, o.w) + 1.0,
    "compact A @ x (3,)": lambda o: np.ones((3, 3)) @ o.x3,
    "full (2,3)": lambda o: MLinExpr._from_mvar(o.x23, force_full=True),
    "full 0-d": lambda o: MLinExpr._from_var(o.w),
    "two parts (3,)": two_parts,
    "MVar (0,)": lambda o: o.x3[:0],
    "ndarray (0,3)": lambda o: np.ones((0, 3)),
    "compact (2,0)": lambda o: MLinExpr.zeros((2, 0)),
}


@pytest.mark.parametrize("right", RIGHT)
@pytest.mark.parametrize("left", LEFT)
def test_sum_matches_numpy_and_keeps_operands(ops, form, left, right):
    make = RIGHT[right]
    e, other = LEFT[left](ops), make(ops)
    before, operand = ops.value(e), ops.value(other)
    try:
        want = before + operand
    except ValueError:
        with pytest.raises(ValueError):
            e + other
        return
    got = e + other
    assert type(got) is MLinExpr and got is not e and got.shape == np.shape(want)
    np.testing.assert_array_equal(ops.value(got), want)
    np.testing.assert_array_equal(ops.value(e), before)
    if isinstance(other, MLinExpr):
        np.testing.assert_array_equal(ops.value(other), operand)
    if form == "full":
        assert not got._is_compact and not e._is_compact


REFLECTED = {
    "ndarray": lambda o: np.array([[1.0], [2.0]]),
    "csr": lambda o: sp.csr_matrix(np.ones((1, 3))),
    "int": lambda o: 3,
    "Var": lambda o: o.v,
    "LinExpr": lambda o: LinExpr(2.0, o.w),
}


@pytest.mark.parametrize("left", REFLECTED)
def test_reflected_sum_from_the_left_operand(ops, form, left):
    make = REFLECTED[left]
    other, e = make(ops), np.ones((3, 3)) @ ops.x3
    got = other + e
    assert type(got) is MLinExpr
    np.testing.assert_array_equal(ops.value(got), ops.value(other) + ops.value(e))


# ---------------------------------------------------------------- storage form and layout

def parts_of(e):
    return [(A.toarray(), [v._colno for v in x._vararr]) for A, x in e._matmulparts]


def test_matrix_product_plus_vector_stays_compact(ops):
    A = sp.csr_matrix(np.arange(12.0).reshape(3, 4))
    b = np.array([1, 2, 3])
    e = A @ ops.x4 + b
    assert e._is_compact and e.shape == (3,) and e._const.dtype == np.float64
    (M, x), = e._matmulparts
    assert M.shape == (3, 4) and isinstance(M, sp.csr_matrix) and x.shape == (4,)
    b[0] = 99
    np.testing.assert_array_equal(e._const, [1.0, 2.0, 3.0])


def test_compact_sum_with_itself_lists_the_variables_twice(ops):
    e = np.arange(12.0).reshape(3, 4) @ ops.x4
    (A, x), = (e + e)._matmulparts
    assert A.shape == (3, 8) and [v._colno for v in x._vararr] == 2 * [v._colno for v in ops.x4._vararr]


@pytest.mark.parametrize("one", [
    lambda o: np.array([1.0, 2.0, 3.0, 4.0]) @ o.x4,
    lambda o: np.array([[1.0, 2.0, 3.0, 4.0]]) @ o.x4,
])
def test_one_element_operand_row_repeats(ops, one):
    single, many = one(ops), np.arange(20.0).reshape(5, 4) @ ops.x4
    row = np.tile([1.0, 2.0, 3.0, 4.0], (5, 1))
    for got, columns in ((single + many, slice(0, 4)), (many + single, slice(4, 8))):
        (A, x), = got._matmulparts
        assert got._is_compact and got.shape == (5,) and A.shape == (5, 8)
        np.testing.assert_array_equal(A.toarray()[:, columns], row)


def test_shapes_beyond_the_compact_form_give_a_full_sum(ops):
    e = np.ones((3, 4)) @ ops.x4
    got = e + np.ones((3, 3))
    assert not got._is_compact and got.shape == (3, 3) and e._is_compact


@pytest.mark.parametrize("rows", [4, 1])
def test_compact_plus_full_is_full_and_keeps_the_compact_operand(ops, rows):
    e = np.ones((rows, 3)) @ ops.x3
    full = MLinExpr._from_mvar(ops.x4, force_full=True)
    want = ops.value(e) + ops.value(full)
    got = e + full
    assert not got._is_compact and e._is_compact and got.shape == (4,)
    np.testing.assert_array_equal(ops.value(got), want)


def test_zero_dimensional_full_sum_is_an_expression(ops):
    got = MLinExpr._from_var(ops.v) + MLinExpr._from_var(ops.w)
    assert type(got) is MLinExpr and got.shape == () and type(got._learr) is np.ndarray


def test_sum_merges_the_parts_of_a_compact_operand(ops):
    e = MLinExpr.zeros(3)
    for _ in range(3):
        e._add_matmul_part(np.eye(3), ops.x3)
    before = ops.value(e)
    got = e + np.ones((3, 3)) @ ops.x3
    assert len(e._matmulparts) == 1 and len(got._matmulparts) == 1
    np.testing.assert_array_equal(ops.value(e), before)


def test_sum_without_elements_has_no_part(ops):
    # Shapes (1,) and (0,) broadcast to (0,): no element, so no term and no part.
    got = np.ones((1, 3)) @ ops.x3 + MLinExpr.zeros(0)
    assert got._is_compact and got.shape == (0,) and got._matmulparts == []


def test_switch_off_turns_the_left_operand_full(ops, keep_compact):
    e = np.ones((3, 4)) @ ops.x4
    keep_compact(0)
    got = e + 1
    assert not e._is_compact and not got._is_compact


@pytest.mark.parametrize("other", ["text", [1.0, 2.0], object(), None])
def test_other_operands_are_declined(ops, form, other):
    e = np.ones((3, 4)) @ ops.x4
    assert e.__add__(other) is NotImplemented
    with pytest.raises(TypeError):
        e + other
    assert e._is_compact is (form == "compact")


def test_quadratic_scalar_operand_goes_to_the_quadratic_class(ops, form, monkeypatch):
    import quovrapy._tensorkit as tk
    seen = []

    class Sum:
        def __iadd__(self, other):
            seen.append(other)
            return "quadratic sum"

    monkeypatch.setattr(tk.MQuadExpr, "_from_mlinexpr", classmethod(lambda cls, e: seen.append(e) or Sum()),
                        raising=False)
    e, q = np.ones((3, 4)) @ ops.x4, QuadExpr()
    before = ops.value(e)
    assert e + q == "quadratic sum" and seen == [e, q]
    np.testing.assert_array_equal(ops.value(e), before)


# label: (operation on a linear expression e and a nonlinear scalar n, NumPy on their values)
NONLINEAR = {
    "e + n": (lambda e, n: e + n, lambda E, N: E + N),
    "n + e": (lambda e, n: n + e, lambda E, N: N + E),
    "e - n": (lambda e, n: e - n, lambda E, N: E - N),
    "n - e": (lambda e, n: n - e, lambda E, N: N - E),
}


@pytest.mark.parametrize("label", NONLINEAR)
def test_nonlinear_operands_give_a_nonlinear_expression(model, form, label):
    from nl_oracle import values, var_values
    from quovrapy._nucleus import NLExpr
    from quovrapy._tensorkit import MNLExpr
    op, numpy_op = NONLINEAR[label]
    x, z = model.addMVar(3), model.addMVar(())
    value_of, (X, Z) = var_values(x, z)
    e, n = np.arange(6.0).reshape(2, 3) @ x, NLExpr._from_var(z.item())
    got = op(e, n)
    assert type(got) is MNLExpr and got.shape == (2,)
    np.testing.assert_allclose(values(got, value_of), numpy_op(np.arange(6.0).reshape(2, 3) @ X, Z), rtol=1e-12)
    assert e._is_compact is (form == "compact")


def test_nonlinear_matrix_operand_is_left_to_its_reflected_operators(model):
    from quovrapy._tensorkit import MNLExpr
    x = model.addMVar(3)
    e, m = np.ones((3, 3)) @ x, MNLExpr._from_mvar(x)
    assert e.__add__(m) is NotImplemented and e.__sub__(m) is NotImplemented
    assert type(e + m) is MNLExpr and type(e - m) is MNLExpr


# ---------------------------------------------------------------- arrays of objects

@pytest.mark.parametrize("element", [lambda o: o.v, lambda o: LinExpr(2.0, o.w)])
def test_full_sum_with_arrays_of_linear_objects(ops, element):
    e = MLinExpr._from_mvar(ops.x23)
    arr = np.full((2, 3), None, dtype=object)
    arr[...] = [[element(ops)] * 3] * 2
    got = e + arr
    np.testing.assert_array_equal(ops.value(got), ops.value(e) + ops.value(element(ops)))


@pytest.mark.parametrize("element", [QuadExpr, lambda: QuadExpr() + 1.0])
def test_full_sum_refuses_array_elements_that_are_not_linear(ops, element):
    e = MLinExpr._from_mvar(ops.x23)
    arr = np.empty(3, dtype=object)
    for i in range(3):
        arr[i] = element()
    with pytest.raises(TypeError, match="QuadExpr"):
        e + arr


# ---------------------------------------------------------------- subtraction

SUBTRAHENDS = {
    "ndarray": lambda o: np.array([1.0, -2.0, 0.5]),
    "0-d ndarray": lambda o: np.array(2.5),
    "ndarray (0,1)": lambda o: np.ones((0, 1)),
    "csr (1,3)": lambda o: sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])),
    "float": lambda o: 2.0,
    "Var": lambda o: o.v,
    "LinExpr": lambda o: pending_linexpr(o),
    "MVar": lambda o: o.x3,
    "MLinExpr": lambda o: np.ones((3, 3)) @ o.x3 + 1.0,
    "MLinExpr 0-d": lambda o: np.arange(3.0) @ o.x3,
    "MVar (0,)": lambda o: o.x3[:0],
}


@pytest.mark.parametrize("other", SUBTRAHENDS)
@pytest.mark.parametrize("left", LEFT)
def test_differences_match_numpy(ops, form, left, other):
    make = SUBTRAHENDS[other]
    e = LEFT[left](ops)
    before = ops.value(e)
    try:
        want = before - ops.value(make(ops))
    except ValueError:
        for operation in (lambda: e - make(ops), lambda: e.__isub__(make(ops))):
            with pytest.raises(ValueError):
                operation()
        np.testing.assert_array_equal(ops.value(e), before)
        return
    got = e - make(ops)
    assert type(got) is MLinExpr and got.shape == want.shape
    np.testing.assert_array_equal(ops.value(got), want)
    np.testing.assert_array_equal(ops.value(e), before)
    target = e
    if want.shape != before.shape:  # the target of -= never widens
        with pytest.raises(ValueError):
            target -= make(ops)
        return
    target -= make(ops)
    assert target is e
    np.testing.assert_array_equal(ops.value(e), want)


@pytest.mark.parametrize("left", LEFT)
def test_reflected_differences(ops, form, left):
    e = LEFT[left](ops)
    before = ops.value(e)
    for other in (np.array([[1.0], [2.0]]), 5, np.float64(-0.5), np.ones((0, 1))):
        try:
            want = other - before
        except ValueError:
            with pytest.raises(ValueError):
                other - e
            continue
        got = other - e
        assert type(got) is MLinExpr and got.shape == want.shape
        np.testing.assert_array_equal(ops.value(got), want)
    got = e - e
    assert got.shape == before.shape
    np.testing.assert_array_equal(ops.value(got), np.zeros(before.shape))


def test_difference_refusals(ops):
    e = np.ones((3, 4)) @ ops.x4
    assert e.__sub__("s") is NotImplemented
    with pytest.raises(TypeError, match="-"):
        e - "s"
    before = ops.value(e)
    with pytest.raises(TypeError, match="multiply"):  # -1.0 * "s" fails before e is touched
        e -= "s"
    np.testing.assert_array_equal(ops.value(e), before)
    with pytest.raises(TypeError, match=r"\+"):
        "s" - e


def test_in_place_difference_reaches_views(ops):
    e = MLinExpr._from_mvar(ops.x23)
    view = e[0]
    e -= 1.0
    np.testing.assert_array_equal(ops.value(view), ops.x23.X[0] - 1.0)


def add_in_place(e, A):
    e += A


# A sparse operand is densified by SciPy, which writes wherever its indices point: a broken one
# is refused first, and an in-place target is left as it was.
@pytest.mark.parametrize("op", [lambda e, A: e + A, lambda e, A: A + e, lambda e, A: e - A, lambda e, A: A - e,
                                add_in_place], ids=["e + A", "A + e", "e - A", "A - e", "e += A"])
@pytest.mark.parametrize("broken", BROKEN_KINDS)
def test_broken_sparse_operands_are_refused(model, form, broken, op):
    make, exc, text = BROKEN_SPARSE[broken]
    x = model.addMVar(3)
    model.update()
    e = MLinExpr._from_mvar(x)
    before = repr(e)
    with pytest.raises(exc, match=text):
        op(e, make())
    assert repr(e) == before
