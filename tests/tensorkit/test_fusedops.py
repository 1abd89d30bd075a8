"""The one-pass full-form operators and sums give, element by element, what the general road
gives: the same result class and shape, the same Var objects in the same order, coefficients
and constants of equal value and sign (-0.0 included). The general road is taken by replacing
the module-level name `_isscalar` with an equal wrapper, which closes the one-pass road."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quovrapy._nucleus import LinExpr
from quovrapy._tensorkit import MLinExpr, MVar


def signed(v):
    return (math.copysign(1.0, v), abs(v)) if v == v else "nan"


def elements(e):
    """Class, shape and every element's constant, coefficients (type and signed value) and
    variables (identity), in C order; a compact result through its full form."""
    if e._is_compact:
        return "compact", elements(e._to_full())
    assert type(e._learr) is np.ndarray and e._learr.dtype == object
    out = []
    for le in e._learr.ravel(order="C"):
        assert type(le) is LinExpr and le._fourth is None
        out.append((signed(le._const), [(type(c), signed(c)) for c in le._coeffs], [id(v) for v in le._vars]))
    return type(e), e.shape, out


def outcome(fn):
    try:
        return elements(fn())
    except Exception as exc:  # a refusal must be the same on both roads
        return type(exc), str(exc)


def assert_same_road(fn, general_road):
    fused = outcome(fn)
    general = general_road(lambda: outcome(fn))
    if fused != general:
        raise AssertionError(f"one-pass road {fused!r:.300} != general road {general!r:.300}")


SHAPES = [(), (2, 3), (3, 1, 2), (0, 3), (2, 0, 2), (1, 1, 1), (4, 5)]


@pytest.fixture(params=SHAPES, ids=str)
def operands(request, model):
    shape = request.param
    x = model.addMVar(shape)
    y = model.addMVar(shape)
    model.update()
    rng = np.random.default_rng(len(shape) + sum(shape))
    arr = rng.standard_normal(shape)
    arr.flat[: min(arr.size, 1)] = -0.0
    row = rng.standard_normal(shape[-1:])  # broadcast along the last axis
    return x, y, arr, row


# Operand kinds: an MVar, full expressions with positive, negative-zero and NaN-free constants.
def kinds(x, y):
    e = 2.5 * x - 1.0            # constant -1.0
    f = -(y + 0)                 # constants -0.0, coefficients -1.0
    g = x - y + 3                # two terms
    return {"x": x, "e": e, "f": f, "g": g}


OPS = {
    "a + b": lambda a, b, arr, row: a + b,
    "a - b": lambda a, b, arr, row: a - b,
    "b - a": lambda a, b, arr, row: b - a,
    "-a": lambda a, b, arr, row: -a,
    "a * 2.5": lambda a, b, arr, row: a * 2.5,
    "-3 * a": lambda a, b, arr, row: -3 * a,
    "a * 1.0": lambda a, b, arr, row: a * 1.0,
    "a / 4": lambda a, b, arr, row: a / 4,
    "a / -0.5": lambda a, b, arr, row: a / -0.5,
    "a + 0": lambda a, b, arr, row: a + 0,
    "a - 0.0": lambda a, b, arr, row: a - 0.0,
    "a + 1.5": lambda a, b, arr, row: a + 1.5,
    "2 + a": lambda a, b, arr, row: 2 + a,
    "1 - a": lambda a, b, arr, row: 1 - a,
    "0.0 - a": lambda a, b, arr, row: 0.0 - a,
    "a + arr": lambda a, b, arr, row: a + arr,
    "arr + a": lambda a, b, arr, row: arr + a,
    "a - arr": lambda a, b, arr, row: a - arr,
    "arr - a": lambda a, b, arr, row: arr - a,
    "a * arr": lambda a, b, arr, row: a * arr,
    "arr * a": lambda a, b, arr, row: arr * a,
    "a + row": lambda a, b, arr, row: a + row,
    "a * row": lambda a, b, arr, row: a * row,
    "a - b[..., :1]": lambda a, b, arr, row: a - b[..., :1],
    "2 * a + b - 1": lambda a, b, arr, row: 2 * a + b - 1,
    "a * float64": lambda a, b, arr, row: a * np.float64(-0.5),
    "a - float64 zero": lambda a, b, arr, row: a - np.float64(0.0),
    "a / float64": lambda a, b, arr, row: a / np.float64(3.0),
    "float64 - a": lambda a, b, arr, row: np.float64(2.0) - a,
    "a + int array": lambda a, b, arr, row: a + np.ones(arr.shape, dtype=np.int64),
    "a * 10**400": lambda a, b, arr, row: a * 10**400,
}

def quotient(a, z):
    with np.errstate(divide="ignore", invalid="ignore"):
        return a / z


# Zero-dimensional arrays, which NumPy turns into scalars under arithmetic (the general road
# negates a subtracted operand first, and a scalar zero added to a copy leaves its constant).
ZERO_DIM = {
    "a + z": lambda a, z: a + z,
    "z + a": lambda a, z: z + a,
    "a - z": lambda a, z: a - z,
    "z - a": lambda a, z: z - a,
    "a * z": lambda a, z: a * z,
    "z * a": lambda a, z: z * a,
    "a / z": lambda a, z: quotient(a, z),
}
for _name, _op in ZERO_DIM.items():
    for _z in [np.array(-0.0), np.array(0.0), np.array(-2.5), np.array(0), np.array(3)]:
        OPS[f"{_name}, z = {_z!r}"] = lambda a, b, arr, row, op=_op, z=_z: op(a, z)


@pytest.mark.parametrize("op", OPS, ids=list(OPS))
def test_operators_match_the_general_road(operands, op, general_road):
    x, y, arr, row = operands
    for (na, a), (nb, b) in [(p, q) for p in kinds(x, y).items() for q in kinds(y, x).items()]:
        try:
            assert_same_road(lambda: OPS[op](a, b, arr, row), general_road)
        except AssertionError as exc:
            raise AssertionError(f"{op} with a={na}, b={nb}") from exc


def test_zero_dimensional_and_one_dimensional(model, general_road):
    x0 = model.addMVar(())
    x1 = model.addMVar(3)
    model.update()
    e0 = MLinExpr._from_mvar(x0, force_full=True) * 2 - 1
    e1 = MLinExpr._from_mvar(x1, force_full=True) + 1
    for fn in [lambda: e0 + e0, lambda: e0 - 3, lambda: -e0, lambda: e0 * np.array(2.0), lambda: e1 - x1,
               lambda: e1 + e0, lambda: e1 * np.arange(3.0), lambda: x1 - e1]:
        assert_same_road(fn, general_road)
        assert not fn()._is_compact


def test_sums_match_the_general_road(model, general_road):
    x = model.addMVar((3, 4, 2))
    y = model.addMVar((3, 4, 2))
    model.update()
    e = 2 * x - y + 1.5
    views = [x, e, x.transpose(), e[::-1, :, ::2], MLinExpr(np.asfortranarray(e._learr))]
    for v in views:
        for axis in [None, 0, 1, -1, (0, 2)] if v.ndim == 3 else [None, 0, -1]:
            assert_same_road(lambda: v.sum(axis=axis), general_road)
    empty = model.addMVar((0, 3))
    model.update()
    for axis in [None, 0, 1]:
        assert_same_road(lambda: empty.sum(axis=axis), general_road)
        assert_same_road(lambda: (empty + 1).sum(axis=axis), general_road)


def one_pass(x):
    # The road multiplies a variable's coefficient once for the whole operator.
    r = 2.0 * x
    return r._learr.flat[0]._coeffs[0] is r._learr.flat[1]._coeffs[0]


def test_sums_of_odd_cells_match_the_general_road(model, general_road):
    x = model.addMVar((3, 4))
    model.update()
    e = 2 * x + 1
    # Pending additions on several elements of one sum, an element shared by two cells.
    e._learr[0, 1].add(e._learr[2, 3], -1.0)
    e._learr[1, 1].add(x._vararr[0, 0], 4.0)
    e._learr[2, 0] = e._learr[0, 0]
    for axis in [None, 0, 1]:
        assert_same_road(lambda: e.sum(axis=axis), general_road)
    # Cells that are not of the platform's exact types.
    x._vararr[1, 1] = x._vararr[0, 0] + 1
    e._learr[1, 2] = None
    for v in [x, e]:
        for axis in [None, 0, 1]:
            assert_same_road(lambda: v.sum(axis=axis), general_road)


def test_the_one_pass_road_is_taken(x23, general_road, monkeypatch, keep_compact):
    x = x23
    assert one_pass(x)
    assert not general_road(lambda: one_pass(x))
    keep_compact(0)  # the classes' switch keeps it open
    assert one_pass(x)
    monkeypatch.setattr(MVar, "_toexpr", lambda self: MLinExpr._from_mvar(self))
    assert not one_pass(x)
    monkeypatch.undo()  # a member put back reopens it
    assert one_pass(x)
    vars(x)["note"] = "kept"  # a name the operators never look up leaves it open
    assert one_pass(x)
    vars(x)["_toexpr"] = x._toexpr
    assert not one_pass(x)


def watched_classes():
    """The classes the road depends on that Python code can change (Var is immutable)."""
    from quovrapy._nucleus import QuadExpr
    from quovrapy._tensorkit import MQuadExpr
    return {"MVar": MVar, "MLinExpr": MLinExpr, "MQuadExpr": MQuadExpr, "LinExpr": LinExpr, "QuadExpr": QuadExpr}


@pytest.mark.parametrize("name", list(watched_classes()))
def test_a_class_changed_after_a_first_call_closes_the_road(x23, monkeypatch, name):
    cls = watched_classes()[name]
    assert one_pass(x23)
    monkeypatch.setattr(cls, "added_later", 1, raising=False)
    assert not one_pass(x23)
    monkeypatch.setattr(cls, "added_later", 2)  # changed twice before the next call
    assert not one_pass(x23)
    monkeypatch.undo()
    assert one_pass(x23)
    monkeypatch.setattr(cls, "added_later", 3, raising=False)  # seen again after a full comparison
    assert not one_pass(x23)


def test_the_road_without_a_type_watcher_id():
    # Every watcher id taken before the module loads: the classes are watched by their namespaces.
    code = textwrap.dedent("""
        import sys, types
        sys.modules["rtprobe_config"] = types.SimpleNamespace(FAIL=False)
        from quovrapy import _rtprobe
        _rtprobe.take_type_watchers()
        from quovrapy._problem import Model
        from quovrapy._tensorkit import MLinExpr, MVar
        m = Model()
        x = m.addMVar((2, 3))
        m.update()
        def one_pass():
            r = 2.0 * x
            return r._learr.flat[0]._coeffs[0] is r._learr.flat[1]._coeffs[0]
        seen = [one_pass()]
        MLinExpr.added_later = 1
        seen.append(one_pass())
        del MLinExpr.added_later
        seen.append(one_pass())
        MVar._toexpr = MVar._toexpr
        seen.append(one_pass())
        print(seen)
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "[True, False, True, True]"


def test_a_class_changed_under_its_old_version_tag_closes_the_road(run_fresh):
    # 3.10 restarts the tag numbering when the type cache is cleared: MLinExpr, changed, is led
    # to the tag it had at the first call (the tags between spent on another class).
    out = run_fresh("""
        import sys, types
        sys.modules["rtprobe_config"] = types.SimpleNamespace(FAIL=False)
        from quovrapy._rtprobe import version_tag as tag
        from quovrapy._problem import Model
        from quovrapy._tensorkit import MLinExpr
        m = Model(name="t")
        x = m.addMVar((2, 3))
        m.update()
        e = x + 1.0
        e * 3.0
        old = tag(MLinExpr)
        sys._clear_type_cache()
        original = MLinExpr.copy
        def copy(self):
            r = original(self)
            r._learr.flat[0].addConstant(100.0)
            return r
        MLinExpr.copy = copy
        class Spender:
            pass
        for _ in range(old):
            if tag(Spender) >= old - 1:
                break
            Spender.x = 1
            Spender.x
        getattr(MLinExpr, "no_such_name", None)
        print((e * 3.0)._learr.flat[0].getConstant(), tag(MLinExpr) == old)
    """)
    value, reissued = out.split()
    assert float(value) == (1.0 + 100.0) * 3.0
    assert reissued == str(sys.version_info < (3, 11))  # the case really met on 3.10


# A class changed a thousand times and looked up between (3.13 then gives it no version tag,
# and calls no type watcher for it): MLinExpr's switch toggled, or a name set and read.
SPENDERS = {
    "_keep_compact toggled": "MLinExpr._keep_compact = not MLinExpr._keep_compact; 2.0 * x",
    "name set and read": "cls.spent = i; cls.spent",
}


@pytest.mark.parametrize("spender", SPENDERS.values(), ids=list(SPENDERS))
@pytest.mark.parametrize("name", list(watched_classes()))
def test_a_class_out_of_version_tags_still_closes_and_reopens_the_road(run_fresh, name, spender):
    # The class out of tags is changed: the road closes (the replaced copy is seen), and opens
    # again once it is as it was.
    out = run_fresh(f"""
        import sys, types
        sys.modules["rtprobe_config"] = types.SimpleNamespace(FAIL=False)
        sys.path[:0] = [{os.path.dirname(os.path.abspath(__file__))!r}]
        from quovrapy._rtprobe import version_tag
        from quovrapy._problem import Model
        from quovrapy._tensorkit import MLinExpr
        from test_fusedops import one_pass, watched_classes
        cls = watched_classes()[{name!r}]
        m = Model(name="t")
        x = m.addMVar((2, 3))
        m.update()
        e = x + 1.0
        for i in range(1100):
            {spender}
        if hasattr(cls, "spent"):
            del cls.spent
        seen = [one_pass(x), version_tag(cls) == 0]
        cls.added_later = 1
        original = MLinExpr.copy
        def copy(self):
            r = original(self)
            r._learr.flat[0].addConstant(100.0)
            return r
        MLinExpr.copy = copy
        seen += [one_pass(x), (e * 3.0)._learr.flat[0].getConstant()]
        MLinExpr.copy = original
        del cls.added_later
        seen += [one_pass(x), (e * 3.0)._learr.flat[0].getConstant()]
        print(seen)
    """)
    tags_spent = sys.version_info >= (3, 13) and (name == "MLinExpr" or "spent" in spender)
    assert out.strip() == str([True, tags_spent, False, (1.0 + 100.0) * 3.0, True, 3.0])


class Sub(MLinExpr):
    pass


def test_everything_else_takes_the_general_road(x23, model, monkeypatch, general_road):
    x = x23
    e = 2 * x + 1
    # A subclass of the result class, with its own multiplication.
    calls = []

    class Scaled(MLinExpr):
        def _mul_ndarray_numpy(self, other):
            calls.append("mul")
            return MLinExpr._mul_ndarray_numpy(self, other)

    s = Scaled(e._learr.copy())
    s * np.ones((2, 3))
    assert calls == ["mul"]
    # A replaced class attribute: the class's version tag changes.
    monkeypatch.setattr(MLinExpr, "_add_full_mlinexpr",
                        lambda self, other: calls.append("add") or MLinExpr.__dict__["_copy_full"](self))
    e + e
    assert calls == ["mul", "add"]
    monkeypatch.undo()
    # An element that is not of the exact platform type, or one with pending additions.
    class Le(LinExpr):
        __slots__ = ()

    learr = e._learr.copy()
    learr[0, 0] = Le(learr[0, 0])
    odd = MLinExpr(learr)
    for fn in [lambda: odd * 3.0, lambda: odd + x, lambda: x - odd, lambda: odd.sum(axis=0)]:
        assert_same_road(fn, general_road)
    pend = (2 * x + 1)
    pend._learr[1, 2].add(pend._learr[0, 0], 2.0)
    for fn in [lambda: pend + 1, lambda: pend * 2.0, lambda: 1 - pend, lambda: pend.sum()]:
        assert_same_road(fn, general_road)
    r = pend + 1
    assert r._learr[1, 2].size() == 2 and r._learr[1, 2].getConstant() == 1 + 1 + 2


def test_lying_cells_follow_the_general_road(x23, general_road):
    x = x23
    calls = []

    class Liar:
        @property
        def __class__(self):
            calls.append(1)
            return LinExpr

    e = 2 * x + 1
    e._learr[1, 1] = Liar()
    for fn in [lambda: e * 2.0, lambda: e + x, lambda: x - e, lambda: e.sum(axis=0), lambda: 1 - e]:
        assert_same_road(fn, general_road)


def test_integer_coefficients_and_errors_follow_the_general_road(x23, general_road):
    x = x23
    e = 2 * x + 1
    e._learr[0, 0] = LinExpr([1], [x._vararr[0, 0]])  # an element built from an int list
    e._learr[0, 0]._coeffs[0] = 3                      # an int coefficient
    for fn in [lambda: e * 2.0, lambda: e - x, lambda: e + e, lambda: e * np.ones((2, 3))]:
        assert_same_road(fn, general_road)
    bad = np.ones(4)
    for fn in [lambda: e + bad, lambda: x - bad, lambda: e * bad]:
        with pytest.raises(ValueError) as fused:
            fn()
        with pytest.raises(ValueError) as general:
            general_road(fn)
        assert str(fused.value) == str(general.value)


def test_reference_counts_of_the_one_pass_road(model, refcheck):
    x = model.addMVar((3, 2))
    y = model.addMVar((3, 2))
    model.update()
    e = 2 * x + 1
    arr = np.arange(6.0).reshape(3, 2)
    for fn, args in [(lambda a, b: a + b, (e, y)), (lambda a, b: a - b, (x, e)), (lambda a, b: b - a, (e, 1)),
                     (lambda a, b: a * b, (e, arr)), (lambda a, b: a * b, (x, arr)), (lambda a, b: a / b, (x, 3)),
                     (lambda a, b: a.sum(axis=b), (e, 0)), (lambda a, b: a.sum(axis=b), (x, None))]:
        refcheck(fn, *args, watch=(x._vararr, e._learr))
    refcheck(lambda a, b: a + b, e, np.ones(5), raises=ValueError)


def quad_elements(q):
    if q._is_compact:
        return "compact", quad_elements(q._to_full())
    out = []
    for qe in q._qearr.ravel(order="C"):
        assert qe._fifth is None
        out.append(([signed(c) for c in qe._qcoeffs], [id(v) for v in qe._qvars1], [id(v) for v in qe._qvars2]))
    return type(q), q.shape, out, elements(q._ndle)


def test_quadratic_sums_match_the_general_road(model, general_road):
    x = model.addMVar((3, 4, 2))
    y = model.addMVar((3, 4, 2))
    model.update()
    q = x * y + 2 * x * x - y + 1        # two quadratic terms and a linear part per element
    q._qearr[0, 1, 0].add(q._qearr[2, 3, 1], -2.0)  # a pending addition
    views = [q, q[::-1, :, ::2], q[:, 1:3]]
    for v in views:
        for axis in [None, 0, 1, -1, (0, 2)]:
            fused = quad_elements(v.sum(axis=axis))
            general = general_road(lambda: quad_elements(v.sum(axis=axis)))
            assert fused == general, axis
    empty = model.addMVar((0, 2))
    model.update()
    e = empty * empty
    for axis in [None, 0, 1]:
        assert quad_elements(e.sum(axis=axis)) == general_road(lambda: quad_elements(e.sum(axis=axis)))


def test_quadratic_sum_reference_counts(model, refcheck):
    x = model.addMVar((3, 2))
    model.update()
    q = x * x + x
    refcheck(lambda a, b: a.sum(axis=b), q, 0, watch=(q._qearr,))
    refcheck(lambda a, b: a.sum(axis=b), q, None, watch=(q._qearr,))


# A function an instance holds under a name the general road calls through it replaces the
# class's there: the one-pass road gives way to it. (operation, operand holding it, name)
INSTANCE_NAMES = [
    ("e + g", "e", "_add_full_mlinexpr"),
    ("e + y", "e", "_add_full_mlinexpr"),
    ("e + arr", "e", "_add_full_ndarray"),
    ("e + 2", "e", "copy"),
    ("2 + e", "e", "_copy_full"),
    ("e + 2", "e", "_convert_to_full"),
    ("e - g", "e", "_convert_to_full"),
    ("e - g", "g", "copy"),
    ("e - y", "y", "_toexpr"),
    ("x - g", "g", "_convert_to_full"),
    ("x - y", "y", "_toexpr"),
    ("x + 1", "x", "_toexpr"),
    ("arr + x", "x", "_toexpr"),
    ("1 - x", "x", "_toexpr"),
    ("x / 2", "x", "_toexpr"),
    ("x * 2", "x", "_toexpr"),
    ("-x", "x", "_toexpr"),
    ("1 - e", "e", "copy"),
    ("-e", "e", "_copy_full"),
    ("e / 4", "e", "copy"),
    ("e * arr", "e", "_mul_ndarray_numpy"),
    ("e.sum(0)", "e", "_flatten"),
]


@pytest.mark.parametrize("text, holder, name", INSTANCE_NAMES, ids=[f"{t}, {h}.{n}" for t, h, n in INSTANCE_NAMES])
def test_functions_set_on_an_instance_are_called_on_both_roads(x23, model, general_road, text, holder, name):
    y = model.addMVar((2, 3))
    model.update()
    ops = {"x": x23, "y": y, "e": 2 * x23 + 1, "g": -(y + 0), "arr": np.arange(6.0).reshape(2, 3)}
    calls = []
    obj = ops[holder]
    method = getattr(type(obj), name)

    def own(*args, **kwargs):
        calls.append(name)
        return method(obj, *args, **kwargs)

    vars(obj)[name] = own
    fused = outcome(lambda: eval(text, {}, ops))
    fused_calls, calls[:] = calls[:], []
    general = general_road(lambda: outcome(lambda: eval(text, {}, ops)))
    assert calls, "the general road calls it"
    assert (fused, fused_calls) == (general, calls)
