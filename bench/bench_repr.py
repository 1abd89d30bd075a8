"""Speed of the representation of large expressions: NumPy's summarised text shows a few dozen
elements of a large array, and the text of an expression should cost about that much, not
the building of every element.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_repr.py
Each figure is the best of a few repeats, collector on. Target: repr of a 10^6-element full
MQuadExpr under 50 ms; the compact MLinExpr and the other kinds are shown beside it.
"""
import numpy as np
import scipy.sparse as sp

from benchtime import best
from quovrapy._problem import Model
from quovrapy._tensorkit import MLinExpr


def main():
    model = Model()
    side = 1000
    x, y = model.addMVar((side, side)), model.addMVar((side, side))
    v = model.addMVar(side * side)
    model.update()
    A = sp.random(side * side, side * side, density=3e-6, format="csr", random_state=np.random.default_rng(0))
    cases = [
        ("compact MLinExpr A @ v + 1 (10^6)", A @ v + 1.0),
        ("full MLinExpr 2 * x + 1 (10^6)", MLinExpr._from_mvar(x, force_full=True) * 2.0 + 1.0),
        ("full MQuadExpr x * y + x (10^6)", x * y + x),
        ("MNLExpr x / y (10^6)", x / y),
    ]
    for label, e in cases:
        t = best(lambda: repr(e), 3)
        target = " (target < 50 ms)" if "MQuadExpr" in label else ""
        print(f"repr of {label:34s} {t * 1e3:9.1f} ms{target}")


if __name__ == "__main__":
    main()
