"""Speed of MLinExpr's storage forms: the compact product with a large sparse matrix, the
all-zero full form, and the conversion of a compact product to the full form.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_mlinexpr.py
Each figure is the best of several repeats, measured in this one run with the garbage
collector on, as users run. Targets: the compact product A @ x within 1.5x of the float64
CSR copy of A that it must make; _zeros_full's time per element is the unit the full-form
benchmarks are read in.
"""
import numpy as np
import scipy.sparse as sp

from benchtime import best_stmt
from quovrapy._problem import Model
from quovrapy._tensorkit import MLinExpr


def main():
    n = 100_000
    A = sp.random(n, n, density=1e-4, format="csr", rng=np.random.default_rng(0))
    model = Model()
    x = model.addMVar(n)
    model.update()

    # MLinExpr._from_matmul_right is what A @ x runs for a sparse A and a 1-D MVar.
    product = best_stmt("MLinExpr._from_matmul_right(A, x)", 7, MLinExpr=MLinExpr, A=A, x=x)
    copy = best_stmt("sp.csr_matrix(A, dtype=np.float64, copy=True)", 7, sp=sp, np=np, A=A)
    print(f"A @ x, compact ({A.nnz} nonzeros):   {product * 1e3:7.2f} ms")
    print(f"float64 CSR copy of A:             {copy * 1e3:7.2f} ms")
    print(f"  ratio {product / copy:.2f} (target <= 1.5)")

    shape, cells = (100, 100, 100), 10**6
    zeros = best_stmt("MLinExpr._zeros_full(shape)", 3, MLinExpr=MLinExpr, shape=shape)
    none = best_stmt("a = np.empty(cells, dtype=object); a[:] = None", 3, np=np, cells=cells)
    one = best_stmt("a = np.empty(cells, dtype=object); a.fill(o)", 3, np=np, cells=cells, o=object())
    print(f"_zeros_full{shape}:       {zeros / cells * 1e9:7.1f} ns per element")
    print(f"  object array filled with None: {none / cells * 1e9:7.1f} ns per element ({zeros / none:.0f}x)")
    print(f"  ... with one preallocated obj: {one / cells * 1e9:7.1f} ns per element ({zeros / one:.0f}x)")

    e = MLinExpr._from_matmul_right(A, x)
    full = best_stmt("e._to_full()", 3, e=e)
    print(f"(A @ x)._to_full():                {full / A.nnz * 1e9:7.1f} ns per nonzero")
    print(f"  a row of {A.nnz / n:.0f} nonzeros costs {full / n / (zeros / cells):.1f} _zeros_full elements")
    model.dispose()


if __name__ == "__main__":
    main()
