"""Speed of MQuadExpr: the compact quadratic form x @ Q @ x for a large sparse Q, the full-form
element-wise product of two matrix variables, and values of both forms.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_mquadexpr.py
Each figure is the best of several repeats, measured in this one run with the garbage
collector on, as users run. Targets: x @ Q @ x within 1.5x of the float64 COO copy of Q
that the compact form must make (the linear x @ Q it starts with is shown apart); x * y read
per element against _zeros_full, the unit of the full form.
"""
import numpy as np
import scipy.sparse as sp

from benchtime import best_stmt
from quovrapy._problem import Model
from quovrapy._tensorkit import MLinExpr, MQuadExpr, MVar


def main():
    n, nnz = 100_000, 1_000_000
    Q = sp.random(n, n, density=nnz / n / n, format="csr", rng=np.random.default_rng(0))
    model = Model()
    x = model.addMVar(n)
    model.update()

    # x @ Q @ x runs the linear class's x @ Q, then its @ with x, which builds the quadratic
    # expression; _from_quadfun is this class's own constructor of the same compact form.
    copy = best_stmt("sp.coo_matrix(Q, dtype=np.float64, copy=True)", 5, sp=sp, np=np, Q=Q)
    print(f"float64 COO copy of Q ({Q.nnz} nonzeros): {copy * 1e3:7.2f} ms")
    forms = ["MQuadExpr._from_quadfun(x, Q, x)"]
    if hasattr(MVar, "__matmul__") and hasattr(MLinExpr, "__matmul__"):
        forms += ["x @ Q @ x", "x @ Q"]
    for form in forms:
        quadratic = best_stmt(form, 5, MQuadExpr=MQuadExpr, x=x, Q=Q)
        print(f"{form:34s}{quadratic * 1e3:7.2f} ms  ratio {quadratic / copy:.2f}"
              + ("" if form == "x @ Q" else " (target <= 1.5)"))

    side = 1000
    a, b = model.addMVar((side, side)), model.addMVar((side, side))
    model.update()
    cells = side * side
    form = "a * b" if hasattr(MVar, "__mul__") else "MQuadExpr._from_mvar_times_mvar(a, b)"
    product = best_stmt(form, 3, MQuadExpr=MQuadExpr, a=a, b=b)
    zeros = best_stmt("MQuadExpr._zeros_full(shape)", 3, MQuadExpr=MQuadExpr, shape=(side, side))
    print(f"{form} on ({side}, {side}):  {product / cells * 1e9:7.1f} ns per element")
    print(f"  _zeros_full((1000, 1000)):        {zeros / cells * 1e9:7.1f} ns per element "
          f"(product {product / zeros:.2f}x)")

    if not hasattr(MLinExpr, "getValue"):
        print("values: skipped, MLinExpr.getValue is not built yet")
        model.dispose()
        return
    model._set_solution(X=np.random.default_rng(1).uniform(-1.0, 1.0, n + 2 * cells))
    compact = MQuadExpr._from_quadfun(x, Q, x)
    value = best_stmt("q.getValue()", 5, q=compact)
    print(f"compact x @ Q @ x .getValue():       {value * 1e3:7.2f} ms ({value / Q.nnz * 1e9:.1f} ns per nonzero)")
    full = MQuadExpr._from_mvar_times_mvar(a, b)
    value = best_stmt("q.getValue()", 3, q=full)
    print(f"full a * b .getValue():              {value / cells * 1e9:7.1f} ns per element "
          f"({value / zeros:.1f} _zeros_full elements)")
    model.dispose()


if __name__ == "__main__":
    main()
