"""Call overhead of the runtime's function objects and the speed of nditer-driven loops.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_runtime.py
Targets: a positional call within 1.5x of a Python def; filling 1e6 object cells well
under a Python-level nditer loop.
"""
import sys
import timeit
import types

sys.modules.setdefault("rtprobe_config", types.SimpleNamespace(FAIL=False))

import numpy as np  # noqa: E402

import quovrapy._rtprobe as probe  # noqa: E402


def echo(x, y):
    return (x, y)


def best(stmt, number, **ns):
    return min(timeit.repeat(stmt, number=number, repeat=5, globals=ns)) / number


def main():
    n = 200_000
    ours = best("f(1, 2)", n, f=probe.echo)
    py = best("f(1, 2)", n, f=echo)
    print(f"positional call: {ours * 1e9:6.1f} ns (Python def {py * 1e9:6.1f} ns)")
    obj = probe.Probe()
    print(f"method call:     {best('o.m(1)', n, o=obj) * 1e9:6.1f} ns")
    arr = np.empty(1_000_000, dtype=object)
    t = best("fill(a)", 3, fill=probe.fill, a=arr)
    print(f"fill 1e6 object cells: {t * 1e3:6.1f} ms")


if __name__ == "__main__":
    main()
