"""Speed of the one-pass full-form operators and sums against the general road they replace.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_fused.py [N]
The general road is taken by replacing the module-level name `_isscalar` with an equal
wrapper (the one-pass kernels run only while the names the operators look up are the
module's own). Figures are the best of several repeats in this one run, collector on.
Targets:
- 2 * x + y - 1 full form on (100, 100, 100): at least 1.5x faster than a plain Python loop
  over the platform's scalar expressions;
- the heat-equation constraint expression of the LQCP workload (N = 1000 by default): at
  least 2x faster than the general road;
- (C * x).sum() with 10^6 one-term elements: at most 1.3x a C loop appending every term
  (quovrapy._rtprobe.append_terms_ref over the elements, one PyList_Append pair per term).
"""
import contextlib
import os
import sys
import types

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.modules.setdefault("rtprobe_config", types.SimpleNamespace(FAIL=False))  # the test-only probe module

from benchtime import best  # noqa: E402
from quovrapy import _tensorkit as tk  # noqa: E402
from quovrapy._problem import Model  # noqa: E402


@contextlib.contextmanager
def general_road():
    original = tk._isscalar
    tk._isscalar = lambda o: original(o)
    try:
        yield
    finally:
        tk._isscalar = original


def compare(label, fn, repeat=3):
    fused = best(fn, repeat)
    with general_road():
        general = best(fn, repeat)
    print(f"  {label:32s} one-pass {fused * 1e3:8.1f} ms   general {general * 1e3:8.1f} ms   {general / fused:5.2f}x")
    return fused, general


def full_form(model):
    shape = (100, 100, 100)
    x = model.addMVar(shape)
    y = model.addMVar(shape)
    model.update()
    xs, ys = x._vararr.ravel().tolist(), y._vararr.ravel().tolist()
    loop = best(lambda: [2 * a + b - 1 for a, b in zip(xs, ys)], 3)
    print(f"2 * x + y - 1 on {shape}; Python loop of scalar expressions {loop * 1e3:.1f} ms")
    compare("2 * x", lambda: 2 * x)
    compare("e + y (e full)", lambda e=2 * x: e + y)
    compare("e - 1 (e full)", lambda e=2 * x: e - 1)
    fused, general = compare("2 * x + y - 1", lambda: 2 * x + y - 1)
    print(f"  loop / one-pass = {loop / fused:.2f}x (target >= 1.5); loop / general = {loop / general:.2f}x")


def lqcp(model, N):
    dt, h2 = 1.58 / N, (1.0 / N) ** 2
    y = model.addMVar((N + 1, N + 1), lb=0.0, ub=1.0)
    model.update()

    def pde():
        lhs = (y[1:, 1:-1] - y[:-1, 1:-1]) / dt
        rhs = 0.5 * (y[:-1, :-2] - 2 * y[:-1, 1:-1] + y[:-1, 2:] + y[1:, :-2] - 2 * y[1:, 1:-1] + y[1:, 2:]) / h2
        return lhs, rhs

    print(f"LQCP heat-equation constraint expression, N = {N}")
    fused, general = compare("both sides", pde, 3)
    print(f"  general / one-pass = {general / fused:.2f}x (target >= 2)")


def sums(model):
    n = 1000
    x = model.addMVar((n, n))
    model.update()
    C = np.random.default_rng(0).standard_normal((n, n))
    e = C * x
    print("sums of 10^6 one-term elements")
    fused, general = compare("(C * x).sum() (e = C * x made)", lambda: e.sum())
    compare("x.sum()", lambda: x.sum())
    compare("x.sum(axis=0)", lambda: x.sum(axis=0))
    compare("x.sum(axis=1)", lambda: x.sum(axis=1))
    from quovrapy import _rtprobe
    from quovrapy._nucleus import LinExpr
    flat = e._learr.ravel()
    append_loop = best(lambda: _rtprobe.append_terms_ref(flat, LinExpr), 3)
    print(f"  C append loop over e's elements: {append_loop * 1e3:.1f} ms")
    print(f"  e.sum() one-pass / C append loop = {fused / append_loop:.2f}x (target <= 1.3); "
          f"general / C append loop = {general / append_loop:.2f}x")


def main():
    N = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    full_form(Model())
    lqcp(Model(), N)
    sums(Model())


if __name__ == "__main__":
    main()
