"""Model building side by side with the modelling libraries users would pick instead.

Run against a build, from the repository root:
    PYTHONPATH=build/dev/pkg python3 bench/run.py [--quick] [--out DIR] [--only 1,5] [--libs ours,cvxpy]
The peers are installed separately (this script installs nothing):
    python3 -m pip install -r bench/requirements.txt
A library that does not import is skipped with a printed line, never faked; so is one of
our workloads whose operators do not exist yet ("not yet available: ...").

Workloads (the same data for every library, made before the timing):
  1 transportation LP, m = n: supplies x.sum(axis=1) <= s, demands x.sum(axis=0) >= d,
    objective (C * x).sum();
  2 sparse LP: A @ x <= b, A n x n with 10 nonzeros per row on average (SciPy random, fixed
    seed), bounds 0 <= x <= 10, objective c @ x;
  3 dense-block LP: the same with a dense A;
  4 quadratic objective x @ Q @ x, Q sparse symmetric, bounds 0 <= x <= 10;
  5 the linear-quadratic control problem (LQCP) of the JuMP paper's benchmarks, written with
    slices of the 2-d state variable and element-wise arithmetic;
  6 scaling: workloads 1 and 5 at four sizes each (time against the number of variables);
  7 small operands: one operator on operands built once (x + y, 2*x + y - 1, X[1, :] + X[2, :],
    x + y <= 1, -x, 2 * x, A @ x, S @ x, x @ Q @ x) at n = 3 and n = 100, in microseconds per
    call: the fixed cost a model built one slice at a time pays per operator. Ours, cvxpy and
    linopy take part; the targets are ratios of ours to cvxpy at n = 3.
Each timed step starts from the arrays and ends with the constraints and the objective held
by the library's model object (what each library's step includes is printed with its
figure). Ours ends with model.update(), which a user pays before solving; linopy has a
second line, "linopy+matrices", that also builds the solver's arrays (m.matrices), so that
each peer has a line ending where ours ends. Timings are the minimum of several runs with the
garbage collector on, as users run; a run that is slow on its own is not repeated past a time
budget (the number of runs is printed). Beside it stands the first build in a fresh process
(imports and data made before the timing): what a script that builds one model pays.
Ours is measured through the platform stand-in's Model. The stand-in's share is the time
spent inside its Model's entry points (Model(), addMVar, addConstr, setObjective, update:
creating the elements and loading every row into its library); everything else is the
system's, including the platform's scalar operators (the LinExpr, QuadExpr and Var
arithmetic of the stand-in) that NumPy's object loops call element by element.
Writes DIR/benchmarks.md (the table, core count, library versions) and DIR/benchmarks.png
(log-log plot of workload 6); DIR defaults to docs/. A run of workload 7 alone (--only 7, a few
seconds) replaces only its section of an existing DIR/benchmarks.md and leaves the plot alone.
"""
import argparse
import contextlib
import gc
import math
import os
import platform
import subprocess
import sys
import time
import timeit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBS = ("ours", "linopy", "linopy+matrices", "cvxpy", "pyoptinterface")


# ---------------------------------------------------------------- data

class Data:
    """A workload's inputs at one size: plain attributes, made once for every library."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def rng(seed=20):
    import numpy as np
    return np.random.default_rng(seed)


def transport_data(n):
    import numpy as np
    g = rng()
    data = Data(m=n, n=n, s=g.uniform(1.0, 2.0, n), d=g.uniform(0.5, 1.0, n), C=g.uniform(1.0, 10.0, (n, n)),
                nvars=n * n, rows=2 * n, nnz=2 * n * n)
    data.expect = lambda: dict(A=np.vstack([np.kron(np.eye(n), np.ones(n)), np.kron(np.ones(n), np.eye(n))]),
                               sense="<" * n + ">" * n, rhs=np.concatenate([data.s, data.d]), obj=data.C.ravel())
    return data


def sparse_lp_data(n, nnz):
    import scipy.sparse as sp
    g = rng()
    A = sp.random(n, n, density=nnz / (n * n), format="csr", random_state=g)
    return lp_expect(Data(n=n, A=A, A_array=sp.csr_array(A), b=g.uniform(1.0, 2.0, n), c=g.standard_normal(n),
                          nvars=n, rows=n, nnz=A.nnz))


def lp_expect(data):
    A = data.A
    data.expect = lambda: dict(A=A.toarray() if hasattr(A, "toarray") else A, sense="<" * data.n, rhs=data.b,
                               obj=data.c)
    return data


def dense_lp_data(n):
    g = rng()
    return lp_expect(Data(n=n, A=g.standard_normal((n, n)), b=g.uniform(1.0, 2.0, n), c=g.standard_normal(n),
                          nvars=n, rows=n, nnz=n * n))


def qp_data(n, nnz):
    import scipy.sparse as sp
    g = rng()
    R = sp.random(n, n, density=nnz / (2 * n * n), format="coo", random_state=g)
    Q = ((R + R.T) * 0.5).tocoo()
    data = Data(n=n, Q=Q, Q_csr=Q.tocsr(), nvars=n, rows=0)
    data.expect = lambda: dict(Q=Q.toarray())
    return data


def lqcp_data(N):
    import numpy as np
    dx = 1.0 / N
    T = 1.58
    wy = np.full(N + 1, 2.0)
    wy[[0, N]] = 1.0
    wu = np.full(N + 1, 2.0)
    wu[0], wu[N] = 0.0, 1.0
    return Data(N=N, dx=dx, dt=T / N, h2=dx * dx, a=0.001, yt=0.5 * (1 - (np.arange(N + 1) * dx) ** 2), wy=wy, wu=wu,
                nvars=(N + 1) ** 2 + N + 1, rows=N * (N - 1) + (N + 1) + 2 * N)


def small_data(n):
    """Workload 7's constants at size n (the variables are each library's own)."""
    import numpy as np
    import scipy.sparse as sp
    g = rng()
    B = g.standard_normal((n, n))
    Q = B @ B.T
    S = sp.random(n, n, density=0.5, format="csr", random_state=0) + sp.identity(n, format="csr")
    A = g.standard_normal((n, n))
    C = g.standard_normal((n, n))
    R = C @ C.T
    return Data(n=n, A=A, S=S.tocsr(), Q=(Q + Q.T) / 2, R=(R + R.T) / 2)


# ---------------------------------------------------------------- ours

class StandinClock:
    """Time spent inside the stand-in Model's entry points (outermost calls only)."""

    def __init__(self):
        self.total = 0.0
        self.depth = 0

    def wrap(self, fn):
        def timed(*args, **kwargs):
            if self.depth:
                return fn(*args, **kwargs)
            self.depth += 1
            t = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.total += time.perf_counter() - t
                self.depth -= 1
        return timed


CLOCK = StandinClock()


def defines(cls, name):
    return any(name in vars(k) for k in cls.__mro__ if k is not object)


class Ours:
    """The system through the stand-in's Model (a subclass that only times its entry points)."""

    name = "ours"

    def __init__(self):
        from quovrapy import _tensorkit
        from quovrapy._problem import Model
        self.tk = _tensorkit

        class TimedModel(Model):
            pass

        for member in ("__init__", "addVar", "addMVar", "addConstr", "setObjective", "update"):
            setattr(TimedModel, member, CLOCK.wrap(getattr(Model, member)))
        self.Model = TimedModel
        self.version = git_head()

    def missing(self, needs):
        """The members a workload needs that the matrix classes do not define yet."""
        out = []
        for spec in needs:
            cls_name, member = spec.split(".")
            cls = getattr(self.tk, cls_name, None)
            if cls is None or not defines(cls, member):
                out.append(spec)
        return out

    # Each builder returns the model; `check` reads it after the timing.
    def transport(self, d):
        model = self.Model()
        x = model.addMVar((d.m, d.n))
        model.addConstr(x.sum(axis=1) <= d.s)
        model.addConstr(x.sum(axis=0) >= d.d)
        model.setObjective((d.C * x).sum())
        model.update()
        return model

    def lp(self, d):
        model = self.Model()
        x = model.addMVar(d.n, lb=0.0, ub=10.0)
        model.addConstr(d.A @ x <= d.b)
        model.setObjective(d.c @ x)
        model.update()
        return model

    dense_lp = lp

    def qp(self, d):
        model = self.Model()
        x = model.addMVar(d.n, lb=0.0, ub=10.0)
        model.setObjective(x @ d.Q_csr @ x)
        model.update()
        return model

    def lqcp(self, d):
        N = d.N
        model = self.Model()
        y = model.addMVar((N + 1, N + 1), lb=0.0, ub=1.0)
        u = model.addMVar(N + 1, lb=-1.0, ub=1.0)
        model.addConstr((y[1:, 1:-1] - y[:-1, 1:-1]) / d.dt == 0.5 * (
            y[:-1, :-2] - 2 * y[:-1, 1:-1] + y[:-1, 2:] + y[1:, :-2] - 2 * y[1:, 1:-1] + y[1:, 2:]) / d.h2)
        model.addConstr(y[0, :] == 0)
        model.addConstr(y[1:, 2] - 4 * y[1:, 1] + 3 * y[1:, 0] == 0)
        model.addConstr((y[1:, N - 2] - 4 * y[1:, N - 1] + 3 * y[1:, N]) / (2 * d.dx) == u[1:] - y[1:, N])
        model.setObjective(0.25 * d.dx * (d.wy * (y[N, :] - d.yt) ** 2).sum()
                           + 0.25 * d.a * d.dt * (d.wu * u ** 2).sum())
        model.update()
        return model

    @staticmethod
    def check(model, d, values=False):
        """That the rows and terms reached the library (a figure that left them out would not
        be comparable): element counts always; with `values`, the loaded coefficients, senses,
        right-hand sides and objective against the data (small instances only)."""
        import numpy as np
        from quovrapy import _standin
        try:
            model.update()
            got = {k: _standin.raw_get(model, k) for k in ("NumVars", "NumConstrs", "NumNZs")}
            want = {"NumVars": d.nvars, "NumConstrs": d.rows}
            if hasattr(d, "nnz"):
                want["NumNZs"] = d.nnz
            wrong = ["%s %s, expected %s" % (k, got[k], v) for k, v in want.items() if got[k] != v]
            expect = d.expect() if values and hasattr(d, "expect") else {}
            if expect:
                cons, nvars = model.getConstrs(), got["NumVars"]
                loaded = {
                    "A": np.array([[_standin.get_coeff(model, i, j) for j in range(nvars)] for i in range(len(cons))]),
                    "sense": "".join(_standin.raw_get(c, "Sense") for c in cons),
                    "rhs": np.array([_standin.raw_get(c, "RHS") for c in cons]),
                    "obj": np.array([_standin.raw_get(v, "Obj") for v in model.getVars()]),
                    "Q": np.zeros((nvars, nvars)),
                }
                for i, j, v in _standin.qterms(model):
                    loaded["Q"][i, j] += v
                loaded["Q"] = (loaded["Q"] + loaded["Q"].T) / 2   # x'Qx sees only the symmetric part
                for k, v in expect.items():
                    same = loaded[k] == v if isinstance(v, str) else np.allclose(loaded[k].reshape(np.shape(v)), v)
                    if not same:
                        wrong.append("loaded %s differs from the data" % k)
        finally:
            model.dispose()
        return "; ".join(wrong) or None

    def small_operands(self, d):
        """Workload 7: (names, written form of each operation, cleanup)."""
        from quovrapy._problem import Model
        model = Model()
        names = dict(x=model.addMVar(d.n), y=model.addMVar(d.n), X=model.addMVar((d.n, d.n)), t=model.addMVar(()),
                     A=d.A, S=d.S, Q=d.Q, R=d.R)
        model.update()
        names["q"] = names["x"] @ d.Q @ names["x"]
        return names, {op: op for op, _ in SMALL_OPS}, model.dispose

    def small_check(self, kind, result, n):
        """What is wrong with one result of workload 7 (its class and shape), or None."""
        from quovrapy._nucleus import TempConstr
        tk = self.tk
        if kind == "constr":
            if not isinstance(result, TempConstr):
                return "got %s, expected TempConstr" % type(result).__name__
            if result._sense != "<":
                return "sense %r, expected '<'" % (result._sense,)
            result, kind = result._lhs, "lin"
        cls, shape = {"lin": (tk.MLinExpr, (n,)), "lin0": (tk.MLinExpr, ()), "quad": (tk.MQuadExpr, ()),
                      "quadn": (tk.MQuadExpr, (n,))}[kind]
        if not isinstance(result, cls):
            return "got %s, expected %s" % (type(result).__name__, cls.__name__)
        if result.shape != shape:
            return "shape %s, expected %s" % (result.shape, shape)
        return None


OURS_NEEDS = {
    "transport": ["MVar.sum", "MVar.__rmul__", "MLinExpr.sum", "MLinExpr.__le__", "MLinExpr.__ge__"],
    "lp": ["MVar.__rmatmul__", "MLinExpr.__le__"],
    "dense_lp": ["MVar.__rmatmul__", "MLinExpr.__le__"],
    "qp": ["MVar.__matmul__", "MLinExpr.__matmul__", "MQuadExpr.__init__"],
    "lqcp": ["MVar.__sub__", "MVar.__rmul__", "MVar.__pow__", "MLinExpr.__add__", "MLinExpr.__sub__",
             "MLinExpr.__truediv__", "MLinExpr.__rmul__", "MLinExpr.__eq__", "MLinExpr.__pow__",
             "MQuadExpr.__rmul__", "MQuadExpr.__add__", "MQuadExpr.sum"],
}
OURS_TIMED = ("Model(), addMVar, the expressions with the public operators, addConstr (every row loaded into "
              "the stand-in library: coefficients, sense, right-hand side), setObjective, update()")


# ---------------------------------------------------------------- peers

class Linopy:
    name = "linopy"
    timed = {
        "transport": "Model(), add_variables, add_constraints (x.sum), add_objective: the constraints' "
                     "coefficient, variable, sign and rhs arrays materialised in the model (NumPy-backed xarray)",
        "lp": "Model(), add_variables with bounds, A @ x as coefficient * x.isel(nonzeros) grouped by row, "
              "add_constraints, add_objective: materialised constraint arrays",
        "dense_lp": "Model(), add_variables with bounds, (A * x).sum(\"j\") <= b as DataArrays, add_constraints, "
                    "add_objective: materialised constraint arrays",
        "qp": "Model(), add_variables with bounds, the quadratic expression over Q's nonzeros, add_objective",
        "lqcp": "Model(), add_variables, add_constraints over positional slices (isel, relabelled), add_objective "
                "(without its constant term: linopy refuses constants in objectives): materialised constraint arrays",
    }

    def __init__(self):
        import linopy
        import pandas as pd
        import xarray as xr
        self.linopy, self.pd, self.xr = linopy, pd, xr
        self.version = version_of("linopy")

    def transport(self, d):
        pd, xr = self.pd, self.xr
        m = self.linopy.Model()
        i, j = pd.RangeIndex(d.m, name="i"), pd.RangeIndex(d.n, name="j")
        x = m.add_variables(lower=0, coords=[i, j], name="x")
        m.add_constraints(x.sum("j") <= xr.DataArray(d.s, coords=[i]), name="supply")
        m.add_constraints(x.sum("i") >= xr.DataArray(d.d, coords=[j]), name="demand")
        m.add_objective((xr.DataArray(d.C, coords=[i, j]) * x).sum())
        return m

    def _bounded(self, d):
        m = self.linopy.Model()
        j = self.pd.RangeIndex(d.n, name="j")
        return m, j, m.add_variables(lower=0, upper=10, coords=[j], name="x")

    def lp(self, d):
        import numpy as np
        pd, xr = self.pd, self.xr
        m, j, x = self._bounded(d)
        coo = d.A.tocoo()
        terms = xr.DataArray(coo.data, dims="nz") * x.isel(j=xr.DataArray(coo.col, dims="nz"))
        lhs = terms.groupby(pd.Series(coo.row, index=pd.RangeIndex(coo.nnz, name="nz"), name="i")).sum()
        rhs = xr.DataArray(d.b, coords=[pd.RangeIndex(d.n, name="i")]).sel(i=np.unique(coo.row))  # empty rows drop
        m.add_constraints(lhs <= rhs, name="c")
        m.add_objective((xr.DataArray(d.c, coords=[j]) * x).sum())
        return m

    def dense_lp(self, d):
        pd, xr = self.pd, self.xr
        m, j, x = self._bounded(d)
        i = pd.RangeIndex(d.n, name="i")
        m.add_constraints((xr.DataArray(d.A, coords=[i, j]) * x).sum("j") <= xr.DataArray(d.b, coords=[i]), name="c")
        m.add_objective((xr.DataArray(d.c, coords=[j]) * x).sum())
        return m

    def qp(self, d):
        xr = self.xr
        m, j, x = self._bounded(d)
        Q, nz = d.Q, self.pd.RangeIndex(d.Q.nnz, name="nz")
        terms = x.to_linexpr()

        def at(index):   # the variables of each nonzero, along "nz" only
            return terms.isel(j=xr.DataArray(index, coords=[nz])).drop_vars("j")

        m.add_objective((xr.DataArray(Q.data, coords=[nz]) * at(Q.row) * at(Q.col)).sum())
        return m

    def small_operands(self, d):
        pd, xr = self.pd, self.xr
        m = self.linopy.Model()
        i, j, k = (pd.RangeIndex(d.n, name=name) for name in "ijk")
        names = dict(x=m.add_variables(coords=[i], name="x"), y=m.add_variables(coords=[i], name="y"),
                     X=m.add_variables(coords=[i, j], name="X"), t=m.add_variables(name="t"),
                     A=xr.DataArray(d.A, coords=[k, i]), Q=xr.DataArray(d.Q, coords=[k, i]),
                     R=xr.DataArray(d.R, coords=[k, i]))
        names["q"] = (names["Q"] * names["x"].rename(i="k") * names["x"]).sum()
        forms = {op: op for op, _ in SMALL_OPS}
        forms.update({
            "X[1, :] + X[2, :]": "X.isel(i=1, drop=True) + X.isel(i=2, drop=True)",
            "A @ x": '(A * x).sum("i")',
            "S @ x": "n/a: takes no SciPy sparse matrix",
            "x @ Q @ x": '(Q * x.rename(i="k") * x).sum()',
            "x @ Q @ x + y @ R @ y": '(Q * x.rename(i="k") * x).sum() + (R * y.rename(i="k") * y).sum()',
            "x[0] + x[1]": "x.isel(i=0, drop=True) + x.isel(i=1, drop=True)",
            "x @ x": "(x * x).sum()",
        })
        return names, forms, None

    def lqcp(self, d):
        import numpy as np
        xr = self.xr
        N = d.N
        m = self.linopy.Model()
        idx = np.arange(N + 1)
        y = m.add_variables(lower=0, upper=1, coords=[idx, idx], dims=["i", "j"], name="y")
        u = m.add_variables(lower=-1, upper=1, coords=[idx], dims=["i"], name="u")

        def sl(v, i, j=None):
            # v[i, j] by position, labelled from 0 as NumPy's slices are
            s = v.isel(i=i, drop=True) if j is None else v.isel(i=i, j=j, drop=True)
            return s.assign_coords({k: np.arange(s.sizes[k]) for k in s.dims})

        A, B, I = slice(1, None), slice(None, -1), slice(1, -1)
        m.add_constraints((sl(y, A, I) - sl(y, B, I)) / d.dt == 0.5 * (
            sl(y, B, slice(None, -2)) - 2 * sl(y, B, I) + sl(y, B, slice(2, None))
            + sl(y, A, slice(None, -2)) - 2 * sl(y, A, I) + sl(y, A, slice(2, None))) / d.h2, name="pde")
        m.add_constraints(y.isel(i=0, drop=True) == 0, name="init")
        m.add_constraints(sl(y, A, 2) - 4 * sl(y, A, 1) + 3 * sl(y, A, 0) == 0, name="left")
        m.add_constraints((sl(y, A, N - 2) - 4 * sl(y, A, N - 1) + 3 * sl(y, A, N)) / (2 * d.dx)
                          == sl(u, A) - sl(y, A, N), name="right")
        yN = y.isel(i=N, drop=True)
        wy, yt = xr.DataArray(d.wy, coords=[idx], dims=["j"]), xr.DataArray(d.yt, coords=[idx], dims=["j"])
        m.add_objective(0.25 * d.dx * (wy * yN * yN - 2 * wy * yt * yN).sum()
                        + 0.25 * d.a * d.dt * (xr.DataArray(d.wu, coords=[idx], dims=["i"]) * u * u).sum())
        return m


def with_matrices(build):
    """A linopy builder followed by the solver arrays of its model."""
    def run(self, d):
        m = build(self, d)
        matrices = m.matrices   # A, b, sense and the bounds are built here; c and Q on first read
        matrices.c, matrices.Q
        return m, matrices
    return run


class LinopyMatrices(Linopy):
    """linopy's model and then its solver arrays: the step that ends where ours ends."""

    name = "linopy+matrices"
    timed = {key: text + "; then m.matrices with its A, b, sense, bounds, c and Q (the arrays a solver is handed)"
             for key, text in Linopy.timed.items()}
    transport = with_matrices(Linopy.transport)
    lp = with_matrices(Linopy.lp)
    dense_lp = with_matrices(Linopy.dense_lp)
    qp = with_matrices(Linopy.qp)
    lqcp = with_matrices(Linopy.lqcp)


class Cvxpy:
    name = "cvxpy"

    def __init__(self):
        import cvxpy as cp
        self.cp = cp
        solvers = cp.installed_solvers()
        self.solver = next((s for s in ("CLARABEL", "SCS", "OSQP") if s in solvers), None)
        if self.solver is None:
            raise ImportError("no installed solver takes both LPs and QPs (CLARABEL, SCS or OSQP)")
        self.version = version_of("cvxpy")
        step = "problem.get_problem_data(%s): canonicalisation to the solver's matrices" % self.solver
        self.timed = {
            "transport": "Variable, the constraints (cp.sum over axes), Problem, " + step,
            "lp": "Variable with bounds, A @ x <= b, Problem, " + step,
            "dense_lp": "Variable with bounds, A @ x <= b, Problem, " + step,
            "qp": "Variable with bounds, quad_form(x, Q, assume_PSD=True), Problem, " + step,
            "lqcp": "Variables with bounds, the constraints over slices, cp.square objective, Problem, " + step,
        }

    def small_operands(self, d):
        cp = self.cp
        names = dict(x=cp.Variable(d.n), y=cp.Variable(d.n), X=cp.Variable((d.n, d.n)), t=cp.Variable(()), A=d.A,
                     S=d.S, Q=d.Q, R=d.R)
        names["q"] = names["x"] @ d.Q @ names["x"]
        return names, {op: op for op, _ in SMALL_OPS}, None

    def _data(self, objective, constraints):
        return self.cp.Problem(self.cp.Minimize(objective), constraints).get_problem_data(self.solver)

    def transport(self, d):
        cp = self.cp
        x = cp.Variable((d.m, d.n), nonneg=True)
        return self._data(cp.sum(cp.multiply(d.C, x)), [cp.sum(x, axis=1) <= d.s, cp.sum(x, axis=0) >= d.d])

    def lp(self, d):
        x = self.cp.Variable(d.n, bounds=[0.0, 10.0])
        return self._data(d.c @ x, [d.A @ x <= d.b])

    dense_lp = lp

    def qp(self, d):
        x = self.cp.Variable(d.n, bounds=[0.0, 10.0])
        return self._data(self.cp.quad_form(x, d.Q_csr, assume_PSD=True), [])

    def lqcp(self, d):
        cp, N = self.cp, d.N
        y = cp.Variable((N + 1, N + 1), bounds=[0.0, 1.0])
        u = cp.Variable(N + 1, bounds=[-1.0, 1.0])
        constraints = [
            (y[1:, 1:-1] - y[:-1, 1:-1]) / d.dt == 0.5 * (
                y[:-1, :-2] - 2 * y[:-1, 1:-1] + y[:-1, 2:] + y[1:, :-2] - 2 * y[1:, 1:-1] + y[1:, 2:]) / d.h2,
            y[0, :] == 0,
            y[1:, 2] - 4 * y[1:, 1] + 3 * y[1:, 0] == 0,
            (y[1:, N - 2] - 4 * y[1:, N - 1] + 3 * y[1:, N]) / (2 * d.dx) == u[1:] - y[1:, N],
        ]
        objective = (0.25 * d.dx * cp.sum(cp.multiply(d.wy, cp.square(y[N, :] - d.yt)))
                     + 0.25 * d.a * d.dt * cp.sum(cp.multiply(d.wu, cp.square(u))))
        return self._data(objective, constraints)


@contextlib.contextmanager
def quiet_stdout():
    """Silences what a peer's solver library prints at the C level (a banner per model)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


class Pyoptinterface:
    name = "pyoptinterface"
    prints = True

    def __init__(self):
        import pyoptinterface as poi
        from pyoptinterface import highs
        if not highs.autoload_library():
            raise ImportError("its HiGHS library was not found (pip install highsbox)")
        self.poi, self.highs = poi, highs
        self.version = "%s (HiGHS %s)" % (version_of("pyoptinterface"), version_of("highsbox"))
        step = "highs.Model(), add_m_variables, %s, set_objective: every constraint added to the HiGHS model"
        self.timed = {
            "transport": step % "add_linear_constraint per row of quicksum(x[i, :]) and quicksum(x[:, j])",
            "lp": step % "add_m_linear_constraints(A, x, Leq, b)",
            "dense_lp": step % "add_m_linear_constraints(A, x, Leq, b)",
            "qp": step.replace(", %s", "") + " (quicksum of Q.data * x[rows] * x[cols])",
            "lqcp": step % "object-array arithmetic over slices, add_linear_constraint per element",
        }

    def _model(self):
        return self.highs.Model()

    def transport(self, d):
        poi = self.poi
        model = self._model()
        x = model.add_m_variables((d.m, d.n), lb=0.0)
        for i in range(d.m):
            model.add_linear_constraint(poi.quicksum(x[i, :]), poi.Leq, d.s[i])
        for j in range(d.n):
            model.add_linear_constraint(poi.quicksum(x[:, j]), poi.Geq, d.d[j])
        model.set_objective(poi.quicksum(d.C * x))
        return model

    def lp(self, d):
        import numpy as np
        poi = self.poi
        model = self._model()
        x = model.add_m_variables(d.n, lb=0.0, ub=10.0)
        model.add_m_linear_constraints(d.A if isinstance(d.A, np.ndarray) else d.A_array, x, poi.Leq, d.b)
        model.set_objective(poi.quicksum(d.c * x))
        return model

    dense_lp = lp

    def qp(self, d):
        model = self._model()
        x = model.add_m_variables(d.n, lb=0.0, ub=10.0)
        model.set_objective(self.poi.quicksum(d.Q.data * x[d.Q.row] * x[d.Q.col]))
        return model

    def lqcp(self, d):
        poi, N = self.poi, d.N
        model = self._model()
        y = model.add_m_variables((N + 1, N + 1), lb=0.0, ub=1.0)
        u = model.add_m_variables(N + 1, lb=-1.0, ub=1.0)
        pde = (y[1:, 1:-1] - y[:-1, 1:-1]) / d.dt - 0.5 * (
            y[:-1, :-2] - 2 * y[:-1, 1:-1] + y[:-1, 2:] + y[1:, :-2] - 2 * y[1:, 1:-1] + y[1:, 2:]) / d.h2
        for rows in (pde.flat, y[0, :], y[1:, 2] - 4 * y[1:, 1] + 3 * y[1:, 0],
                     (y[1:, N - 2] - 4 * y[1:, N - 1] + 3 * y[1:, N]) / (2 * d.dx) - (u[1:] - y[1:, N])):
            for e in rows:
                model.add_linear_constraint(e, poi.Eq, 0.0)
        diff = y[N, :] - d.yt
        model.set_objective(0.25 * d.dx * poi.quicksum(d.wy * diff * diff)
                            + 0.25 * d.a * d.dt * poi.quicksum(d.wu * u * u))
        return model


PEERS = {"linopy": Linopy, "linopy+matrices": LinopyMatrices, "cvxpy": Cvxpy, "pyoptinterface": Pyoptinterface}


# ---------------------------------------------------------------- runs

def version_of(dist):
    try:
        from importlib.metadata import version
        return version(dist)
    except Exception:
        return "?"


def git_head():
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
    except Exception:
        return "?"


def measure(fn, data, repeats, budget):
    """(best time, stand-in share of that run, runs, last result) over up to `repeats` runs;
    repeating stops once the runs together exceed `budget` seconds (a run longer than half
    the budget is not repeated)."""
    runs, spent, result = [], 0.0, None
    for _ in range(repeats):
        result = None     # the previous run's model goes outside the timing
        gc.collect()
        CLOCK.total = 0.0
        t = time.perf_counter()
        result = fn(data)
        elapsed = time.perf_counter() - t
        runs.append((elapsed, CLOCK.total))
        spent += elapsed
        if (len(runs) == 1 and elapsed > budget / 2) or spent > budget:
            break
    best = min(runs)
    return best[0], best[1], len(runs), result


class Result:
    def __init__(self, lib, workload, size, seconds=None, standin=None, runs=0, note=None, timed=""):
        self.lib, self.workload, self.size = lib, workload, size
        self.seconds, self.standin, self.runs, self.note, self.timed = seconds, standin, runs, note, timed
        self.cold = self.cold_note = None


COLD_TIMEOUT = 1800   # seconds for one fresh process (imports, data and one build)


def cold_build(lib, key, size):
    """(seconds, note): the first build of the workload in a fresh process, after its imports
    and its data (run by this script's --cold)."""
    cmd = [sys.executable, os.path.abspath(__file__), "--cold", "%s:%s:%s" % (lib, key, size)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=COLD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "first build: timed out"
    for line in reversed(out.stdout.splitlines()):
        if line.startswith("COLD "):
            return float(line.split()[1]), None
    last = (out.stderr.strip() or out.stdout.strip() or "no figure").splitlines()[-1]
    return None, "first build failed: " + last[:200]


def cold_main(spec):
    """The child of cold_build: one build, timed, its time printed as "COLD <seconds>"."""
    name, key, size = spec.split(":")
    libs, _ = load_libraries([name])
    if not libs:
        sys.exit(1)
    lib, method, make = libs[0], WORKLOADS[key][1], WORKLOADS[key][2]
    data = make(int(size))
    gc.collect()
    with quiet_stdout() if getattr(lib, "prints", False) else contextlib.nullcontext():
        t = time.perf_counter()
        result = getattr(lib, method)(data)
        elapsed = time.perf_counter() - t
    del result
    print("COLD %.6f" % elapsed, flush=True)


WORKLOADS = {
    # key: (title, builder method, data maker, full sizes, quick sizes, size label, smoke-test size)
    "1": ("transportation LP", "transport", transport_data, [1000], [300], "m = n = {}", 3),
    "2": ("sparse LP", "lp", lambda n: sparse_lp_data(n, 10 * n), [100000], [10000], "n = {}, 10 n nonzeros", 20),
    "3": ("dense-block LP", "dense_lp", dense_lp_data, [2000], [500], "{0} x {0} dense", 4),
    "4": ("quadratic objective", "qp", lambda n: qp_data(n, 10 * n), [100000], [10000], "n = {}, ~10 n nonzeros",
          20),
    "5": ("LQCP", "lqcp", lqcp_data, [500, 1000], [100, 200], "N = {}", 4),
}
SCALING = {"1": ([100, 300, 1000, 2000], [50, 100, 200, 300]), "5": ([100, 200, 500, 1000], [25, 50, 100, 200])}


def run_workload(key, sizes, libs, ours, args, results):
    title, method, make, _, _, label, _ = WORKLOADS[key]
    for size in sizes:
        data = make(size)
        what = "workload %s (%s), %s" % (key, title, label.format(size))
        print("\n== %s, %d variables" % (what, data.nvars), flush=True)
        for lib in libs:
            if lib is ours:
                res = run_ours(ours, key, method, make, size, data, args)
            else:
                res = Result(lib.name, key, size, timed=lib.timed[method])
                fn = getattr(lib, method)
                try:
                    with quiet_stdout() if getattr(lib, "prints", False) else contextlib.nullcontext():
                        res.seconds, _, res.runs, out = measure(fn, data, args.repeats, args.budget)
                        del out
                except Exception as e:   # a peer that cannot build this model is reported, not hidden
                    res.note = "failed: %s: %s" % (type(e).__name__, str(e).splitlines()[0][:200] if str(e) else "")
            if res.seconds is not None:
                res.cold, res.cold_note = cold_build(res.lib, key, size)
            results.append(res)
            report(res, results)
        del data
        gc.collect()


def run_ours(ours, key, method, make, size, data, args):
    res = Result("ours", key, size, timed=OURS_TIMED)
    missing = ours.missing(OURS_NEEDS[method])
    if missing:
        res.note = "not yet available: " + ", ".join(missing)
        return res
    fn = getattr(ours, method)
    small = make(WORKLOADS[key][6])
    try:
        model = fn(small)
    except (TypeError, AttributeError, NotImplementedError) as e:   # an operator not built yet
        res.note = "not yet available: %s: %s" % (type(e).__name__, e)
        return res
    except Exception as e:
        res.note = "failed on a small instance: %s: %s" % (type(e).__name__, e)
        return res
    problem = Ours.check(model, small, values=True)
    if problem:
        res.note = "check failed on a small instance: " + problem
        return res
    res.seconds, res.standin, res.runs, model = measure(fn, data, args.repeats, args.budget)
    problem = Ours.check(model, data)
    if problem:
        res.note = "check failed: " + problem
    return res


def report(res, results):
    if res.seconds is None:
        print("  %-15s %s" % (res.lib, res.note), flush=True)
        return
    ours = ours_result(results, res.workload, res.size)
    ratio = " %7.2fx ours" % (res.seconds / ours.seconds) if ours is not None and res.lib != "ours" else ""
    share = ""
    if res.standin is not None:
        share = " (stand-in %.3f s, system %.3f s)" % (res.standin, res.seconds - res.standin)
    cold = "; first build in a fresh process %.3f s" % res.cold if res.cold is not None else ""
    print("  %-15s %9.3f s%s%s, %d run%s%s%s\n  %15s timed: %s" % (
        res.lib, res.seconds, ratio, share, res.runs, "" if res.runs == 1 else "s", cold,
        "".join("; " + n for n in (res.note, res.cold_note) if n), "", res.timed), flush=True)


def ours_result(results, workload, size):
    for r in results:
        if r.lib == "ours" and r.workload == workload and r.size == size and r.seconds is not None:
            return r
    return None


def fit_slope(points):
    """Least-squares slope of log(time) against log(size)."""
    if len(points) < 2:
        return None
    xs = [math.log(p[0]) for p in points]
    ys = [math.log(p[1]) for p in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else None


def scaling_points(results, key, lib, sizes):
    points = []
    for size in sizes:
        r = next((r for r in results if r.lib == lib and r.workload == key and r.size == size and r.seconds), None)
        if r is not None:
            points.append((nvars_of(key, size), r.seconds))
    return points


def nvars_of(key, size):
    return size * size if key == "1" else (size + 1) ** 2 + size + 1


# ---------------------------------------------------------------- small operands (workload 7)

# (operation as ours and cvxpy write it, what ours gives: "lin" an MLinExpr of shape (n,), "lin0"
# one of shape (), "quad" an MQuadExpr of shape (), "quadn" one of shape (n,), "constr" a constraint)
SMALL_FIRST = (
    ("x + y", "lin"), ("2*x + y - 1", "lin"), ("X[1, :] + X[2, :]", "lin"), ("x + y <= 1", "constr"),
    ("-x", "lin"), ("2 * x", "lin"), ("A @ x", "lin"), ("S @ x", "lin"), ("x @ Q @ x", "quad"),
)
SMALL_SUMS = (
    ("x - t", "lin"), ("q + q", "quad"), ("x @ Q @ x + y @ R @ y", "quad"), ("q + x", "quadn"),
    ("x[0] + x[1]", "lin0"), ("x @ x", "quad"),
)
SMALL_OPS = SMALL_FIRST + SMALL_SUMS
SMALL_NOTES = {"A @ x": " (dense n x n)", "S @ x": " (CSR n x n)", "x @ Q @ x + y @ R @ y": " (R like Q)"}
SMALL_SIZES = (3, 100)
SMALL_LIBS = ("ours", "cvxpy", "linopy")
# Each group's targets, judged on its own: the geometric mean of the ratios at most `geomean`
# (aiming at `aim`) at the sizes in `sizes`, and no ratio above `cap[n]`; at n = 100 a sum row
# may stay above its cap where the arrays its result must own set a floor: within 1.5 times a
# plain copy of them (SMALL_FLOORS), or by design (`q + x` keeps one QuadExpr per element, each
# holding q's n * n terms; its ratio is left out of the geometric mean there).
SMALL_GROUPS = (
    ("the first nine", [op for op, _ in SMALL_FIRST], dict(geomean=1.0, aim=0.5, sizes=(3,), cap={3: 5.0})),
    ("broadcasts and quadratic sums", [op for op, _ in SMALL_SUMS],
     dict(geomean=1.0, aim=0.5, sizes=(3, 100), cap={3: 3.0, 100: 3.0})),
)
SMALL_BY_DESIGN = {"q + x"}
SMALL_FLOOR_SLACK = 1.5


JOINED_PARTS = "numpy.concatenate of both parts' values, rows and columns, the second's shifted"
SMALL_FLOOR_COPIES = {
    "q + q": JOINED_PARTS,
    "x @ Q @ x + y @ R @ y": JOINED_PARTS,
    "q + x": "n copies of three lists of q's n * n terms: each element's coefficients and variables",
}


def small_floors(d):
    """{operation: (statement, names)}: the plain copy of the arrays or lists a result must own
    (SMALL_FLOOR_COPIES), timed as the operations are (dense Q and R: n * n stored entries)."""
    import numpy as np
    import scipy.sparse as sp
    P, T = sp.coo_matrix(d.Q), sp.coo_matrix(d.R)
    joined = ("numpy.concatenate([a.data, b.data]); numpy.concatenate([a.row, b.row + n]); "
              "numpy.concatenate([a.col, b.col + n])")
    return {
        "q + q": (joined, dict(numpy=np, a=P, b=P, n=d.n)),
        "x @ Q @ x + y @ R @ y": (joined, dict(numpy=np, a=P, b=T, n=d.n)),
        "q + x": ("[(c[:], c[:], c[:]) for _ in range(n)]", dict(c=[float(v) for v in P.data], n=d.n)),
    }


def per_call(stmt, names, min_loop):
    """(seconds per call, calls per loop): the best of three loops of the same number of calls,
    that number grown until one loop lasts at least `min_loop` seconds; collector on."""
    timer = timeit.Timer(stmt, setup="gc.enable()", globals=dict(names, gc=gc))
    number = 1
    while True:
        t = timer.timeit(number)
        if t >= min_loop:
            break
        number = max(2 * number, math.ceil(1.2 * number * min_loop / t)) if t > 0 else 1000 * number
    return min(timer.repeat(repeat=3, number=number)) / number, number


def run_small(libs, args):
    """Workload 7: {n: {operation: {library: (microseconds or None, note)}}}. Each library
    writes the operations in its own form; each result of ours is checked once before timing,
    so that a broken operator is reported, never timed."""
    ours = next((lib for lib in libs if lib.name == "ours"), None)
    libs = [lib for lib in libs if lib.name in SMALL_LIBS]
    min_loop = 0.02 if args.quick else 0.05
    small = {}
    for n in SMALL_SIZES:
        d = small_data(n)
        cells = small[n] = {op: {} for op, _ in SMALL_OPS}
        print("\n== workload 7 (small operands), n = %d" % n, flush=True)
        operands = {}
        for lib in libs:
            try:
                operands[lib.name] = lib.small_operands(d)
            except Exception as e:
                for op in cells:
                    cells[op][lib.name] = (None, "operands failed: %s: %s" % (type(e).__name__, e))
        # the libraries one after the other per operation, so that a change in the machine's load
        # during the run moves both sides of a ratio alike
        for op, kind in SMALL_OPS:
            for lib in libs:
                if lib.name in operands:
                    names, forms, _ = operands[lib.name]
                    cells[op][lib.name] = small_cell(lib, ours, forms[op], kind, names, n, min_loop)
        for op, (stmt, names) in small_floors(d).items():
            cells[op]["floor"] = (per_call(stmt, names, min_loop)[0] * 1e6, None)
        for _, _, cleanup in operands.values():
            if cleanup is not None:
                cleanup()
        del operands
        gc.collect()
        for line in small_table(small, n):
            print("  " + line)
        for line in small_summary(small, n):
            print("  " + line, flush=True)
    return small


def small_cell(lib, ours, form, kind, names, n, min_loop):
    if form.startswith("n/a"):
        return None, form
    try:
        result = eval(form, dict(names))
        problem = ours.small_check(kind, result, n) if lib is ours else None
        del result
    except Exception as e:
        return None, "failed: %s: %s" % (type(e).__name__, str(e).splitlines()[0][:200] if str(e) else "")
    if problem:
        return None, "check failed: " + problem
    seconds, _ = per_call(form, names, min_loop)
    return seconds * 1e6, None


def small_us(v):
    return "%.3g" % v if v < 999.5 else "%.0f" % v


def small_ratios(small, n, ops=None):
    """[(operation, ours / cvxpy)] for the operations (of `ops`, else all) both measured."""
    out = []
    for op in ops if ops is not None else [op for op, _ in SMALL_OPS]:
        cell = small[n][op]
        if cell.get("ours", (None,))[0] is not None and cell.get("cvxpy", (None,))[0] is not None:
            out.append((op, cell["ours"][0] / cell["cvxpy"][0]))
    return out


def small_table(small, n):
    """Workload 7's table at size n, markdown (also printed as it stands)."""
    lines = ["| operation | ours (us) | cvxpy (us) | ratio ours / cvxpy | linopy (us) |", "|---|---|---|---|---|"]
    ratios = dict(small_ratios(small, n))
    for op, _ in SMALL_OPS:
        cells = []
        for lib in SMALL_LIBS:
            us, note = small[n][op].get(lib, (None, "not run"))
            cells.append(small_us(us) if us is not None else note)
        ratio = "%.2fx" % ratios[op] if op in ratios else "n/a"
        lines.append("| `%s`%s | %s | %s | %s | %s |" % (op, SMALL_NOTES.get(op, ""), cells[0], cells[1], ratio,
                                                          cells[2]))
    return lines


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def small_floor_lines(small, n):
    """Each floor row's plain copy at size n, and ours against it."""
    lines = []
    for op, what in SMALL_FLOOR_COPIES.items():
        floor, ours = small[n][op].get("floor", (None,))[0], small[n][op].get("ours", (None,))[0]
        if floor is not None and ours is not None:
            lines.append("`%s`: floor %s us (%s); ours %.2fx the floor" % (op, small_us(floor), what, ours / floor))
    return lines


def small_summary(small, n):
    """Per group of operations, the geometric mean and the largest of the ratios at size n and
    the group's targets where they are judged at that size; then the floors."""
    lines = []
    for title, ops, targets in SMALL_GROUPS:
        ratios = small_ratios(small, n, ops)
        if not ratios:
            lines.append("%s: no ratio of ours to cvxpy (one of them did not run)" % title)
            continue
        missing = [op for op in ops if op not in dict(ratios)]
        # A row bound to its floor by design stays out of the mean above the smallest size.
        left_out = [op for op, _ in ratios if n != SMALL_SIZES[0] and op in SMALL_BY_DESIGN]
        counted = [(op, r) for op, r in ratios if op not in left_out]
        geomean = geometric_mean([r for _, r in counted])
        top_op, top = max(ratios, key=lambda item: item[1])
        lines.append("%s: geometric mean of ours / cvxpy over %d operation%s: %.2fx%s; largest: %.2fx (`%s`)%s" % (
            title, len(counted), "" if len(counted) == 1 else "s", geomean,
            " (" + ", ".join("`%s`" % op for op in left_out) + " left out: its floor is set by design)" if left_out else "",
            top, top_op, "; not measured: " + ", ".join("`%s`" % op for op in missing) if missing else ""))
        if n not in targets["sizes"]:
            continue
        if missing:
            lines.append("%s: targets not judged: not every operation was measured" % title)
            continue
        cap = targets["cap"][n]
        above, excused = [], []
        for op, r in ratios:
            if r <= cap:
                continue
            floor = small[n][op].get("floor", (None,))[0]
            if n != SMALL_SIZES[0] and (op in SMALL_BY_DESIGN or
                                        (floor and small[n][op]["ours"][0] <= SMALL_FLOOR_SLACK * floor)):
                excused.append("`%s` %.2fx" % (op, r))
            else:
                above.append("`%s` %.2fx" % (op, r))
        lines += [
            "%s: target geometric mean at most %.1fx: %s; aiming at %.1fx: %s" % (
                title, targets["geomean"], "met" if geomean <= targets["geomean"] else "missed", targets["aim"],
                "met" if geomean <= targets["aim"] else "not yet"),
            "%s: target no operation above %.0fx: %s%s" % (
                title, cap, "met" if not above else "missed (%s)" % ", ".join(above),
                " (above it by their floors: %s)" % ", ".join(excused) if excused else ""),
        ]
    # At the smallest size the copies cost next to nothing: the floors speak only above it.
    return lines + (small_floor_lines(small, n) if n != SMALL_SIZES[0] else [])


# ---------------------------------------------------------------- output

def environment(libs):
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    versions = [("ours", "git %s" % git_head())] + [(lib.name, lib.version) for lib in libs if lib.name != "ours"]
    versions += [(d, version_of(d)) for d in ("numpy", "scipy", "pandas", "xarray", "matplotlib")]
    return cores, usable, versions


def target_lines(results):
    """Ours against the fastest peer, per workload and size (target: at most 0.5)."""
    out = []
    for key in WORKLOADS:
        for size in sorted({r.size for r in results if r.workload == key}):
            ours = ours_result(results, key, size)
            peers = [r for r in results if r.workload == key and r.size == size and r.lib != "ours" and r.seconds]
            if ours is None or not peers:
                continue
            best = min(peers, key=lambda r: r.seconds)
            out.append("workload %s, %s: ours %.3f s = %.2f x the fastest peer (%s %.3f s)%s" % (
                key, WORKLOADS[key][5].format(size), ours.seconds, ours.seconds / best.seconds, best.lib,
                best.seconds, "" if ours.seconds <= 0.5 * best.seconds else "  [target 0.5 missed]"))
    return out


def command_line(args):
    """The command that made this run, as the files say it (the flags that differ from the defaults)."""
    flags = [" --quick"] if args.quick else []
    flags += [" --%s %s" % (name, value) for name, value, default in (
        ("only", args.only, ONLY_DEFAULT), ("libs", args.libs, ",".join(LIBS))) if value != default]
    return "bench/run.py" + "".join(flags)


SMALL_HEADING = "## Workload 7: small operands"
HOW_TAKEN = ("These figures are one run of this script on a machine running nothing else; run on a loaded machine "
             "they come out up to twice as high. A change between two builds of ours is judged only from runs of "
             "both taken in turn (`bench/interleaved.py`: the ratio of each pair, its median and spread), never "
             "from two such documents.")


def small_section(small, libs, args):
    """Workload 7's section of benchmarks.md; it says which run made it, since a run of workload
    7 alone replaces only this section."""
    by_name = {lib.name: lib for lib in libs}
    versions = ["ours git %s" % git_head()] + ["%s %s" % (name, by_name[name].version) for name in SMALL_LIBS[1:]
                                               if name in by_name]
    versions += ["%s %s" % (d, version_of(d)) for d in ("numpy", "scipy")]
    lines = [
        SMALL_HEADING, "",
        "Measured by `%s` on %s (%s), %d cores, Python %s: %s." % (
            command_line(args), platform.platform(), platform.machine() or "?", os.cpu_count(),
            platform.python_version(), ", ".join(versions)),
        "",
        "One operator call on operands built once, as a model built one slice at a time pays it per call "
        "(`for t in T: m.addConstr(x[t, :] + y[t, :] <= cap[t])`). Each figure is microseconds per call: the "
        "best of three loops of the same number of calls (each loop at least %.2f s), garbage collector on, each "
        "call's result released inside the loop. **Ratio: ours / cvxpy, the ratio to CVXPY; below 1 ours is "
        "faster.** linopy stands for reference." % (0.02 if args.quick else 0.05),
        "",
        HOW_TAKEN,
        "",
        "Operands: ours, a stand-in `Model` with `x = m.addMVar(n)`, `y = m.addMVar(n)`, `X = m.addMVar((n, n))`, "
        "`t = m.addMVar(())` and `m.update()`; cvxpy, `cp.Variable(n)` twice, `cp.Variable((n, n))` and "
        "`cp.Variable(())`; linopy, variables over a `RangeIndex` `i` (`X` over `i` and `j`, `t` over none). `A` is "
        "a dense float64 n x n array (standard normal), `S` a SciPy CSR matrix (`sp.random(n, n, density=0.5, "
        "format=\"csr\", random_state=0)` plus the identity), `Q` the symmetric positive semidefinite `B @ B.T`, "
        "`R` another like it, and `q = x @ Q @ x` built once. Each result of ours is checked once before the "
        "timing (its class and shape), so that a broken operator is reported, never timed.",
        "",
        "The first nine operations and the six after them (broadcasts of an operand without dimensions, sums of "
        "quadratic expressions, operands of one element) are judged as two groups. Where a result must own arrays "
        "that grow with n (the stored parts of a quadratic sum, n elements each holding q's terms for `q + x`), "
        "their plain copy is timed too (the floor) and ours is shown against it.",
    ]
    for n in SMALL_SIZES:
        if n not in small:
            continue
        lines += ["", "### n = %d" % n, ""] + small_table(small, n) + [""]
        lines += ["- " + line for line in small_summary(small, n)]
    lines += [
        "", "Written forms: ours and cvxpy as in the first column (cvxpy takes `x @ Q @ x` as written and makes "
        "a `quad_form` of it); linopy, the same except `X.isel(i=1, drop=True) + X.isel(i=2, drop=True)`, "
        "`(A * x).sum(\"i\")` with `A` a DataArray over (`k`, `i`), `(Q * x.rename(i=\"k\") * x).sum()` with `Q` "
        "one over (`k`, `i`), and no `S @ x`: linopy takes no SciPy sparse matrix (workload 2 builds that product "
        "from the nonzeros by hand). `x + y <= 1` builds a constraint object in all three, added to no model. "
        "linopy writes `x[0] + x[1]` as `x.isel(i=0, drop=True) + x.isel(i=1, drop=True)`, `x @ x` as `(x * x).sum()` and "
        "`x @ Q @ x + y @ R @ y` as the sum of two products written as `x @ Q @ x` is (`q` is that product).",
    ]
    return lines


def replace_small_section(path, section):
    """Puts workload 7's section into the file at `path` in place of the one there (before the
    targets if it has none, or at the end), keeping everything else; False if there is no file."""
    if not os.path.exists(path):
        return False
    with open(path) as f:
        lines = f.read().splitlines()
    if SMALL_HEADING in lines:
        start = lines.index(SMALL_HEADING)
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    else:
        start = end = lines.index("## Targets") if "## Targets" in lines else len(lines)
    tail = lines[end:]
    lines = lines[:start] + section + ([""] if tail else []) + tail
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return True


def write_markdown(path, results, libs, args, skipped, elapsed, slopes, small):
    cores, usable, versions = environment(libs)
    lines = [
        "# Benchmarks: building models side by side with the modelling libraries users would pick instead",
        "",
        "Written by `%s` in %.0f s on %s (%s), %d cores (%d usable), Python %s." % (
            command_line(args), elapsed, platform.platform(), platform.machine() or "?", cores, usable,
            platform.python_version()),
        "Each time is the minimum of the runs shown, garbage collector on; the first build is one run in a fresh "
        "process, after the imports and the data (what a script that builds one model pays). Ratio: the "
        "library's time over ours (above 1: ours is faster). Ours ends with `model.update()`; `linopy+matrices` "
        "is linopy's step followed by `m.matrices` (the arrays a solver is handed), the line that ends where "
        "ours ends.",
        "",
        HOW_TAKEN,
        "",
        "Ours runs through the platform stand-in. Its share is the time spent inside the stand-in Model's entry "
        "points (`Model()`, `addMVar`, `addConstr`, `setObjective`, `update`: creating the elements and loading "
        "every row into its library). Everything else counts as the system's, including the platform's scalar "
        "operators (the stand-in's `LinExpr`, `QuadExpr` and `Var` arithmetic) that NumPy's object loops call "
        "element by element.",
        "",
        "| library | version |", "|---|---|",
    ]
    lines += ["| %s | %s |" % v for v in versions]
    lines += [""] + ["Skipped: %s: %s" % s for s in skipped]
    for key, (title, method, _, _, _, label, _) in WORKLOADS.items():
        rows = [r for r in results if r.workload == key]
        if not rows:
            continue
        lines += ["", "## Workload %s: %s" % (key, title), "",
                  "| library | size | time (s) | ratio to ours | stand-in share (s) | runs | first build (s) |",
                  "|---|---|---|---|---|---|---|"]
        for r in rows:
            ours = ours_result(results, r.workload, r.size)
            if r.seconds is None:
                time_cell, ratio = r.note, ""
            else:
                time_cell = "%.3f" % r.seconds + (" (%s)" % r.note if r.note else "")
                ratio = "%.2f" % (r.seconds / ours.seconds) if ours is not None else "n/a"
            share = "%.3f" % r.standin if r.standin is not None else ""
            cold = "%.3f" % r.cold if r.cold is not None else (r.cold_note or "")
            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (r.lib, label.format(r.size), time_cell, ratio, share,
                                                               r.runs or "", cold))
        lines += ["", "What was timed:", ""]
        lines += ["- %s: %s" % (lib.name, OURS_TIMED if lib.name == "ours" else lib.timed[method]) for lib in libs]
    lines += ["", "## Workload 6: scaling", "",
              "Slope of log(time) against log(number of variables), least squares over the sizes measured "
              "(1 is linear).", "", "| library | transportation LP | LQCP |", "|---|---|---|"]
    for lib in libs:
        lines.append("| %s | %s | %s |" % (lib.name, *[("%.2f" % slopes[(lib.name, k)]) if slopes.get((lib.name, k))
                                                         is not None else "n/a" for k in ("1", "5")]))
    lines += ["", "![time against size, log-log](benchmarks.png)"]
    if small:
        lines += [""] + small_section(small, libs, args)
    lines += ["", "## Targets", ""]
    lines += ["- " + t for t in target_lines(results)] or ["- no figure of ours yet"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_plot(path, results, libs, sizes):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as e:
        print("plot skipped: matplotlib does not import (%s)" % e)
        return False
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5))
    for ax, key in zip(axes, ("1", "5")):
        for lib in libs:
            points = scaling_points(results, key, lib.name, sizes[key])
            if points:
                ax.loglog(*zip(*points), marker="o", label=lib.name)
        ax.set_title("workload 6: %s" % WORKLOADS[key][0])
        ax.set_xlabel("variables")
        ax.set_ylabel("seconds (min of runs)")
        ax.grid(True, which="both", alpha=0.3)
        if ax.get_lines():
            ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# ---------------------------------------------------------------- main

def load_libraries(names):
    libs, skipped = [], []
    for name in names:
        try:
            libs.append(Ours() if name == "ours" else PEERS[name]())
        except Exception as e:
            reason = "%s: %s" % (type(e).__name__, e)
            if name == "ours":
                reason += " (build with tools/build.sh and run with PYTHONPATH=build/dev/pkg)"
            print("skipped: %s: %s" % (name, reason), flush=True)
            skipped.append((name, reason))
    return libs, skipped


ONLY_DEFAULT = "1,2,3,4,5,6,7"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true", help="small sizes, fewer runs (a few minutes)")
    p.add_argument("--out", default=os.path.join(ROOT, "docs"), help="where benchmarks.md and .png go")
    p.add_argument("--only", default=ONLY_DEFAULT, help="workloads to run, e.g. 1,5")
    p.add_argument("--libs", default=",".join(LIBS), help="libraries to run, e.g. ours,cvxpy")
    p.add_argument("--cold", metavar="LIB:WORKLOAD:SIZE", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.cold:
        return cold_main(args.cold)
    args.repeats, args.budget = (2, 4.0) if args.quick else (3, 40.0)
    start = time.perf_counter()
    assert gc.isenabled()
    libs, skipped = load_libraries([n for n in args.libs.split(",") if n])
    ours = next((lib for lib in libs if lib.name == "ours"), None)
    only = set(args.only.split(","))
    results = []
    scaling_sizes = {k: SCALING[k][1 if args.quick else 0] for k in SCALING}
    for key in ("1", "2", "3", "4", "5"):
        sizes = WORKLOADS[key][4 if args.quick else 3]
        if key in SCALING and "6" in only:
            sizes = sorted(set(sizes) | set(scaling_sizes[key]))   # workload 6 sweeps 1 and 5
        if key in only or (key in SCALING and "6" in only):
            run_workload(key, sizes, libs, ours, args, results)
    small = run_small(libs, args) if "7" in only else {}
    elapsed = time.perf_counter() - start
    os.makedirs(args.out, exist_ok=True)
    md = os.path.join(args.out, "benchmarks.md")
    if only == {"7"}:   # quick enough to rerun on its own: the large workloads' figures stay
        section = small_section(small, libs, args)
        if not replace_small_section(md, section):
            with open(md, "w") as f:
                f.write("\n".join(["# Benchmarks", ""] + section) + "\n")
        print("\nwrote the small-operand section of %s in %.0f s" % (md, elapsed))
        return
    slopes = {(lib.name, k): fit_slope(scaling_points(results, k, lib.name, scaling_sizes[k]))
              for lib in libs for k in SCALING}
    print("\nworkload 6, slope of log(time) against log(variables) (1 is linear):")
    for lib in libs:
        print("  %-15s transport %s, LQCP %s" % (lib.name, *[
            "%.2f" % slopes[(lib.name, k)] if slopes[(lib.name, k)] is not None else "n/a" for k in SCALING]))
    print("\nours against the fastest peer (target: at most 0.5):")
    for line in target_lines(results) or ["no figure of ours yet"]:
        print("  " + line)
    write_markdown(md, results, libs, args, skipped, elapsed, slopes, small)
    plotted = write_plot(os.path.join(args.out, "benchmarks.png"), results, libs, scaling_sizes)
    print("\nwrote %s%s in %.0f s" % (md, " and benchmarks.png" if plotted else "", elapsed))


if __name__ == "__main__":
    main()
