"""SciPy's sparse classes read and built without SciPy's Python code: the operators on small
operands run none of it, and whatever SciPy no longer does as it did when first checked (a
changed class, a constructor that is not SciPy's own, a subclass) takes SciPy's own road."""
import os
import sys
import types

import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._tensorkit import MLinExpr
import scipy_roads
from scipy_roads import assert_road, exact, on_expected_road, scipy_sparse_frames


def small_operands(model, n=3):
    ops = {"x": model.addMVar(n), "y": model.addMVar(n), "X": model.addMVar((n, n)), "t": model.addMVar(())}
    model.update()
    rng = np.random.default_rng(0)
    ops["A"] = rng.standard_normal((n, n))
    ops["S"] = sp.random(n, n, density=0.5, format="csr", random_state=0) + sp.eye(n, format="csr")
    ops["Q"] = np.eye(n)
    ops["R"] = rng.standard_normal((n, n))
    ops["q"] = ops["x"] @ ops["Q"] @ ops["x"]
    return ops


@pytest.fixture
def small(model):
    return small_operands(model)


TABLE = {
    "x + y": lambda o: o["x"] + o["y"],
    "2*x + y - 1": lambda o: 2 * o["x"] + o["y"] - 1,
    "X[1, :] + X[2, :]": lambda o: o["X"][1, :] + o["X"][2, :],
    "x + y <= 1": lambda o: o["x"] + o["y"] <= 1,
    "-x": lambda o: -o["x"],
    "2 * x": lambda o: 2 * o["x"],
    "A @ x": lambda o: o["A"] @ o["x"],
    # SciPy's own S.__matmul__ runs first and hands over: what follows is ours.
    "S @ x": lambda o: o["x"].__rmatmul__(o["S"]),
    "x @ Q @ x": lambda o: o["x"] @ o["Q"] @ o["x"],
    "e * 2.0": lambda o: (o["x"] + o["y"]) * 2.0,
    "e.copy()": lambda o: (o["x"] + o["y"]).copy(),
    "x - t": lambda o: o["x"] - o["t"],
    "t + x": lambda o: o["t"] + o["x"],
    "q + q": lambda o: o["q"] + o["q"],
    "x @ Q @ x + y @ R @ y": lambda o: o["x"] @ o["Q"] @ o["x"] + o["y"] @ o["R"] @ o["y"],
    "q + x": lambda o: o["q"] + o["x"],
    "x[0] + x[1]": lambda o: o["x"][0] + o["x"][1],
    "x @ x": lambda o: o["x"] @ o["x"],
}


@pytest.mark.parametrize("op", TABLE)
def test_small_operators_run_no_python_code_of_scipy_sparse(small, op):
    TABLE[op](small)  # the first call checks the shortcuts against SciPy
    assert_road(lambda: TABLE[op](small))


def test_a_changed_class_takes_scipys_road_until_it_is_as_it_was(small, monkeypatch):
    add = TABLE["x + y"]
    add(small)
    monkeypatch.setattr(sp.csr_matrix, "added_later", 1, raising=False)
    assert "__init__" in scipy_sparse_frames(lambda: add(small))
    monkeypatch.undo()
    assert_road(lambda: add(small))


def test_a_class_out_of_version_tags_still_takes_scipys_road_while_changed(run_fresh):
    # A thousand add/delete pairs, each followed by a use (3.13 then gives the class no version
    # tag, and calls no type watcher for it).
    out = run_fresh(f"""
        import sys, types
        sys.modules["rtprobe_config"] = types.SimpleNamespace(FAIL=False)
        sys.path[:0] = [{HERE!r}]
        import scipy.sparse as sp
        from quovrapy._rtprobe import version_tag
        from quovrapy._problem import Model
        from test_sparseclasses import TABLE, scipy_sparse_frames, small_operands
        from scipy_roads import on_expected_road
        small = small_operands(Model())
        ops = [TABLE[op] for op in ["x + y", "S @ x", "x @ Q @ x"]]
        for op in ops:
            op(small)
        for _ in range(1100):
            sp.csr_matrix.added_later = 1
            del sp.csr_matrix.added_later
            ops[1](small)
        seen = [version_tag(sp.csr_matrix) == 0, [on_expected_road(lambda: op(small)) for op in ops]]
        sp.csr_matrix.added_later = 1
        seen.append("__init__" in scipy_sparse_frames(lambda: ops[0](small)))
        del sp.csr_matrix.added_later
        seen.append([on_expected_road(lambda: op(small)) for op in ops])
        print(seen)
    """)
    assert out.strip() == str([sys.version_info >= (3, 13), [True] * 3, True, [True] * 3])


# functools.wraps gives the wrapper SciPy's __module__ (and name and docstring).
@pytest.mark.parametrize("decorator", ["", "@functools.wraps(init)"], ids=["plain", "functools.wraps"])
def test_a_constructor_not_scipys_own_is_never_stood_in_for(run_fresh, decorator):
    out = run_fresh(f"""
        import functools
        import scipy.sparse as sp
        calls = []
        init = sp.csr_matrix.__init__
        {decorator}
        def counted(self, *args, **kwargs):
            calls.append(1)
            init(self, *args, **kwargs)
        sp.csr_matrix.__init__ = counted
        from quovrapy._problem import Model
        m = Model(); x = m.addMVar(3); y = m.addMVar(3); m.update()
        before = len(calls)
        for _ in range(3):
            x + y
        print(len(calls) - before)
    """)
    assert int(out) >= 3


def test_layouts_scipy_does_not_make_take_scipys_road(small, monkeypatch):
    # A constructor that stores a list (not a value every instance may share).
    init = sp.coo_matrix.__init__

    def with_list(self, *args, **kwargs):
        init(self, *args, **kwargs)
        self.notes = []

    # Defined in SciPy's module, in the class body that defined SciPy's, as a SciPy release could write it.
    scipys = types.FunctionType(with_list.__code__.replace(co_name="__init__"), vars(sys.modules[init.__module__]),
                                "__init__", None, with_list.__closure__)
    scipys.__qualname__ = init.__qualname__
    monkeypatch.setattr(next(c for c in sp.coo_matrix.__mro__ if "__init__" in vars(c)), "__init__", scipys)
    q = TABLE["x @ Q @ x"](small)
    ((_, Q, _),) = q._quadparts
    assert Q.notes == [] and Q.notes is not sp.coo_matrix((1, 1)).notes


def stored_dense(f):
    """What f() gives: the dense values of its result's stored matrices, or its error."""
    try:
        r = f()
    except Exception as exc:
        return type(exc), str(exc)
    if type(r) is MLinExpr:
        return [A.toarray().tolist() for A, _ in r._matmulparts]
    return [Q.toarray().tolist() for _, Q, _ in r._quadparts]


# SciPy 1.9's classes bind `format` and `ndim` to plain values, which an instance attribute hides.
@pytest.mark.parametrize("name, value", [("format", "coo"), ("ndim", 1)])
@pytest.mark.parametrize("op", ["S @ x", "x @ S @ x"])
def test_instance_attributes_are_read_as_python_reads_them(small, monkeypatch, name, value, op):
    S = sp.csr_matrix(small["S"])
    vars(S)[name] = value
    x = small["x"]
    f = (lambda: x.__rmatmul__(S)) if op == "S @ x" else (lambda: x @ S @ x)
    ours = stored_dense(f)
    monkeypatch.setattr(sp.csr_matrix, "added_later", 1, raising=False)
    assert ours == stored_dense(f)


def test_subclasses_keep_scipys_road(small):
    class Mine(sp.csr_matrix):
        pass

    S = Mine(small["S"])
    e = MLinExpr._from_compact_affine_expr(A=S, x_right=small["x"])
    ((M, _),) = e._matmulparts
    want = sp.csr_matrix(S, dtype=np.float64, copy=True)
    assert type(M) is sp.csr_matrix and vars(M).keys() == vars(want).keys()
    assert "__init__" in scipy_sparse_frames(lambda: MLinExpr._from_compact_affine_expr(A=S, x_right=small["x"]))


def test_operands_only_scipy_knows_are_asked_of_it_whatever_the_module_names(run_fresh):
    # In a process of its own: a name bound again goes to the end of the module's namespace.
    out = run_fresh("""
        from fractions import Fraction
        import quovrapy._tensorkit as tk
        from quovrapy._problem import Model
        m = Model(); x = m.addMVar(3); m.update()
        e = x + 0.0
        del tk.MQuadExpr, tk.MNLExpr
        print((e + Fraction(1, 2))._const.tolist())
    """)
    assert out.split() == ["[0.5,", "0.5,", "0.5]"]


@pytest.mark.parametrize("op", TABLE)
def test_small_operators_keep_reference_counts(small, op, refcheck):
    refcheck(TABLE[op], small)


@pytest.mark.parametrize("canonical", [False, True])
def test_quadratic_part_copies_are_scipys(small, canonical):
    q = small["x"] @ small["Q"] @ small["y"]
    ((_, P, _),) = q._quadparts
    P.has_canonical_format = canonical
    ((_, copied, _),) = q.copy()._quadparts
    want = sp.coo_matrix(P, copy=True)
    assert type(copied) is type(want)
    assert {k: getattr(v, "dtype", v) for k, v in vars(copied).items() if k != "coords"} == \
        {k: getattr(v, "dtype", v) for k, v in vars(want).items() if k != "coords"}
    for name in ("data", "row", "col"):
        np.testing.assert_array_equal(getattr(copied, name), getattr(want, name))
        assert getattr(copied, name).dtype == getattr(want, name).dtype
        assert not np.shares_memory(getattr(copied, name), getattr(P, name))


def test_quadratic_part_copies_read_foreign_byte_order(small):
    q = small["x"] @ small["Q"] @ small["y"]
    ((_, P, _),) = q._quadparts
    P.data = (P.data * np.arange(1.0, P.nnz + 1)).astype(P.data.dtype.newbyteorder())

    def outcome(copy):
        try:
            M = copy()
        except Exception as exc:  # SciPy's recent versions refuse the byte order
            return type(exc)
        return M.data.dtype.str, M.toarray().tolist()

    assert outcome(lambda: q.copy()._quadparts[0][1]) == outcome(lambda: sp.coo_matrix(P, copy=True))


HERE = os.path.dirname(os.path.abspath(__file__))

# Each writes a cache into the namespace of the class of `o` (copyreg's __slotnames__, or the
# empty __annotations__ a read creates), and which.
CACHE_WRITERS = {
    "copy": ("copy.copy(o)", "__slotnames__"),
    "deepcopy": ("copy.deepcopy(o)", "__slotnames__"),
    "pickle": ("pickle.dumps(o)", "__slotnames__"),
    "annotations": ("type(o).__annotations__", "__annotations__"),
}


@pytest.mark.parametrize("writer", CACHE_WRITERS)
def test_caches_written_into_the_classes_keep_the_native_roads(run_fresh, writer):
    # In a process of its own: the cache is written after the roads' first use.
    code, name = CACHE_WRITERS[writer]
    out = run_fresh(f"""
        import copy, pickle, sys
        sys.path[:0] = [{HERE!r}]
        import numpy as np, scipy.sparse as sp
        from quovrapy._problem import Model
        from test_sparseclasses import TABLE, small_operands
        from scipy_roads import on_expected_road
        from test_fusedops import one_pass
        m = Model()
        small = small_operands(m)
        x23 = m.addMVar((2, 3))
        m.update()
        for op in TABLE.values():
            op(small)
        assert one_pass(x23)
        x, y = small["x"], small["y"]
        for o in [sp.csr_matrix(np.eye(2)), sp.coo_matrix(np.eye(2)), x, x + y, x @ small["Q"] @ x]:
            try:
                {code}
            except Exception:  # what a failed copy or pickle leaves behind counts all the same
                pass
            assert {name!r} in vars(type(o)), type(o)
        print([op for op in TABLE if not on_expected_road(lambda: TABLE[op](small))], one_pass(x23))
    """)
    assert out.split() == ["[]", "True"]


def test_an_interrupt_during_a_first_check_reaches_the_caller(run_fresh):
    # Raised inside SciPy's constructor as the first use checks the native construction; the
    # check is made again at the next use.
    out = run_fresh(f"""
        import sys
        sys.path[:0] = [{HERE!r}]
        import scipy.sparse
        from quovrapy._problem import Model
        from scipy_roads import on_expected_road
        m = Model(); x = m.addMVar(3); y = m.addMVar(3); m.update()
        raised = []
        def trace(frame, event, arg):
            code = frame.f_code
            if event == "call" and code.co_name == "__init__" and "sparse" in code.co_filename and not raised:
                raised.append(1)
                raise KeyboardInterrupt
        sys.settrace(trace)
        try:
            x + y
            print("swallowed")
        except KeyboardInterrupt:
            print("interrupted")
        sys.settrace(None)
        x + y
        print(on_expected_road(lambda: x + y))
    """)
    assert out.split() == ["interrupted", "True"]


# A SciPy whose constructor stores a value it derives from its input: the sortedness of a
# CSR matrix's rows, or whether a COO matrix's entries are canonical.
DERIVING_INITS = {
    "csr_matrix": """
    ind, ptr = self.indices, self.indptr
    self._has_sorted_indices = all(bool((ind[ptr[i]:ptr[i + 1]][1:] > ind[ptr[i]:ptr[i + 1]][:-1]).all())
                                   for i in range(len(ptr) - 1))""",
    "coo_matrix": """
    key = self.row.astype(np.int64) * self.shape[1] + self.col
    self.has_canonical_format = bool((key[1:] > key[:-1]).all())""",
}


@pytest.mark.parametrize("cls", DERIVING_INITS)
def test_a_value_the_constructor_derives_is_never_stamped_on_native_objects(run_fresh, cls):
    # Defined in SciPy's module, in the class body that defined SciPy's, as a SciPy release could write it.
    init = "def __init__(self, *args, **kwargs):\n    _orig_init(self, *args, **kwargs)" + DERIVING_INITS[cls]
    out = run_fresh(f"""
        import sys, numpy as np, scipy.sparse as sp
        init = sp.{cls}.__init__
        g = sys.modules[init.__module__].__dict__
        g["_orig_init"], g["np"] = init, np
        exec({init!r}, g)
        deriving = g.pop("__init__")
        deriving.__qualname__ = init.__qualname__
        next(c for c in sp.{cls}.__mro__ if "__init__" in vars(c)).__init__ = deriving
        from quovrapy._problem import Model
        from quovrapy._tensorkit import MLinExpr
        m = Model(); x = m.addMVar(2); m.update()
        A = sp.csr_matrix((np.array([1., 2., 3.]), np.array([1, 0, 1], np.int32), np.array([0, 2, 3], np.int32)),
                          shape=(2, 2))
        if {cls!r} == "csr_matrix":
            M = MLinExpr._from_compact_affine_expr(A=A, x_right=x)._matmulparts[0][0]
            M.sort_indices()
            print(A.has_sorted_indices, M.has_sorted_indices, M.indices.tolist())
        else:
            q = x @ A @ x
            ((_, P, _),) = q._quadparts
            P.row[:], P.col[:] = P.row[::-1].copy(), P.col[::-1].copy()  # no longer canonical
            print(P.copy().has_canonical_format, *(c._quadparts[0][1].has_canonical_format for c in (q.copy(), q * 2.0)))
    """)
    if cls == "csr_matrix":
        assert out.split() == ["False", "True", "[0,", "1,", "1]"]
    else:
        assert out.split() == ["False", "False", "False"]


COPYING = {
    "copy": lambda q: q.copy(),
    "q * 2.0": lambda q: q * 2.0,
    "-q": lambda q: -q,
    "q + 0.0": lambda q: q + 0.0,
}


@pytest.mark.parametrize("fault", [("row", 3), ("col", 7), ("row", -1), ("col", -7)], ids=str)
@pytest.mark.parametrize("op", COPYING)
def test_copies_of_a_part_refuse_coordinates_out_of_range_as_scipy_does(small, op, fault):
    x = small["x"]
    q = x @ sp.coo_matrix(np.eye(3)) @ x
    ((_, P, _),) = q._quadparts
    axis, value = fault
    getattr(P, axis)[0] = value
    with pytest.raises(ValueError) as scipys:
        sp.coo_matrix(P, copy=True)
    with pytest.raises(ValueError) as ours:
        COPYING[op](q)
    assert str(ours.value) == str(scipys.value)


@pytest.mark.parametrize("count", [1, 3])
@pytest.mark.parametrize("op", COPYING)
def test_copies_of_a_part_refuse_a_coordinate_tuple_of_another_length_as_scipy_does(small, op, count):
    x = small["x"]
    q = x @ sp.coo_matrix(np.eye(3)) @ x
    ((_, P, _),) = q._quadparts
    if "coords" not in vars(P):
        pytest.skip("this SciPy keeps no tuple of coordinates")
    P.coords = (P.coords * 2)[:count]
    with pytest.raises(ValueError) as scipys:
        sp.coo_matrix(P, copy=True)
    with pytest.raises(ValueError) as ours:
        COPYING[op](q)
    assert str(ours.value) == str(scipys.value)


def stored(e):
    return e._matmulparts[0][0]


def with_sorted_flag(M):
    M.has_sorted_indices = True
    return M


def identity(scaled_by=1.0):
    M = sp.csr_matrix(sp.eye(3), dtype=np.float64, copy=True)
    M.data *= scaled_by
    return M


# A native construction and the SciPy call it stands for.
CONVERSIONS = {
    "identity (-x)": (lambda o: stored(-o["x"]), lambda o: identity(-1.0)),
    "identity (2 * x)": (lambda o: stored(2 * o["x"]), lambda o: identity(2.0)),
    "identity (x._toexpr())": (lambda o: stored(o["x"]._toexpr()), lambda o: identity()),
    "dense (A @ x)": (lambda o: stored(o["A"] @ o["x"]), lambda o: sp.csr_matrix(o["A"], dtype=np.float64, copy=True)),
    "CSR (S @ x)": (lambda o: stored(o["x"].__rmatmul__(o["S"])),
                    lambda o: sp.csr_matrix(o["S"], dtype=np.float64, copy=True)),
    "CSC (x @ S)": (lambda o: stored(o["x"] @ o["S"]),
                    lambda o: with_sorted_flag(sp.csr_matrix(o["S"].T, dtype=np.float64, copy=True))),
    "COO (x @ S @ x)": (lambda o: (o["x"] @ o["S"] @ o["x"])._quadparts[0][1],
                        lambda o: sp.coo_matrix(stored(o["x"] @ o["S"]), copy=True)),
}


@pytest.mark.parametrize("case", CONVERSIONS)
def test_native_constructions_keep_the_attribute_order_of_scipys_call(small, case):
    ours, scipys = CONVERSIONS[case]
    assert exact(ours(small)) == exact(scipys(small))


LINEAR_COPYING = {
    "copy": (lambda e: e.copy(), 1.0),
    "e * 2.0": (lambda e: e * 2.0, 2.0),
    "-e": (lambda e: -e, -1.0),
    "e + 0.0": (lambda e: e + 0.0, 1.0),
}


@pytest.mark.parametrize("column", [3, -1])
@pytest.mark.parametrize("op", LINEAR_COPYING)
def test_copies_of_a_linear_part_keep_columns_out_of_range_as_scipy_does(small, op, column):
    # SciPy's copy checks no column against the shape: it keeps what it is given.
    e = sp.csr_matrix(np.eye(3)) @ small["x"]
    S = stored(e)
    S.indices[0] = column
    copy, factor = LINEAR_COPYING[op]
    want = sp.csr_matrix((S.data * factor, S.indices.copy(), S.indptr.copy()), shape=S.shape)
    assert exact(stored(copy(e))) == exact(want)


# Each changes a metaclass that one of SciPy's roads goes through so that it calls a counter:
# a class call (a construction), or a class test of S (scipy.sparse.issparse is isinstance()
# of a base, which asks that base's metaclass).
METACLASS_CHANGES = {
    "a __call__ added to the metaclass": """
        type(sp.csr_matrix).__call__ = counted_call
    """,
    "a metaclass swapped in": """
        class Meta(type(sp.csr_matrix)):
            __call__ = counted_call
        sp.csr_matrix.__class__ = Meta
    """,
    "a metaclass swapped in for the bases": """
        class Meta(abc.ABCMeta):
            __instancecheck__ = counted_instancecheck
        for c in sp.csr_matrix.__mro__[1:]:
            if type(c) is abc.ABCMeta:
                c.__class__ = Meta
    """,
    "an __instancecheck__ given to ABCMeta": """
        abc.ABCMeta.__instancecheck__ = counted_instancecheck
    """,
}


@pytest.mark.parametrize("change", METACLASS_CHANGES)
def test_a_class_called_or_tested_through_a_changed_metaclass_takes_scipys_road(run_fresh, change):
    # SciPy 1.16 and later give the classes the mutable metaclass ABCMeta; `type` takes no such change.
    if type(sp.csr_matrix) is type:
        pytest.skip("this SciPy's classes have the metaclass type")
    out = run_fresh("""
        import abc
        import numpy as np, scipy.sparse as sp
        from quovrapy._problem import Model
        m = Model(); x = m.addMVar(3); y = m.addMVar(3); m.update()
        S = sp.csr_matrix(np.eye(3))
        x + y
        x.__rmatmul__(S)
        calls = []
        def counted_call(cls, *args, **kwargs):
            calls.append(cls is sp.csr_matrix)
            return type.__call__(cls, *args, **kwargs)
        instancecheck = abc.ABCMeta.__instancecheck__
        def counted_instancecheck(cls, inst):
            calls.append(inst is S)
            return instancecheck(cls, inst)
    """ + METACLASS_CHANGES[change] + """
        seen = []
        for _ in range(3):
            r = x + y
            x.__rmatmul__(S)
            seen.append(calls.count(True))
        assert type(r._matmulparts[0][0]) is sp.csr_matrix
        print(*seen)
    """)
    first, second, third = map(int, out.split())
    assert second - first == third - second > 0


def test_a_wrapped_issparse_is_asked_at_every_use(run_fresh):
    # Installed before the first call: it is not SciPy's own, whatever it is then.
    out = run_fresh("""
        import functools
        import numpy as np, scipy.sparse as sp
        calls = []
        issparse = sp.issparse
        @functools.wraps(issparse)
        def counted(o):
            calls.append(1)
            return issparse(o)
        sp.issparse = counted
        from quovrapy._problem import Model
        m = Model(); x = m.addMVar(3); m.update()
        S = sp.csr_matrix(np.eye(3))
        seen = []
        for _ in range(3):
            x.__rmatmul__(S)
            x + 1.0
            seen.append(len(calls))
        print(*seen)
    """)
    first, second, third = map(int, out.split())
    assert second - first == third - second > 0


# SciPy's functions the native stacks stand for, and an operator each stands in for.
STOOD_FOR = {"kron": "x - t", "hstack": "x - t", "block_diag": "q + q"}


@pytest.mark.parametrize("name", STOOD_FOR)
def test_a_function_put_in_place_of_scipys_is_called(small, name, monkeypatch):
    op = TABLE[STOOD_FOR[name]]
    want = op(small)
    calls = []
    original = getattr(sp, name)
    monkeypatch.setattr(sp, name, lambda *args, **kwargs: calls.append(1) or original(*args, **kwargs))
    got = op(small)
    assert calls
    parts = lambda e: e._matmulparts if hasattr(e, "_matmulparts") else [p[1:2] for p in e._quadparts]
    assert [exact(p[0]) for p in parts(got)] == [exact(p[0]) for p in parts(want)]


def corrupt_part(small):
    """q whose stored part holds a negative row, which every road refuses."""
    x = small["x"]
    q = x @ sp.coo_matrix(np.eye(3)) @ x
    q._quadparts[0][1].row[0] = -1
    return q


def corrupt_linear_part(small):
    """S @ x whose stored part holds a column past its shape."""
    e = small["x"].__rmatmul__(small["S"])
    e._matmulparts[0][0].indices[0] = 3
    return e


# Each native road's refusals handed to SciPy, whose copies raise, or to the structure check
# made before SciPy's routines read a part: nothing is left held.
REFUSALS = {
    "broadcast stack": lambda s: (lambda e: e + s["t"], corrupt_linear_part(s), IndexError),
    "copy of a part": lambda s: (lambda q: q.copy(), corrupt_part(s), ValueError),
    "scaled part": lambda s: (lambda q: q * 2.0, corrupt_part(s), ValueError),
    "block diagonal": lambda s: (lambda q: q + s["q"], corrupt_part(s), IndexError),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_keep_reference_counts(small, case, refcheck):
    call, q, raises = REFUSALS[case](small)
    refcheck(call, q, raises=raises)


def standin_init(cls, body):
    """Code that gives scipy.sparse's `cls` a constructor of SciPy's module (as a SciPy release
    could write it, in the class body that defined SciPy's, where it is bound): SciPy's own, then
    `body`."""
    init = "def __init__(self, *args, **kwargs):\n    _orig_init(self, *args, **kwargs)\n    " + body
    return f"""
        import sys, numpy as np, scipy.sparse as sp
        _init = sp.{cls}.__init__
        _g = sys.modules[_init.__module__].__dict__
        _g["_orig_init"], _g["np"] = _init, np
        exec({init!r}, _g)
        _standin = _g.pop("__init__")
        _standin.__qualname__ = _init.__qualname__
        next(c for c in sp.{cls}.__mro__ if "__init__" in vars(c)).__init__ = _standin
    """


def parts_of(r):
    """The sparse matrices a result stores."""
    if hasattr(r, "_lhs"):
        r = r._lhs
    if hasattr(r, "_matmulparts"):
        return [A for A, _ in r._matmulparts]
    return [Q for _, Q, _ in getattr(r, "_quadparts", None) or []]


# A SciPy whose constructor stores a field it derives from a structural property of the matrix,
# and an operator whose stored matrix differs in it from the matrices SciPy is asked to build
# when the construction is first checked.
DERIVED_FIELDS = {
    "CSR density": ("csr_matrix", "density", "self.nnz / (self.shape[0] * self.shape[1])",
                    "np.arange(16.0).reshape(4, 4) @ x"),
    "COO square": ("coo_matrix", "square", "self.shape[0] == self.shape[1]", "x @ np.eye(4) @ x"),
    "COO empty": ("coo_matrix", "empty", "self.nnz == 0", "x @ np.zeros((4, 4)) @ x"),
    "CSR wide": ("csr_matrix", "wide", "self.shape[1] > self.shape[0]", "np.ones((5, 4)) @ x"),
    "CSR explicit zeros": ("csr_matrix", "zeros", "bool((self.data == 0).any())", "x * 0.0"),
}


@pytest.mark.parametrize("case", DERIVED_FIELDS)
def test_a_field_the_constructor_derives_from_the_structure_keeps_scipys_value(run_fresh, case):
    cls, name, derived, op = DERIVED_FIELDS[case]
    out = run_fresh(standin_init(cls, f"self.{name} = {derived}") + f"""
        sys.path[:0] = [{HERE!r}]
        from quovrapy._problem import Model
        from test_sparseclasses import parts_of
        m = Model(); x = m.addMVar(4); m.update()
        for _ in range(2):
            for M in parts_of({op}):
                # SciPy's own construction of the same matrix derives the field again.
                print(type(M).__name__, repr(M.{name}), repr(type(M)(M, copy=True).{name}))
    """)
    lines = out.splitlines()
    assert lines and all(line.split()[0] == cls for line in lines)
    if scipy_roads.NATIVE:  # elsewhere SciPy's road makes every part, and is the reference
        assert all(line.split()[1] == line.split()[2] for line in lines), out


def roads_taken(run_fresh, version):
    """Each operator of TABLE run in a fresh process whose SciPy reports `version` (None: its
    own): how many of the sparse matrices it made never went through SciPy's constructor, and
    the stored sparse matrices of its results, exactly."""
    return run_fresh(f"""
        import gc, sys
        sys.path[:0] = [{HERE!r}]
        import scipy, scipy.sparse as sp
        version = {version!r}
        if version is not None:
            scipy.__version__ = version
        from quovrapy._problem import Model
        from test_sparseclasses import TABLE, parts_of, small_operands
        from scipy_roads import exact
        m = Model()
        small = small_operands(m)
        inited = []

        def profile(frame, event, arg):
            code = frame.f_code
            if event == "call" and code.co_name == "__init__" and "scipy" in code.co_filename:
                inited.append(frame.f_locals.get("self"))

        native, results = 0, []
        for op in TABLE.values():
            for _ in range(2):  # the first use checks the native roads
                before = [o for o in gc.get_objects() if sp.issparse(o)]
                known = {{id(o) for o in before}}
                inited.clear()
                sys.setprofile(profile)
                r = op(small)
                sys.setprofile(None)
                constructed = {{id(o) for o in inited}}
                native += sum(id(o) not in known and id(o) not in constructed
                              for o in gc.get_objects() if sp.issparse(o))
                results.append([exact(M) for M in parts_of(r)])
        print(native)
        print(repr(results))
    """).split("\n", 1)


OWN_ROADS = []  # roads_taken with SciPy's own version, run once per test process
(FIRST_MAJOR, FIRST_MINOR), (LAST_MAJOR, LAST_MINOR) = scipy_roads.VERIFIED
# Versions just outside the verified ones, and texts that name no version.
UNVERIFIED = [f"{FIRST_MAJOR}.{FIRST_MINOR - 1}.1", f"{LAST_MAJOR}.{LAST_MINOR + 1}.0rc1", f"{LAST_MAJOR + 1}.0.0",
              f"{FIRST_MAJOR}.{FIRST_MINOR}0.0", f"{FIRST_MAJOR}.x", ""]


@pytest.mark.parametrize("version", UNVERIFIED)
def test_a_scipy_version_not_verified_builds_nothing_natively(run_fresh, version):
    assert not scipy_roads.verified(version)
    native, results = roads_taken(run_fresh, version)
    if not OWN_ROADS:
        OWN_ROADS.append(roads_taken(run_fresh, None))
    own_native, own_results = OWN_ROADS[0]
    # The count sees native constructions, where the SciPy installed is verified.
    assert (int(own_native) > 0) == scipy_roads.NATIVE
    assert int(native) == 0
    assert results == own_results


def test_the_readme_states_the_verified_range():
    (first_major, first_minor), (last_major, last_minor) = scipy_roads.VERIFIED
    with open(os.path.join(scipy_roads.ROOT, "README.md")) as f:
        readme = " ".join(f.read().split())
    assert f"On SciPy {first_major}.{first_minor} to {last_major}.{last_minor}, " in readme


SLOTTED_CSR = """
class csr_matrix(_csr_matrix):
    __slots__ = ("serial",)

    def __init__(self, *args, **kwargs):
        _csr_matrix.__init__(self, *args, **kwargs)
        self.serial = 7
"""


def test_a_class_with_slots_takes_scipys_road(run_fresh):
    # A SciPy class whose MRO holds a slot, defined in SciPy's module: a native object would lack it.
    out = run_fresh(f"""
        import sys, scipy.sparse as sp
        g = sys.modules[sp.csr_matrix.__init__.__module__].__dict__
        g["_csr_matrix"] = sp.csr_matrix
        exec({SLOTTED_CSR!r}, g)
        sp.csr_matrix = g["csr_matrix"]
        from quovrapy._problem import Model
        m = Model(); x = m.addMVar(3); y = m.addMVar(3); m.update()
        for _ in range(2):
            for M in [(x + y)._matmulparts[0][0], (2 * x)._matmulparts[0][0]]:
                print(type(M) is sp.csr_matrix, M.serial)
    """)
    assert out.split() == ["True", "7"] * 4


@pytest.mark.parametrize("case", CONVERSIONS)
def test_maxprint_set_in_scipys_module_reaches_native_constructions(small, monkeypatch, case):
    base = sys.modules[sp.csr_matrix.__module__.rsplit(".", 1)[0] + "._base"]
    ours, scipys = CONVERSIONS[case]
    ours(small)
    native_road = scipy_sparse_frames(lambda: ours(small))
    monkeypatch.setattr(base, "MAXPRINT", 5)
    assert exact(ours(small)) == exact(scipys(small))
    assert scipy_sparse_frames(lambda: ours(small)) == native_road


def test_a_native_construction_unequal_to_scipys_is_loud_in_checked_builds(run_fresh):
    # A SciPy whose constructor remembers what it built before: the samples the layout is
    # learnt from agree, and SciPy's objects built again to check the native ones differ.
    remembering = ("key = (self.shape, self.data.tobytes()); _repeated[0] = _repeated[0] or key in _seen; "
                   "_seen.add(key); self.repeated = _repeated[0]")
    out = run_fresh(standin_init("csr_matrix", remembering) + f"""
        _g["_seen"], _g["_repeated"] = set(), [False]
        import types
        sys.path[:0] = [{HERE!r}]
        sys.modules.setdefault("rtprobe_config", types.SimpleNamespace(FAIL=False))
        from quovrapy._rtprobe import ARGS_CHECKED
        from quovrapy._problem import Model
        from test_sparseclasses import parts_of
        m = Model(); x = m.addMVar(3); y = m.addMVar(3); m.update()
        try:
            print(ARGS_CHECKED, "road", all(M.repeated for M in parts_of(x + y)))
        except SystemError as exc:
            print(ARGS_CHECKED, "raised", exc)
    """)
    checked, outcome = out.split(maxsplit=1)
    if not scipy_roads.NATIVE:
        # Nothing is made natively, so nothing is checked: SciPy's road, each part built once.
        assert outcome.strip() == "road False"
        return
    # Checked builds (the sanitizer leg) raise; a release build takes SciPy's road.
    loud = "raised a native sparse matrix differs from SciPy's"
    assert outcome.strip() == (loud if checked == "True" else "road True")
