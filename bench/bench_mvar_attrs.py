"""Bulk attribute access of a large MVar: one metadata query and one list call per access.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_mvar_attrs.py [n]
Target: reading or writing a double attribute of 1e6 variables costs well under a second,
and the library sees exactly one list call per access.
"""
import sys
import time

import numpy as np

import quovrapy._standin as standin
from quovrapy._problem import Model


def timed(label, fn, repeat=3):
    best = min(_once(fn) for _ in range(repeat))
    print(f"{label:32s} {best * 1e3:8.1f} ms")


def _once(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    model = Model()
    t = time.perf_counter()
    x = model.addMVar((n // 1000, 1000))
    model.update()
    print(f"addMVar + update of {n} variables: {(time.perf_counter() - t) * 1e3:.1f} ms (stand-in)")
    values = np.random.default_rng(0).random(x.shape)
    standin.reset_counters()
    timed("x.UB = array", lambda: setattr(x, "UB", values))
    timed("x.UB = 5.0", lambda: setattr(x, "UB", 5.0))
    timed("x.UB (read)", lambda: x.UB)
    timed("x.T.UB (read, transposed)", lambda: x.T.UB)
    timed("x._idxarr()", x._idxarr)
    print("list calls:", standin.calls("QVRsetdblattrlist"), "writes,", standin.calls("QVRgetdblattrlist"), "reads")
    model.dispose()


if __name__ == "__main__":
    main()
