"""Stacking matrix variables: vstack of two (500, 1000) MVars against np.vstack of their element arrays.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_stack.py [rows] [cols]
Target: vstack at most 1.5x np.vstack((x._vararr, y._vararr)), measured in the same run (min of
repeats, garbage collector on). hstack and concatenate(axis=None) are shown beside it, each
against its own NumPy routine; the stacking of constraint handles follows the same road.
"""
import sys

import numpy as np

import quovrapy._tensorkit as tk
from benchtime import best  # results released outside the timing
from quovrapy._problem import Model


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    model = Model()
    x, y = model.addMVar((rows, cols)), model.addMVar((rows, cols))
    c = model.addConstr(x <= 1.0)
    model.update()
    print(f"two ({rows}, {cols}) MVars, {2 * rows * cols} elements stacked")
    cases = [
        ("vstack((x, y))", lambda: tk.vstack((x, y)), lambda: np.vstack((x._vararr, y._vararr))),
        ("hstack((x, y))", lambda: tk.hstack((x, y)), lambda: np.hstack((x._vararr, y._vararr))),
        ("concatenate(axis=None)", lambda: tk.concatenate((x, y), axis=None),
         lambda: np.concatenate((x._vararr, y._vararr), axis=None)),
        ("vstack((c, c)) MConstr", lambda: tk.vstack((c, c)), lambda: np.vstack((c._constrarr, c._constrarr))),
    ]
    for label, ours, numpys in cases:
        floor = best(numpys, 15)
        t = best(ours, 15)
        print(f"{label:24s} {t * 1e3:7.2f} ms   numpy {floor * 1e3:7.2f} ms   {t / floor:5.2f}x")
    model.dispose()


if __name__ == "__main__":
    main()
