"""Nonlinear matrix expressions of large MVars: `x / y` and `x ** 3`, element by element.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_mnlexpr.py [rows] [cols]
Reports, per element and measured in this one run (min of several repeats, the garbage
collector on as users run it):
- the matrix operation;
- np.empty plus one preallocated object stored in every cell (the floor of any object array);
- a Python loop building the same scalar expressions from the variables.
`x.nl / y` is the division without the linear intermediate that `x / y` builds on its way.
Target: the matrix operation at least 20x faster than the loop.
"""
import gc
import sys

import numpy as np

from benchtime import best
from quovrapy._problem import Model


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else rows
    n = rows * cols
    assert gc.isenabled()
    model = Model()
    x = model.addMVar((rows, cols), name="x")
    y = model.addMVar((rows, cols), name="y")
    model.update()
    xs, ys = x._vararr.ravel().tolist(), y._vararr.ravel().tolist()

    one = object()

    def empty_filled():
        a = np.empty((rows, cols), dtype=object)
        a[...] = one
        return a

    def divide_loop():
        return [a / b for a, b in zip(xs, ys)]

    cases = [
        ("x / y", lambda: x / y, divide_loop),
        # The same division from the nonlinear form: x / y first builds the full linear
        # expression of x (one LinExpr per element), which this leaves out.
        ("x.nl / y", lambda: x.nl / y, divide_loop),
        ("x ** 3", lambda: x ** 3, lambda: [a ** 3 for a in xs]),
    ]
    floor = best(empty_filled, 5) / n * 1e9
    print(f"{rows} x {cols} elements, gc on; np.empty + one object per cell: {floor:.1f} ns/element")
    print(f"{'operation':12s} {'matrix':>12s} {'vs floor':>9s} {'loop':>12s} {'loop/matrix':>12s}")
    for label, matrix, loop in cases:
        m = best(matrix, 3) / n * 1e9
        p = best(loop, 3) / n * 1e9
        print(f"{label:12s} {m:9.0f} ns {m / floor:8.0f}x {p:9.0f} ns {p / m:11.1f}x")
    model.dispose()


if __name__ == "__main__":
    main()
