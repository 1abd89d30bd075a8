"""Speed of MLinExpr's products and values on the compact form, each against the NumPy or SciPy
work it must do, and of getValue on the full form per element.

Run against a build: PYTHONPATH=build/dev/pkg python3 bench/bench_mlinexpr_mul.py
Each figure is the best of several repeats, measured in this one run with the garbage
collector on, as users run. Targets:
  (A @ x) * 3.0   <= 1.2x SciPy's A * 3.0 (a CSR copy with its values scaled by NumPy)
  e *= w          <= 1.2x scaling the CSR values row by row with NumPy in place
  A @ e           <= 1.5x the SciPy sparse product of A with e's coefficient matrix
  e.getValue()    <= 1.5x one x.X read plus SciPy's A @ xval (compact, 10**6 rows)
"""
import numpy as np
import scipy.sparse as sp

from benchtime import best_stmt
from quovrapy._problem import Model
from quovrapy._tensorkit import MLinExpr


def report(label, ours, label_ref, ref, target):
    print(f"{label:34s} {ours * 1e3:8.2f} ms")
    print(f"{label_ref:34s} {ref * 1e3:8.2f} ms")
    print(f"  ratio {ours / ref:.2f} (target <= {target})")


def main():
    rng = np.random.default_rng(0)
    n = 10**6
    model = Model()
    x = model.addMVar(n)
    model.update()
    xval = rng.standard_normal(n)
    model._set_solution(X=xval)
    A = sp.random(n, n, density=5e-6, format="csr", rng=rng)
    b = rng.standard_normal(n)
    w = rng.standard_normal(n)
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=x, b=b)
    (M, _), = e._matmulparts
    print(f"compact e = A @ x + b: {n} rows, {M.nnz} stored coefficients")

    report("(A @ x + b) * 3.0", best_stmt("e * 3.0", 7, e=e),
           "A * 3.0 (SciPy)", best_stmt("A * 3.0", 7, A=M), 1.2)

    rows = np.diff(M.indptr)
    ours = best_stmt("e.__imul__(w)", 7, e=e, w=w)
    ref = best_stmt("M.data *= np.repeat(w, rows)", 7, M=M, np=np, w=w, rows=rows)
    report("e *= w (in place)", ours, "A.data *= repeat(w, row lengths)", ref, 1.2)

    P = sp.random(n // 10, n, density=5e-6, format="csr", rng=rng)
    report("P @ e (compact)", best_stmt("P @ e", 5, P=P, e=e),
           "P @ A (SciPy)", best_stmt("P @ M", 5, P=P, M=M), 1.5)

    ours = best_stmt("e.getValue()", 5, e=e)
    ref = best_stmt("M @ x.X", 5, M=M, x=x)
    report("e.getValue() (compact)", ours, "x.X read + A @ xval", ref, 1.5)
    np.testing.assert_allclose(e.getValue(), e._const + M @ xval)

    m = 100_000
    small = MLinExpr._from_compact_affine_expr(A=sp.random(m, 1000, density=5e-3, format="csr", rng=rng),
                                               x_right=x[:1000], b=np.ones(m))
    full = small._to_full()
    terms = sum(len(le._coeffs) for le in full._learr.flat)
    per = best_stmt("full.getValue()", 3, full=full) / m
    read = best_stmt("[le.getValue() for le in elements]", 3, elements=list(full._learr.flat)) / m
    print(f"full getValue(), {terms / m:.0f} terms per element: {per * 1e9:8.0f} ns per element")
    print(f"  the core's LinExpr.getValue() alone:          {read * 1e9:8.0f} ns per element ({per / read:.2f}x)")
    model.dispose()


if __name__ == "__main__":
    main()
