"""vstack, hstack, concatenate and the copies of operands into new expression arrays.

The oracle is NumPy's own routine applied to arrays of the operands' shapes: it decides the
result's shape, the error (type and text) of an operand set that does not fit, and, through
arrays of labels, which operand element lands in each result cell. Matrix variables and
constraint handles must stack their own element objects there; expression results must hold
new elements (always in full form) whose values are those of the labelled operand elements,
evaluated from their stored terms. Operands keep their values, shapes and storage forms.
"""
import types

import numpy as np
import pytest
import scipy.sparse as sp

import quovrapy._tensorkit as tk
from handle_cases import add_constr_elements
from oracle import Valuation
from quovrapy._nucleus import LinExpr, NLExpr, QuadExpr


def objects(items, shape):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr.reshape(shape)


class SubMVar(tk.MVar):
    pass


@pytest.fixture
def ops(model):
    """Operands of every kind (named as the tables below use them) and a valuation."""
    x, y, v = model.addMVar((2, 3)), model.addMVar((1, 3)), model.addMVar(3)
    constrs = {kind: add_constr_elements(model, kind, 3) for kind in ("MConstr", "MQConstr", "MGenConstr")}
    model.update()
    val = Valuation(model)
    xs, ys, vs = list(x._vararr.flat), list(y._vararr.flat), list(v._vararr.flat)
    A = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]])
    o = dict(
        x=x, y=y, v=v, x0=x[0, 0], subx=SubMVar(x._vararr),
        c=model.addConstr(x <= 1.0), c1=tk.MConstr(objects(constrs["MConstr"], (1, 3))),
        qc=tk.MQConstr(objects(constrs["MQConstr"], (1, 3))), gc=tk.MGenConstr(objects(constrs["MGenConstr"], (3,))),
        arr=np.arange(6).reshape(2, 3), arr1=np.array([7.5, 8.5, 9.5]),
        full=tk.MLinExpr(objects([2.0 * a + b + 1.0 for a, b in zip(xs, xs[::-1])], (2, 3))),
        compact=tk.MLinExpr._from_matmul_left(y, A),
        compact1=tk.MLinExpr._from_matmul_right(A, v),
        quad=tk.MQuadExpr(qearr=objects([vs[0] * vs[1], 3.0 * vs[2] * vs[2], ys[0] * xs[4]], (1, 3)),
                          ndle=tk.MLinExpr(objects([LinExpr(a) + 2.0 for a in ys], (1, 3)))),
        cquad=tk.MQuadExpr(quadparts=[(v[0:2], sp.coo_matrix(np.array([[0.0, 2.0], [1.5, 0.0]])), v[1:3])],
                           ndle=tk.MLinExpr._from_matmul_right(np.array([[1.0, 1.0, 0.0]]), v)),
        nl=tk.MNLExpr._from_mvar(x) * tk.MNLExpr._from_mvar(x) + 1.0,
    )
    assert o["compact"]._is_compact and o["compact1"]._is_compact and o["cquad"]._is_compact
    return types.SimpleNamespace(val=val, **o)


# ---------------------------------------------------------------- values from stored terms

def values(val, o):
    """A float array of o's shape: the value of each element."""
    if isinstance(o, np.ndarray):
        return o.astype(float)
    if isinstance(o, tk.MVar):
        return val.elementwise(o._vararr, val.var)
    if isinstance(o, (tk.MLinExpr, tk.MQuadExpr)):
        return val.of(o)
    assert isinstance(o, tk.MNLExpr)
    return val.elementwise(o._nlearr, lambda e: e._root._evaluate(val.var))


ELEMENTS = {tk.MVar: "_vararr", tk.MConstr: "_constrarr", tk.MQConstr: "_qconstrarr", tk.MGenConstr: "_constrarr"}


def handle_elements(o):
    return next(getattr(o, attr) for cls, attr in ELEMENTS.items() if isinstance(o, cls))


def expression_cells(o):
    """The expression objects an expression holds (empty for an ndarray or a compact part)."""
    if isinstance(o, tk.MLinExpr):
        return [] if o._is_compact else list(o._learr.flat)
    if isinstance(o, tk.MQuadExpr):
        return ([] if o._is_compact else list(o._qearr.flat)) + expression_cells(o._ndle)
    if isinstance(o, tk.MNLExpr):
        return list(o._nlearr.flat)
    return []


def state(val, o):
    """What an operand must still be after stacking: kind, shape, form, value / elements."""
    if isinstance(o, tuple(ELEMENTS)):
        return type(o), o.shape, [id(e) for e in handle_elements(o).flat]
    form = getattr(o, "_is_compact", None)
    inner = o._ndle._is_compact if isinstance(o, tk.MQuadExpr) else None
    return type(o), o.shape, form, inner, [id(e) for e in expression_cells(o)], values(val, o).tolist()


def labels(o, i):
    """An object array of o's shape whose cells say (operand i, flat position)."""
    return np.arange(i * 1000, i * 1000 + np.prod(o.shape, dtype=int)).astype(object).reshape(o.shape)


# ---------------------------------------------------------------- the promotion table against NumPy

ROUTINES = [
    ("vstack", tk.vstack, np.vstack),
    ("hstack", tk.hstack, np.hstack),
    ("concatenate", tk.concatenate, np.concatenate),
    ("concatenate axis 1", lambda t: tk.concatenate(t, axis=1), lambda t: np.concatenate(t, axis=1)),
    ("concatenate axis None", lambda t: tk.concatenate(t, None), lambda t: np.concatenate(t, axis=None)),
    ("stack", lambda t: tk._apply_array_manipulation_routine(np.stack, t), np.stack),
]

PROMOTIONS = [
    (["x", "y"], "MVar"),
    (["v"], "MVar"),
    (["x0", "x0"], "MVar"),
    (["subx", "x"], "MVar"),
    (["c", "c1"], "MConstr"),
    (["qc", "qc"], "MQConstr"),
    (["gc", "gc"], "MGenConstr"),
    (["arr", "arr1"], "MLinExpr"),
    (["x", "arr"], "MLinExpr"),
    (["full", "compact", "y"], "MLinExpr"),
    (["compact1", "v"], "MLinExpr"),
    (["x", "quad"], "MQuadExpr"),
    (["arr", "full", "quad", "compact"], "MQuadExpr"),
    (["cquad", "compact1", "arr1"], "MQuadExpr"),
    (["nl", "x", "arr", "full"], "MNLExpr"),
    (["compact", "quad", "nl"], "MNLExpr"),
    (["cquad", "v", "nl"], "MNLExpr"),
]


@pytest.mark.parametrize("routine, ours, numpys", ROUTINES, ids=[r[0] for r in ROUTINES])
@pytest.mark.parametrize("keys, kind", PROMOTIONS, ids=["-".join(p[0]) for p in PROMOTIONS])
def test_stacking_follows_numpy_on_the_element_arrays(ops, keys, kind, routine, ours, numpys):
    operands = [getattr(ops, k) for k in keys]
    before = [state(ops.val, o) for o in operands]
    try:
        placed = numpys([labels(o, i) for i, o in enumerate(operands)])
    except Exception as e:
        with pytest.raises(type(e)) as refused:
            ours(operands)
        assert str(refused.value) == str(e)
    else:
        result = ours(operands)
        assert type(result) is getattr(tk, kind) and result.shape == placed.shape
        origin = [divmod(label, 1000) for label in placed.flat]
        if kind in ("MVar", "MConstr", "MQConstr", "MGenConstr"):
            cells = list(handle_elements(result).flat)
            assert all(cell is handle_elements(operands[i]).flat[j] for cell, (i, j) in zip(cells, origin))
        else:
            expected = [values(ops.val, operands[i]).flat[j] for i, j in origin]
            assert values(ops.val, result).ravel().tolist() == expected
            if kind != "MNLExpr":
                assert not result._is_compact
            if kind == "MQuadExpr":
                assert not result._ndle._is_compact
            held = {id(e) for o in operands for e in expression_cells(o)}
            assert not held & {id(e) for e in expression_cells(result)}
            if kind == "MNLExpr":
                for e, (i, j) in zip(result._nlearr.flat, origin):
                    if isinstance(operands[i], tk.MNLExpr):  # the operand element's own tree
                        assert e._root is operands[i]._nlearr.flat[j]._root
    assert [state(ops.val, o) for o in operands] == before


def test_arrays_alone_give_constants_and_a_single_mvar_keeps_its_handles(ops):
    le = tk.vstack((ops.arr, ops.arr1))
    assert type(le) is tk.MLinExpr and not le._is_compact
    assert all(e._vars == [] for e in le._learr.flat)
    assert values(ops.val, le).tolist() == np.vstack((ops.arr, ops.arr1)).tolist()
    one = tk.vstack([ops.v])
    assert one.shape == (1, 3) and all(a is b for a, b in zip(one._vararr.flat, ops.v._vararr.flat))


def test_quadratic_result_elements_from_linear_operands_have_no_quadratic_terms(ops):
    q = tk.vstack([ops.x, ops.quad])
    assert [e.size() for e in q._qearr.flat] == [0] * 6 + [1, 1, 1]


# ---------------------------------------------------------------- refusals

REFUSED = [
    ["x", "c"], ["c", "qc"], ["gc", "c"], ["x", "nl", "c"],
    ["full", 1.0], ["x", np.float64(1.0)], ["quad", [1.0, 2.0, 3.0]],
    ["nl", "single var"], ["full", "single linexpr"], ["nl", "single nlexpr"], ["compact", "sparse"],
]


@pytest.fixture
def spies(monkeypatch):
    """Replaces the copies and the tree conversion by recorders that refuse to be called."""
    calls = []

    def spy(name):
        def record(*args):
            calls.append(name)
            raise AssertionError(name + " called")
        return record

    monkeypatch.setattr(tk, "_copy_learr", spy("_copy_learr"))
    monkeypatch.setattr(tk, "_copy_learr_qearr", spy("_copy_learr_qearr"))
    monkeypatch.setattr(tk.MNLExpr, "_coerce_to_exprtree_array", staticmethod(spy("_coerce_to_exprtree_array")))
    return calls


@pytest.mark.parametrize("keys", REFUSED, ids=["-".join(map(str, k)) for k in REFUSED])
def test_other_operands_are_refused_before_any_conversion(ops, spies, keys):
    v = ops.v._vararr[0]
    singles = {"single var": v, "single linexpr": LinExpr(v), "single nlexpr": NLExpr._from_var(v),
               "sparse": sp.csr_matrix(np.ones((1, 3)))}
    operands = [k if not isinstance(k, str) else getattr(ops, k) if hasattr(ops, k) else singles[k] for k in keys]
    matrix = [o for o in operands if isinstance(o, (tk.MVar, tk.MConstr, tk.MQConstr, tk.MGenConstr, tk.MLinExpr,
                                                    tk.MQuadExpr, tk.MNLExpr))]
    before = [state(ops.val, o) for o in matrix]
    for stack in (tk.vstack, tk.hstack, tk.concatenate):
        with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
            stack(operands)
    assert spies == []
    assert [state(ops.val, o) for o in matrix] == before


@pytest.mark.parametrize("empty", [[], (), iter(())], ids=["list", "tuple", "iterator"])
@pytest.mark.parametrize("routine, ours, numpys", ROUTINES, ids=[r[0] for r in ROUTINES])
def test_an_empty_sequence_gets_numpys_error(empty, routine, ours, numpys):
    with pytest.raises(Exception) as expected:
        numpys([])
    with pytest.raises(type(expected.value)) as refused:
        ours(empty)
    assert str(refused.value) == str(expected.value)


def test_a_sequence_that_cannot_be_iterated_is_refused_as_iteration_refuses_it():
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        tk.vstack(5)


def test_an_ndarray_whose_values_cannot_be_constants_is_refused_by_numpy(ops):
    before = state(ops.val, ops.compact)
    for keys in (["x", "compact"], ["x", "quad"]):
        with pytest.raises(TypeError):
            tk.vstack([ops.arr.astype(str)[:1]] + [getattr(ops, k) for k in keys])
    assert state(ops.val, ops.compact) == before


# ---------------------------------------------------------------- the sequence is read once

ONE_SHOT = [
    ("generator", lambda items: (o for o in items)),
    ("iterator", iter),
    ("map", lambda items: map(lambda o: o, items)),
    ("tuple", tuple),
]
KINDS = [["x", "y"], ["c", "c1"], ["x", "compact", "arr"], ["x", "quad"], ["nl", "x"], ["qc"], ["gc", "gc"]]


@pytest.mark.parametrize("how, make", ONE_SHOT, ids=[m[0] for m in ONE_SHOT])
@pytest.mark.parametrize("keys", KINDS, ids=["-".join(k) for k in KINDS])
def test_any_iterable_stacks_as_the_list_of_its_items(ops, how, make, keys):
    operands = [getattr(ops, k) for k in keys]
    want = tk.vstack(operands)
    got = tk.vstack(make(operands))
    assert type(got) is type(want) and got.shape == want.shape
    if isinstance(want, tuple(ELEMENTS)):
        assert [id(e) for e in handle_elements(got).flat] == [id(e) for e in handle_elements(want).flat]
    else:
        assert values(ops.val, got).tolist() == values(ops.val, want).tolist()


# ---------------------------------------------------------------- results and operands stay apart

def change_in_place(ops, o):
    """Changes every element of an expression operand in place, keeping its form."""
    v = ops.v._vararr[0]
    if isinstance(o, tk.MNLExpr):
        o[...] = 5.0
    elif isinstance(o, tk.MQuadExpr):
        for q in o._qearr.flat:
            q._flatten()
            q._lin.addTerms([1.0], [v])
            for terms, added in ((q._qcoeffs, 2.0), (q._qvars1, v), (q._qvars2, v)):
                terms.append(added)
        change_in_place(ops, o._ndle)
    elif o._is_compact:
        o._const += 1.0
        o._matmulparts[0][0].data *= 2.0
    else:
        for le in o._learr.flat:
            le.addTerms([1.0], [v])
            le.addConstant(1.0)


@pytest.mark.parametrize("key", ["full", "compact", "quad", "nl"])
def test_changing_an_operand_after_stacking_leaves_the_result(ops, key):
    o = getattr(ops, key)
    result = tk.vstack([o, o])
    expected = values(ops.val, result)
    before = values(ops.val, o)
    change_in_place(ops, o)
    assert values(ops.val, o).tolist() != before.tolist()
    assert values(ops.val, result).tolist() == expected.tolist()


def test_operands_of_two_models_stack_with_the_first_elements_model(model):
    from quovrapy._problem import Model
    other = Model()
    try:
        a, b = model.addMVar(2), other.addMVar(2)
        ca, cb = model.addConstr(a <= 1.0), other.addConstr(b <= 1.0)
        for first, second in ((a, b), (b, a), (ca, cb)):
            assert tk.hstack([first, second])._cmodel is first._cmodel
    finally:
        other.dispose()


# ---------------------------------------------------------------- calls of the NumPy routine

@pytest.mark.parametrize("keys, calls", [
    (["x", "y"], [list]), (["c"], [list]), (["x", "arr"], [list]), (["x", "quad"], [tuple, tuple]), (["nl"], [list]),
])
def test_the_routine_gets_one_sequence_per_stacked_kind(ops, keys, calls):
    seen = []

    def routine(arrays):
        seen.append(type(arrays))
        assert all(isinstance(a, np.ndarray) and a.dtype == object for a in arrays)
        return np.vstack(arrays)

    tk._apply_array_manipulation_routine(routine, [getattr(ops, k) for k in keys])
    assert seen == calls


# ---------------------------------------------------------------- the copies

COPIED = ["arr", "x", "compact", "full", "quad", "cquad"]


@pytest.mark.parametrize("key", COPIED)
def test_copies_hold_new_elements_with_the_operands_value(ops, key):
    o = getattr(ops, key)
    before = state(ops.val, o)
    want = values(ops.val, o)
    qearr, learr = tk._copy_learr_qearr(o)
    assert qearr.shape == learr.shape == o.shape and qearr.dtype == learr.dtype == object
    assert all(type(q) is QuadExpr for q in qearr.flat) and all(type(le) is LinExpr for le in learr.flat)
    got = values(ops.val, tk.MLinExpr(learr)) + ops.val.elementwise(qearr, ops.val.quadexpr)
    assert got.tolist() == want.tolist()
    if not isinstance(o, tk.MQuadExpr):
        assert all(q.size() == 0 for q in qearr.flat)
        learr = tk._copy_learr(o)
        assert learr.shape == o.shape and values(ops.val, tk.MLinExpr(learr)).tolist() == want.tolist()
    held = {id(e) for e in expression_cells(o)}
    assert not held & {id(e) for e in list(qearr.flat) + list(learr.flat)}
    assert state(ops.val, o) == before


@pytest.mark.parametrize("copy", [tk._copy_learr, tk._copy_learr_qearr])
def test_copies_assert_their_operand_kind(ops, copy):
    with pytest.raises(AssertionError):
        copy(ops.c)


# ---------------------------------------------------------------- docstrings

@pytest.mark.parametrize("name, signature, purpose", [
    ("vstack", "vstack(tup)", "Stack arrays in sequence vertically (row wise)."),
    ("hstack", "hstack(tup)", "Stack arrays in sequence horizontally (column wise)."),
    ("concatenate", "concatenate(tup, axis=0)", "Join a sequence of arrays along an existing axis."),
])
def test_public_functions_document_themselves(name, signature, purpose):
    doc = getattr(tk, name).__doc__
    sections = ["ROUTINE:\n    " + signature, "PURPOSE:\n    " + purpose,
                "ARGUMENTS:\n    tup: A sequence of matrix-friendly API objects",
                "RETURN VALUE:\n    A matrix-friendly API object. The return type depends on the types\n"
                "    of the input objects.", "EXAMPLE\n"]
    positions = [doc.index(s) for s in sections]
    assert positions == sorted(positions) and "EXAMPLE:" not in doc and "model.addMVar" in doc
