"""MNLExpr: class members, construction, representation, conversion of every kind into
expression trees, the conversion class methods, indexing (sharing for views, copies for
advanced indices), item assignment, item(), comparisons and the nonlinear-constraint hook."""
import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._errkit import QuovraError
from quovrapy._nucleus import GenExpr, LinExpr, NLExpr, QuadExpr, TempConstr, _ExprTree as T
from quovrapy._qvr import QVR
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr, MVar
from matrix_builders import compact_mlinexpr, compact_mquadexpr, object_array, record_calls, record_to_full
from nl_oracle import structures, trees, values, var_values

MEMBERS = ["__init__", "__repr__", "_coerce_to_exprtree_array", "_from_ndarray", "_from_mvar", "_from_mlinexpr",
           "_from_mquadexpr", "_addAsConstr", "shape", "size", "ndim", "__getitem__", "__setitem__", "item",
           "_dispatch_unary_op", "_idispatch_unary_op", "_dispatch_binary_op", "_rdispatch_binary_op",
           "_idispatch_binary_op", "__eq__", "__ne__", "__le__", "__ge__", "__neg__", "__add__", "__radd__",
           "__iadd__", "__sub__", "__rsub__", "__isub__", "__mul__", "__rmul__", "__imul__", "__pow__", "__rpow__",
           "__ipow__", "__truediv__", "__rtruediv__", "__itruediv__", "_sum_terms", "_multiply_term_sparse_right",
           "_multiply_term_sparse_left", "__matmul__", "__rmatmul__", "sum"]
KINDS = {staticmethod: ["_coerce_to_exprtree_array", "_sum_terms", "_multiply_term_sparse_right",
                        "_multiply_term_sparse_left"],
         classmethod: ["_from_ndarray", "_from_mvar", "_from_mlinexpr", "_from_mquadexpr"],
         property: ["shape", "size", "ndim"]}


@pytest.fixture
def x(model):
    x = model.addMVar(4, name="x")
    model.update()
    return x


@pytest.fixture
def m(x):
    return MNLExpr._from_mvar(x)


def test_members_in_creation_order_with_their_kinds():
    d = MNLExpr.__dict__
    assert [n for n in d if n in MEMBERS] == MEMBERS
    assert [n for n in d if callable(d[n]) or isinstance(d[n], (staticmethod, classmethod, property))] == MEMBERS
    for kind, names in KINDS.items():
        assert all(type(d[n]) is kind for n in names)
    assert MNLExpr.sum.__defaults__ == (None,) and "Sum the elements of the MNLExpr." in MNLExpr.sum.__doc__
    assert MNLExpr.__doc__.strip().startswith("Matrix nonlinear expression handle, acting as an array of NLExpr objects.")
    assert MNLExpr.__hash__ is None and "__hash__" not in GenExpr.__dict__


def test_constructor_keeps_the_array_and_instances_are_unhashable():
    arr = object_array([NLExpr._from_constant(1)])
    e = MNLExpr(arr)
    assert e._nlearr is arr and isinstance(e, GenExpr) and vars(e) == {"_nlearr": arr}
    with pytest.raises(TypeError):
        hash(e)


@pytest.mark.parametrize("shape", [(), (0,), (4,), (2, 0, 3), (2, 3)])
def test_shape_properties_follow_the_array(shape):
    e = MNLExpr(np.empty(shape, dtype=object))
    assert (e.shape, e.size, e.ndim) == (shape, int(np.prod(shape)), len(shape))


def test_representation(m):
    text = repr(m[:2])
    assert text == "<MNLExpr (2,)>\narray([ x[0],  x[1]])"
    assert repr(MNLExpr(np.empty((0,), dtype=object))) == "<MNLExpr (0,)>\narray([])"
    assert np.get_printoptions()["formatter"] is None


def test_representation_restores_print_options_on_failure():
    class Unprintable(NLExpr):
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        repr(MNLExpr(object_array([Unprintable()])))
    assert np.get_printoptions()["formatter"] is None


class Unwritable(NLExpr):
    def __str__(self):
        raise RuntimeError("no text")

    __repr__ = __str__


class Options:
    """numpy.printoptions in place: whatever the formatter, its __exit__ raises, raises the
    error it was given again, suppresses it or lets it pass."""

    def __init__(self, mode):
        self.mode = mode

    def __call__(self, **kwargs):
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.mode == "raise":
            raise KeyError("exit")
        if self.mode == "reraise" and exc[1] is not None:
            raise exc[1]
        return self.mode == "suppress"


def context_chain(call, handling):
    """The types along __context__ of what call() raises, inside an except block or not."""
    try:
        if not handling:
            call()
        else:
            try:
                raise OSError("handled")
            except OSError:
                call()
    except BaseException as e:
        chain = []
        while e is not None and len(chain) < 5:  # a chain that loops shows as five or more
            chain.append(type(e))
            e = e.__context__
        return chain


@pytest.mark.parametrize("handling", [False, True], ids=["plain", "in except"])
@pytest.mark.parametrize("mode", ["raise", "reraise", "pass", "suppress"])
def test_print_options_leave_as_a_with_block_does(monkeypatch, mode, handling):
    e = MNLExpr(object_array([Unwritable()]))

    def python_with():
        with Options(mode):
            repr(e._nlearr)

    monkeypatch.setattr(np, "printoptions", Options(mode))
    got = context_chain(lambda: repr(e), handling)
    if mode == "suppress":  # nothing to show: the element text was lost
        assert got[0] is UnboundLocalError
    else:
        assert got == context_chain(python_with, handling)


# ---- conversion into tree arrays

def test_mnlexpr_converts_to_its_own_trees(m):
    out = MNLExpr._coerce_to_exprtree_array(m)
    assert out.shape == m.shape and out.dtype == object and out is not m._nlearr
    assert all(t is r for t, r in zip(out.flat, trees(m)))


def test_mvar_and_arrays_convert_to_new_leaves(x):
    got = MNLExpr._coerce_to_exprtree_array(x[1:3])
    assert [t._structure() for t in got] == [("var", v) for v in x._vararr[1:3]]
    for arr, leaves in [(np.array([[1, 2]]), [1.0, 2.0]), (np.array(True), [1.0]), (np.arange(3.0)[::-2], [2.0, 0.0])]:
        got = MNLExpr._coerce_to_exprtree_array(arr)
        assert got.shape == arr.shape and [t._structure() for t in got.flat] == [("const", v) for v in leaves]


def test_linear_expressions_convert_elementwise_and_compact_ones_keep_their_form(x, monkeypatch):
    v0, v1 = x._vararr[:2]
    full = MLinExpr(object_array([LinExpr(v0), 2 * v1 + 3, LinExpr()], (3, 1)))
    got = MNLExpr._coerce_to_exprtree_array(full)
    assert got.shape == (3, 1)
    assert [t._structure() for t in got.flat] == [T._from_linexpr(le)._structure() for le in full._learr.flat]
    compact = compact_mlinexpr([v0], [1.0])
    copies = record_to_full(monkeypatch)
    assert [t._structure() for t in MNLExpr._coerce_to_exprtree_array(compact)] == [("plus", ("var", v0), ("const", 1.0))]
    assert copies == [compact] and compact._learr is None and compact._is_compact


LINEAR = [  # real linear matrix expressions: (label, make from x and A, value from X and A)
    ("full", lambda x, A: MLinExpr._from_mvar(x, force_full=True), lambda X, A: X),
    ("compact variables", lambda x, A: MLinExpr._from_mvar(x), lambda X, A: X),
    ("compact product", lambda x, A: MLinExpr._from_matmul_right(A, x), lambda X, A: A @ X),
]


@pytest.mark.parametrize("label,make,oracle", LINEAR, ids=[c[0] for c in LINEAR])
def test_linear_matrix_expressions_convert_to_their_values_and_keep_their_form(x, label, make, oracle):
    A = np.array([[1.0, 2.0, 0.0, 0.0], [0.0, -1.0, 3.0, 0.5], [1.0, 1.0, 1.0, 1.0]])
    value_of, (X,) = var_values(x)
    le = make(x, A)
    form, want = le._is_compact, oracle(X, A)
    got = MNLExpr._coerce_to_exprtree_array(le)
    assert got.shape == want.shape and le._is_compact == form
    np.testing.assert_allclose([t._evaluate(value_of) for t in got.flat], want)
    converted = MNLExpr._from_mlinexpr(le)
    np.testing.assert_allclose(values(converted, value_of), want)
    again = MNLExpr._coerce_to_exprtree_array(le)  # the operand kept its value too
    np.testing.assert_allclose([t._evaluate(value_of) for t in again.flat], want)
    assert le._is_compact == form


def test_quadratic_cells_list_linear_terms_first(x):
    v0, v1 = x._vararr[:2]
    qearr = object_array([v0 * v1, v0 * v1 + 2 * (v1 * v1), QuadExpr()])
    ndle = MLinExpr(object_array([LinExpr(), LinExpr(v1) + 1.5, LinExpr()]))
    got = MNLExpr._coerce_to_exprtree_array(MQuadExpr(qearr=qearr, ndle=ndle))
    vv = ("multiply", ("var", v0), ("var", v1))
    assert [t._structure() for t in got] == [
        vv,  # one term stands alone
        ("plus", ("var", v1), ("const", 1.5), vv, ("multiply", ("multiply", ("const", 2.0), ("var", v1)), ("var", v1))),
        ("plus",)]  # no term: a sum without children


def test_compact_quadratic_expressions_convert_from_copies(x, monkeypatch):
    v0 = x._vararr[0]
    lin = compact_mlinexpr([v0], [0.0], ())
    q = compact_mquadexpr(v0, v0, lin)
    copies, extracted = record_to_full(monkeypatch), record_calls(monkeypatch, MQuadExpr, "_extract_quadexpr")
    got = MNLExpr._coerce_to_exprtree_array(q)
    assert got.shape == () and got.item()._structure() == ("plus", ("var", v0), ("multiply", ("var", v0), ("var", v0)))
    assert extracted == [q] and copies == [lin] and q._qearr is None and q._is_compact and lin._is_compact


def test_quadratic_parts_of_different_shapes_fail_the_invariant(x):
    bad = MQuadExpr(qearr=object_array([x._vararr[0] * x._vararr[1]] * 2), ndle=MLinExpr(object_array([LinExpr()] * 2)))
    bad._ndle = MLinExpr(object_array([LinExpr()]))  # the linear part no longer matches the quadratic one
    with pytest.raises(AssertionError):
        MNLExpr._coerce_to_exprtree_array(bad)


def test_the_quadratic_invariant_is_skipped_without_assertions(run_fresh):
    out = run_fresh("""
        import numpy as np
        from quovrapy._nucleus import LinExpr, QuadExpr
        from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr
        learr = np.empty(2, dtype=object); learr[:] = [LinExpr(1), LinExpr(2)]
        qearr = np.empty(1, dtype=object); qearr[0] = QuadExpr()
        print(MNLExpr._coerce_to_exprtree_array(MQuadExpr(qearr=qearr, ndle=MLinExpr(learr))).shape)
    """, "-O")
    assert out.split() == ["(2,)"]  # the parts broadcast as the vectorized call sees them


@pytest.mark.parametrize("make", [
    lambda x: MNLExpr._from_mvar(x[:0]), lambda x: x[:0], lambda x: MLinExpr(np.empty((2, 0), dtype=object)),
    lambda x: np.zeros((0, 3))], ids=["MNLExpr", "MVar", "MLinExpr", "ndarray"])
def test_empty_operands_convert_to_empty_arrays(x, make):
    operand = make(x)
    got = MNLExpr._coerce_to_exprtree_array(operand)
    assert got.shape == operand.shape and got.dtype == object


def test_an_empty_quadratic_expression_is_refused_as_numpy_vectorize_refuses_it():
    empty = MQuadExpr._zeros_full((0,))
    with pytest.raises(ValueError, match="size 0 inputs"):
        MNLExpr._coerce_to_exprtree_array(empty)


@pytest.mark.parametrize("value,text", [
    (5, "5"), (None, "None"), ([1, 2], "[1, 2]"), ("s", "s"), (LinExpr(), "0.0"), (NLExpr._from_constant(2), "2.0")])
def test_other_operands_are_refused_with_their_text(value, text):
    with pytest.raises(TypeError, match=r"^Unsupported operand '%s'$" % text.replace("[", r"\[").replace("]", r"\]")):
        MNLExpr._coerce_to_exprtree_array(value)
    with pytest.raises(TypeError, match="^Unsupported operand"):
        MNLExpr._coerce_to_exprtree_array(sp.csr_matrix(np.eye(2)))


# ---- conversion class methods

def test_from_mvar_gives_one_new_variable_expression_per_variable(x):
    n = MNLExpr._from_mvar(x.reshape(2, 2))
    assert type(n) is MNLExpr and n.shape == (2, 2) and all(type(e) is NLExpr for e in n._nlearr.flat)
    assert structures(n) == [("var", v) for v in x._vararr]
    assert MNLExpr._from_mvar(x[:0]).shape == (0,) and MNLExpr._from_mvar(x[0]).shape == ()
    assert type(x.nl) is MNLExpr and structures(x.nl) == [("var", v) for v in x._vararr]


@pytest.mark.parametrize("method", ["_from_mlinexpr", "_from_mquadexpr"])
def test_conversions_accept_every_kind_the_coercion_accepts(x, m, method):
    convert = getattr(MNLExpr, method)
    for operand in (m, x, MLinExpr(object_array([LinExpr(v) for v in x._vararr])), np.arange(4.0)):
        got = convert(operand)
        want = MNLExpr._coerce_to_exprtree_array(operand)
        assert [e._root._structure() for e in got._nlearr] == [t._structure() for t in want]
    converted = convert(m)
    assert all(a is not b and a._root is b._root for a, b in zip(converted._nlearr, m._nlearr))
    with pytest.raises(TypeError, match="Unsupported operand '3'"):
        convert(3)


def test_conversions_build_instances_of_the_class_they_are_called_on(x):
    class Sub(MNLExpr):
        pass

    assert type(Sub._from_mvar(x)) is Sub and type(Sub._from_mlinexpr(x)) is Sub
    got = Sub._from_ndarray(np.array([[1, 2.5]]))
    assert type(got) is Sub and got.shape == (1, 2) and structures(got) == [("const", 1.0), ("const", 2.5)]


# ---- indexing

def positions(shape, index):
    """Which cells NumPy selects: the oracle of every index form."""
    return np.arange(int(np.prod(shape))).reshape(shape)[index]


INDICES = [  # (index, shares the elements' NLExpr objects)
    (2, True), ((slice(1, 3),), True), (Ellipsis, True), ((None, slice(None, None, -1)), True),
    ([1, 2], False), (np.array([True, False, True, False]), False), (True, False), ((np.array([3, 3]),), False),
]


@pytest.mark.parametrize("index,shares", INDICES)
def test_basic_indexing_shares_and_advanced_indexing_copies(m, index, shares):
    sub = m[index]
    selected = np.atleast_1d(positions(m.shape, index)).ravel()
    assert type(sub) is MNLExpr and sub.shape == np.shape(positions(m.shape, index))
    for e, k in zip(sub._nlearr.flat, selected):
        source = m._nlearr[k]
        assert (e is source) == shares and e._root is source._root


def test_mixed_advanced_indices_copy_the_elements(m):
    grid = MNLExpr(m._nlearr.reshape(2, 2))
    sub = grid[:, [0, 0]]
    assert sub.shape == (2, 2) and sub._nlearr[0, 0] is not sub._nlearr[0, 1]
    assert all(e is not s for e in sub._nlearr.flat for s in m._nlearr)
    sub += 1
    assert structures(m) == [("var", v) for v in [t.var for t in trees(m)]]


def test_changes_through_a_single_element_or_a_view_reach_the_source(x, m):
    one, view = m[1], m[2:]
    assert one.shape == () and one._nlearr.item() is m._nlearr[1]
    one += 1
    view *= 2
    assert structures(m)[1:] == [("plus", ("var", x._vararr[1]), ("const", 1.0)),
                                 ("multiply", ("var", x._vararr[2]), ("const", 2.0)),
                                 ("multiply", ("var", x._vararr[3]), ("const", 2.0))]
    zero_d = m[0]
    assert zero_d[()]._nlearr.item() is m._nlearr[0]


def test_augmented_item_assignment_adds_once(x, m):
    m[0] += NLExpr._from_constant(5)
    assert structures(m)[0] == ("plus", ("var", x._vararr[0]), ("const", 5.0))


def test_indexing_a_subclass_gives_the_module_class(m):
    class Sub(MNLExpr):
        pass

    assert type(Sub(m._nlearr)[1:]) is MNLExpr and type(Sub(m._nlearr)[[0]]) is MNLExpr
    with pytest.raises(IndexError):
        m[7]


# ---- item assignment

def test_assigning_a_number_gives_every_selected_element_one_tree(m):
    before = list(m._nlearr)
    m[:] = 5
    assert all(a is b for a, b in zip(m._nlearr, before))
    assert len({id(t) for t in trees(m)}) == 1 and trees(m)[0]._structure() == ("const", 5.0)


def test_assigning_an_mnlexpr_shares_its_trees(x, m):
    n = MNLExpr._from_mvar(x) ** 3
    m[:] = n
    assert all(a is b for a, b in zip(trees(m), trees(n)))
    m[[1, 2]] = MNLExpr(object_array([NLExpr._from_constant(7)]))  # broadcast (1,) into the selection
    assert structures(m)[1:3] == [("const", 7.0)] * 2
    m[[0, 0]] = np.array([8.0, 9.0])  # a cell selected twice: the last visit wins
    assert structures(m)[0] == ("const", 9.0)


@pytest.mark.parametrize("value", [
    lambda x: x, lambda x: x._vararr[0], lambda x: 2 * x._vararr[0] + 1, lambda x: x._vararr[0] * x._vararr[1],
    lambda x: NLExpr._from_var(x._vararr[0]) / 2, lambda x: MLinExpr(object_array([LinExpr(v) for v in x._vararr]))],
    ids=["MVar", "Var", "LinExpr", "QuadExpr", "NLExpr", "MLinExpr"])
def test_assigned_values_are_converted_like_operands(x, m, value):
    v = value(x)
    m[:] = v
    if isinstance(v, (MVar, MLinExpr)):
        want = [t._structure() for t in MNLExpr._coerce_to_exprtree_array(v)]
    else:
        want = [NLExpr._coerce_to_exprtree(v)._structure()] * 4
    assert structures(m) == want


@pytest.mark.parametrize("index,value,error", [
    (slice(None), np.arange(8.0), ValueError),         # larger than the selection
    (slice(None), np.ones((2, 4)), ValueError),
    (slice(0, 0), 5, ValueError),                      # an empty selection
    (slice(None), [1, 2, 3, 4], ValueError),
    (9, None, IndexError),                             # the index is judged first
])
def test_refused_assignments_change_nothing(m, index, value, error):
    before = structures(m)
    with pytest.raises(error):
        m[index] = value
    assert structures(m) == before


@pytest.mark.parametrize("value", [[1.0], (1.0,), "a", None, sp.csr_matrix(np.eye(2))])
def test_unsupported_values_name_their_type(m, value):
    with pytest.raises(ValueError, match="^Cannot assign %s to MNLExpr$" % str(type(value)).replace(".", r"\.")):
        m[0] = value


def test_item_returns_a_copy(m):
    one = m[1:2]
    got = one.item()
    assert type(got) is NLExpr and got is not m._nlearr[1] and got._root is m._nlearr[1]._root
    with pytest.raises(ValueError):
        m.item()


# ---- comparisons and the constraint hook

def test_equality_with_a_variable_is_the_variables_equality(model, x, m):
    class SubMVar(MVar):
        pass

    for y in (x, SubMVar(x._vararr)):
        c = m == y
        assert type(c) is TempConstr and c._lhs is y and c._sense == QVR.EQUAL and c._rhs is m
    v = model.addVar()
    c = m[0] == v
    assert type(c) is TempConstr and (c._lhs, c._sense, c._rhs._nlearr.item()) == (v, QVR.EQUAL, m._nlearr[0])


NY = "Nonlinear constraints must take the form y=f(x)"
REFUSED = [
    (lambda m: m == 0, NY), (lambda m: 0 == m, NY), (lambda m: m == None, NY), (lambda m: m == m, NY),  # noqa: E711
    (lambda m: m == MLinExpr(np.empty(0, dtype=object)), NY), (lambda m: m <= m._nlearr[0]._root.var, NY),
    (lambda m: m >= 1, NY), (lambda m: m != m._nlearr[0]._root.var, "Inequality constraints not supported"),
    (lambda m: None != m, "Inequality constraints not supported"),  # noqa: E711
    (lambda m: 1 != m, "Inequality constraints not supported"),
]


@pytest.mark.parametrize("compare,text", REFUSED)
def test_other_comparisons_are_refused(m, compare, text):
    with pytest.raises(QuovraError) as info:
        compare(m)
    assert info.value.args == (QVR.ERROR_INVALID_ARGUMENT, text)


def test_add_as_constraint_hands_the_expression_itself_to_the_model(model, x, m):
    calls = []

    class Recorder:
        def addGenConstrNL(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "handle"

    assert m._addAsConstr(Recorder(), x, "c") == "handle"
    assert len(calls) == 1 and calls[0][1] == {} and calls[0][0][1] is m and calls[0][0][::2] == (x, "c")
    y = model.addVar()
    c = model.addConstr(y == m[0] / 2, name="g")
    assert model._nlconstrs[-1][0] is y and model._nlconstrs[-1][2] == "g" and c._typename == "GenConstr"
    with pytest.raises(QuovraError, match="Invalid arguments to addGenConstrNL"):
        m._addAsConstr(model, y, "refused")  # four elements for one variable
    handles = model.addConstr(x == m ** 3, name="h")
    assert type(handles).__name__ == "MGenConstr" and handles.shape == (4,)
    assert [name for _, _, name in model._nlconstrs] == ["g", "h"] and model._nlconstrs[-1][0] is x
