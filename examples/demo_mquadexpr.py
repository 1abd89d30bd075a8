"""Quadratic matrix expressions: x @ Q @ x for a sparse Q, kept compact as one bilinear part
(x, Q, x) and read as one QuadExpr; the element-wise product of two matrix variables in the
full form, and item assignment of the compact expression into a row of it."""
import numpy as np
import scipy.sparse as sp

from quovrapy._problem import Model
from quovrapy._tensorkit import MLinExpr, MQuadExpr


def run():
    # The quadratic class keeps its linear part in an MLinExpr and uses its copy, sum and
    # item assignment; until those exist this part has nothing to show.
    missing = [name for name in ("copy", "__add__", "__setitem__") if not hasattr(MLinExpr, name)]
    if missing:
        print("skipped: MLinExpr has no", ", ".join(missing), "yet")
        return
    model = Model(name="quadratic demo")
    x = model.addMVar(3, name="x")
    y = model.addMVar((2, 3), name="y")
    model.update()

    # x @ Q @ x, built by the quadratic-function constructor.
    Q = sp.csr_matrix(np.array([[2.0, 1.0, 0.0], [1.0, 3.0, 0.0], [0.0, 0.0, 1.0]]))
    expr = MQuadExpr._from_quadfun(x, Q, x)
    print(repr(expr))
    (left, P, right), = expr._quadparts
    print("compact:", expr._is_compact, " part:", left.shape, P.format, P.dtype, P.shape, "nonzeros", P.nnz, right.shape)
    print("as one QuadExpr:", expr.item())

    # y * x with broadcasting: one QuadExpr of one term per element.
    prod = MQuadExpr._from_mvar_times_mvar(y, x)
    print(repr(prod))
    prod[0, :] = expr
    print("after prod[0, :] = x @ Q @ x, element (0, 2):", prod[0, 2].item())
    model.dispose()
