"""The stand-in's hot paths: a model build and the per-element expression operators.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_standin.py [rows]
Measures, with the garbage collector on as users run, min of several repeats:
- Model.addMVar((rows, 1000)) + update();
- varr * 1.0 and A1 + A2 (NumPy's element-wise object operators over 1000*rows one-term
  elements) against the field-level floor: new LinExprs built from the same stored fields
  in a C loop (the stand-in's _linexpr_floor control, collector paused as the system's
  element kernels run it).
Target: both operators within 2x their floor. Each timed call makes a new result array;
the previous one is released outside the timed region, for the operators and the floors alike.
"""
import os
import sys
import time

# The benchmark calls no BLAS routine; idle BLAS threads only add noise on small machines.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import gc  # noqa: E402

import numpy as np  # noqa: E402

from benchtime import best  # noqa: E402
from quovrapy import _standin_native as native  # noqa: E402
from quovrapy._problem import Model  # noqa: E402


def floor(*operands):
    out = np.empty(operands[0].shape, dtype=object)
    native._linexpr_floor(out, *operands)
    return out


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    assert gc.isenabled()
    import quovrapy._tensorkit  # noqa: F401  (loaded before timing: addMVar returns an MVar)

    def build():
        m = Model()
        t = time.perf_counter()
        x = m.addMVar((rows, 1000))
        added = time.perf_counter() - t
        m.update()
        return m, x, added, time.perf_counter() - t

    runs = []
    for _ in range(3):
        m, x, added, total = build()
        runs.append((total, added))
        if len(runs) < 3:
            m.dispose()
    total, added = min(runs)
    print(f"addMVar(({rows}, 1000)) + update(): {total * 1e3:7.1f} ms "
          f"(addMVar {added * 1e3:.1f} ms, update {(total - added) * 1e3:.1f} ms)")

    varr = x._vararr
    a1, a2 = varr * 1.0, varr * 2.0
    cases = [("varr * 1.0", lambda: varr * 1.0, lambda: floor(varr)),
             ("A1 + A2", lambda: a1 + a2, lambda: floor(a1, a2))]
    for label, op, base in cases:
        t_op, t_floor = best(op), best(base)
        print(f"{label:10s} {t_op * 1e3:7.1f} ms   floor {t_floor * 1e3:7.1f} ms   ratio {t_op / t_floor:4.2f} "
              f"(target <= 2)")
    m.dispose()


if __name__ == "__main__":
    main()
