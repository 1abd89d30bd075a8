"""Element loops with short chunks: the runtime's NdIter against a hand-written C loop over the
same cells (the probe module's reference loops), plus the bulk attribute read of a transposed
MVar that stands on such a loop.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_nditer.py [N]
Target: every case within 1.3x of its reference loop. Garbage collector on, as users run;
each figure is the best of several repeats in this one process.
"""
import sys
import timeit
import types

sys.modules.setdefault("rtprobe_config", types.SimpleNamespace(FAIL=False))

import numpy as np  # noqa: E402

import quovrapy._rtprobe as probe  # noqa: E402

TARGET = 1.3


def best(f, repeat=7):
    return min(timeit.repeat(f, number=1, repeat=repeat))


def report(name, loop, ref):
    t = best(loop)
    if ref is None:  # a build without the reference loops
        print(f"{name:44s} {t * 1e3:8.1f} ms")
        return True
    r = best(ref)
    ok = t <= TARGET * r
    print(f"{name:44s} {t * 1e3:8.1f} ms   reference C loop {r * 1e3:8.1f} ms   ratio {t / r:5.2f}"
          f"   {'ok' if ok else 'OVER TARGET'}")
    return ok


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    has_ref = hasattr(probe, "fill_ref")
    ok = True

    # Fill of (N/2, 3)[:, :2] object cells: one chunk of 2 cells per row.
    cells = np.empty((n // 2, 3), object)[:, :2]
    ok &= report(f"fill (N/2, 3)[:, :2], N={n}", lambda: probe.fill(cells),
                 (lambda: probe.fill_ref(cells)) if has_ref else None)

    # Reduction over axis 0 of a (N/2, 2) object array: one chunk of 2 cells per row.
    values = np.arange(n, dtype=float).astype(object).reshape(n // 2, 2)

    def reduce_loop():
        probe.sum_into(values, np.zeros(2, object), [-1, 0])

    def reduce_ref():
        probe.sum_ref(values, np.zeros(2, object))

    ok &= report("sum over axis 0 of (N/2, 2)", reduce_loop, reduce_ref if has_ref else None)
    if has_ref:  # the share of NumPy's buffered-reduction stepping in the figure above
        report("  the same without 'buffered'", lambda: probe.sum_into(values, np.zeros(2, object), [-1, 0], False),
               reduce_ref)

    # MVar._idxarr() of x.T for x of shape (2, N/2): row-major order of (N/2, 2).
    from quovrapy._problem import Model
    model = Model()
    x = model.addMVar((2, n // 2))
    model.update()
    xt = x.T
    ok &= report("MVar._idxarr() of x.T, x (2, N/2)", lambda: xt._idxarr(),
                 (lambda: probe.index_ref(xt._vararr, np.empty(xt.shape, np.int32), "_colno")) if has_ref else None)
    report('x.T.getAttr("UB")', lambda: xt.getAttr("UB"), None)
    model.dispose()
    if has_ref:
        print("all within target" if ok else "some case over target")


if __name__ == "__main__":
    main()
