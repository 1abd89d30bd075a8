"""Speed of MLinExpr sums: the full form of 2 * x + y - 1 over (100, 100, 100) variables, the
compact A @ x + B @ y - c, and x.sum(axis=0) of a (1000, 1000) MVar.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_mlinexpr_add.py
Each figure is the best of several repeats, measured in this one run with the garbage
collector on, as users run. Targets:
- full form: each element array the algorithms create costs at most 1.5 _zeros_full of that
  shape, and the whole is at least 30x faster than a plain Python loop building the same
  scalar expressions from the stand-in's Var/LinExpr;
- compact: at most 1.2x the two CSR copies of A and B that the products must make;
- sum: the time per term, in _zeros_full elements.
"""
import os

# The benchmark calls no BLAS routine; idle BLAS threads only add noise on small machines.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import gc  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

from benchtime import best  # noqa: E402
from quovrapy._problem import Model  # noqa: E402
from quovrapy._tensorkit import MLinExpr  # noqa: E402


def count_full_arrays(fn, size):
    """The number of full-form MLinExpr objects over `size` elements that fn() constructs."""
    init = vars(MLinExpr)["__init__"]
    made = []

    def counting(self, wraponly=None, matmulparts=None, b=None):
        if wraponly is not None and getattr(wraponly, "size", 0) == size:
            made.append(1)
        return init(self, wraponly, matmulparts, b)

    MLinExpr.__init__ = counting
    try:
        fn()
    finally:
        MLinExpr.__init__ = init
    return len(made)


def full_form(model):
    shape, cells = (100, 100, 100), 10**6
    x = model.addMVar(shape)
    y = model.addMVar(shape)
    model.update()
    zeros = best(lambda: MLinExpr._zeros_full(shape))
    print(f"_zeros_full{shape}: {zeros * 1e3:7.1f} ms ({zeros / cells * 1e9:.0f} ns per element) = 1 unit")

    xs, ys = x._vararr.ravel().tolist(), y._vararr.ravel().tolist()
    loop = best(lambda: [2 * a + b - 1 for a, b in zip(xs, ys)], 3)
    print(f"Python loop of scalar expressions: {loop * 1e3:7.1f} ms ({loop / zeros:.2f} units)")

    steps = [
        ("2 * x", lambda: 2 * x),
        ("e + y (e full)", lambda e=MLinExpr._from_mvar(x): e + y),
        ("e - 1 (e full)", lambda e=MLinExpr._from_mvar(x): e - 1),
        ("2 * x + y - 1", lambda: 2 * x + y - 1),
    ]
    for label, fn in steps:
        t = best(fn, 3)
        arrays = count_full_arrays(fn, cells)
        per = f"{t / zeros / arrays:.2f} units per array (target <= 1.5)" if arrays else "no full array"
        line = f"  {label:16s} {t * 1e3:7.1f} ms = {t / zeros:5.2f} units, {arrays} full arrays, {per}"
        if label == "2 * x + y - 1":
            line += f"; {loop / t:.1f}x faster than the loop (target >= 30)"
        print(line)


def compact(model):
    n = 100_000
    rng = np.random.default_rng(0)
    A = sp.csr_matrix(sp.random(n, n, density=1e-4, format="csr", random_state=rng))
    B = sp.csr_matrix(sp.random(n, n, density=1e-4, format="csr", random_state=rng))
    c = rng.standard_normal(n)
    x = model.addMVar(n)
    y = model.addMVar(n)
    model.update()

    def copies():
        return (sp.csr_matrix(A, dtype=np.float64, copy=True), sp.csr_matrix(B, dtype=np.float64, copy=True))

    base = best(copies, 7)
    print(f"two float64 CSR copies ({A.nnz} + {B.nnz} nonzeros): {base * 1e3:7.2f} ms = 1 unit")
    Ax, By = A @ x, B @ y
    steps = [
        ("A @ x + B @ y - c", lambda: A @ x + B @ y - c),
        ("  A @ x, B @ y", lambda: (A @ x, B @ y)),
        ("  (A @ x) + (B @ y)", lambda: Ax + By),
        ("  (Ax + By) - c", lambda e=Ax + By: e - c),
    ]
    for label, fn in steps:
        t = best(fn, 7)
        target = " (target <= 1.2)" if label == "A @ x + B @ y - c" else ""
        print(f"  {label:22s} {t * 1e3:7.2f} ms = {t / base:.2f} units{target}")


def sum_axis(model):
    shape = (1000, 1000)
    x = model.addMVar(shape)
    model.update()
    zeros = best(lambda: MLinExpr._zeros_full(shape[1:]), 7)
    total = best(lambda: x.sum(axis=0), 5)
    terms = x.size
    per_element = zeros / shape[1]
    print(f"x.sum(axis=0) of {shape}: {total * 1e3:7.2f} ms, {total / terms * 1e9:.1f} ns per term "
          f"= {total / terms / per_element:.2f} _zeros_full elements per term")


def main():
    assert gc.isenabled()
    for part in (full_form, compact, sum_axis):
        model = Model()
        part(model)
        model.dispose()


if __name__ == "__main__":
    main()
