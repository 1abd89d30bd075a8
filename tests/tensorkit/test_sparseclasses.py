"""SciPy's sparse classes read and built without SciPy's Python code: the operators on small
operands run none of it, and whatever SciPy no longer does as it did when first checked (a
changed class, a constructor that is not SciPy's own, a subclass) takes SciPy's own road."""
import sys
import types

import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._tensorkit import MLinExpr
from scipy_roads import scipy_sparse_frames


@pytest.fixture
def small(model):
    n = 3
    ops = {"x": model.addMVar(n), "y": model.addMVar(n), "X": model.addMVar((n, n)), "t": model.addMVar(())}
    model.update()
    rng = np.random.default_rng(0)
    ops["A"] = rng.standard_normal((n, n))
    ops["S"] = sp.random(n, n, density=0.5, format="csr", random_state=0) + sp.eye(n, format="csr")
    ops["Q"] = np.eye(n)
    ops["R"] = rng.standard_normal((n, n))
    ops["q"] = ops["x"] @ ops["Q"] @ ops["x"]
    return ops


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
    assert scipy_sparse_frames(lambda: TABLE[op](small)) == []


def test_a_changed_class_takes_scipys_road_until_it_is_as_it_was(small, monkeypatch):
    add = TABLE["x + y"]
    add(small)
    monkeypatch.setattr(sp.csr_matrix, "added_later", 1, raising=False)
    assert "__init__" in scipy_sparse_frames(lambda: add(small))
    monkeypatch.undo()
    assert scipy_sparse_frames(lambda: add(small)) == []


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

    # Defined in SciPy's module, as a SciPy release could write it.
    scipys = types.FunctionType(with_list.__code__, vars(sys.modules[init.__module__]), "__init__", None,
                                with_list.__closure__)
    monkeypatch.setattr(sp.coo_matrix, "__init__", scipys)
    q = TABLE["x @ Q @ x"](small)
    ((_, Q, _),) = q._quadparts
    assert Q.notes == [] and Q.notes is not sp.coo_matrix((1, 1)).notes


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
