"""Call overhead of the runtime's function objects and the speed of nditer-driven loops.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_runtime.py
Targets: a call within 1.5x of the same call of a Python def or method, also when trailing
parameters are left to their defaults (a member called with its defaults costs what the
same call with every argument written out costs); filling 1e6 object cells well under a
Python-level nditer loop.
"""
import sys
import timeit
import types

sys.modules.setdefault("rtprobe_config", types.SimpleNamespace(FAIL=False))

import numpy as np  # noqa: E402

import quovrapy._rtprobe as probe  # noqa: E402


def echo(x, y):
    return (x, y)


class Py:
    """The probe's members as Python methods of the same signatures."""

    def m(self, x, y=1):
        return (self, x, y)


def best(stmt, number, **ns):
    return min(timeit.repeat(stmt, number=number, repeat=7, globals=ns)) / number


def main():
    n = 300_000
    ours, py = probe.Probe(), Py()
    cases = [
        ("function, all positional", "f(1, 2)", dict(f=probe.echo), dict(f=echo)),
        ("method, all positional", "o.m(1, 2)", dict(o=ours), dict(o=py)),
        ("method, trailing default", "o.m(1)", dict(o=ours), dict(o=py)),
        ("method, keyword", "o.m(1, y=2)", dict(o=ours), dict(o=py)),
    ]
    for label, stmt, ns_ours, ns_py in cases:
        a, b = best(stmt, n, **ns_ours), best(stmt, n, **ns_py)
        print(f"{label:26s} {a * 1e9:6.1f} ns   Python {b * 1e9:6.1f} ns   ratio {a / b:4.2f}")
    # A package member: the element read of the attribute bridge, is_model left to its default.
    from quovrapy import _propio
    from quovrapy._problem import Model
    model = Model()
    v = model.addVar()
    model.update()
    a = best("g(v, 'UB')", n // 10, g=_propio._getattr, v=v)
    b = best("g(v, 'UB', False)", n // 10, g=_propio._getattr, v=v)
    label = "_getattr(v, 'UB')"
    print(f"{label:26s} {a * 1e9:6.1f} ns   all given {b * 1e9:6.1f} ns   ratio {a / b:4.2f}")
    model.dispose()
    arr = np.empty(1_000_000, dtype=object)
    t = best("fill(a)", 3, fill=probe.fill, a=arr)
    print(f"fill 1e6 object cells: {t * 1e3:6.1f} ms")


if __name__ == "__main__":
    main()
