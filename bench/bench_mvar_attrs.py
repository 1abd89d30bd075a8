"""Bulk attribute access of large matrix handles: x.X, x.UB = arr, c.RHS, c.setAttr("RHS", arr).

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_mvar_attrs.py [n]
Target: each access of n = 1e6 elements at most 1.0x np.array(list of 1e6 floats), measured in
the same run (min of repeats, garbage collector on). Each access is split into the index
array (_idxarr()), the library's list call (made directly, through ctypes) and the rest (the
bridge's conversions and the result array); the list road (the module's names replaced by
wrappers, so the bridge is called with lists) is shown beside it. The library sees exactly one
list call per access.
"""
import ctypes
import glob
import os
import sys
import time

import numpy as np

import quovrapy
import quovrapy._propio as propio
import quovrapy._standin as standin
import quovrapy._tensorkit as tk
from quovrapy._problem import Model


def best(fn, repeat=7):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


class ListRoad:
    """The module's names replaced by wrappers: every access hands lists to the bridge."""

    def __enter__(self):
        tk._gettypedattrlist = lambda *a: propio._gettypedattrlist(*a)
        tk._settypedattrlist = lambda *a: propio._settypedattrlist(*a)

    def __exit__(self, *exc):
        tk._gettypedattrlist = propio._gettypedattrlist
        tk._settypedattrlist = propio._settypedattrlist


def library():
    path = glob.glob(os.path.join(os.path.dirname(quovrapy.__file__), ".libs", "libzevodovar130*"))[0]
    lib = ctypes.CDLL(path)
    for f in (lib.QVRgetdblattrlist, lib.QVRsetdblattrlist):
        f.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    return lib


def report(label, handle, access, lib_call, floor):
    total = best(access)
    idx = best(handle._idxarr)
    lib = best(lib_call)
    with ListRoad():
        listed = best(access, repeat=3)
    print(f"{label:26s} {total * 1e3:7.1f} ms  {total / floor:5.2f}x   "
          f"index {idx * 1e3:5.1f}  library {lib * 1e3:5.1f}  rest {(total - idx - lib) * 1e3:5.1f}   "
          f"list road {listed * 1e3:7.1f} ms {listed / floor:5.2f}x")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    shape = (n // 1000, 1000)
    floats = [float(i) for i in range(n)]
    floor = best(lambda: np.array(floats))
    print(f"np.array(list of {n} floats): {floor * 1e3:.1f} ms (1.00x)")

    model = Model()
    t = time.perf_counter()
    x = model.addMVar(shape)
    c = model.addConstr(x <= 0.0)
    model.update()
    print(f"addMVar + addConstr + update of {n} elements: {time.perf_counter() - t:.1f} s (stand-in)")
    model._set_solution(X=np.arange(float(n)), Pi=np.arange(float(n)))
    lib = library()
    values = np.random.default_rng(0).random(shape)
    out = np.empty(n)

    def direct(handle, fn, name, data):
        cmodel = ctypes.c_void_p(handle._cmodel.address)
        idx = handle._idxarr().ravel()
        return lambda: fn(cmodel, name, n, idx.ctypes.data, data.ctypes.data)

    report("x.X", x, lambda: x.X, direct(x, lib.QVRgetdblattrlist, b"X", out), floor)
    report("x.UB = arr", x, lambda: setattr(x, "UB", values), direct(x, lib.QVRsetdblattrlist, b"UB", values), floor)
    report("c.RHS", c, lambda: c.RHS, direct(c, lib.QVRgetdblattrlist, b"RHS", out), floor)
    report('c.setAttr("RHS", arr)', c, lambda: c.setAttr("RHS", values),
           direct(c, lib.QVRsetdblattrlist, b"RHS", values), floor)
    for label, fn in (("x.UB = 5.0", lambda: setattr(x, "UB", 5.0)), ("x.T.UB (transposed)", lambda: x.T.UB)):
        t = best(fn)
        print(f"{label:26s} {t * 1e3:7.1f} ms  {t / floor:5.2f}x")
    standin.reset_counters()
    x.X, c.RHS, setattr(x, "UB", values), c.setAttr("RHS", values)
    print("library calls for two reads and two writes:", standin.calls("QVRgetdblattrlist"), "list reads,",
          standin.calls("QVRsetdblattrlist"), "list writes,", standin.calls("QVRgetattrinfo"), "metadata queries")
    model.dispose()


if __name__ == "__main__":
    main()
