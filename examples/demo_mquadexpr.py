"""Quadratic matrix expressions: x @ Q @ x for a sparse Q, kept compact as one bilinear part
(x, Q, x) and read as one QuadExpr; the element-wise product of two matrix variables in the
full form, and item assignment of the compact expression into a row of it."""
import numpy as np
import scipy.sparse as sp

from quovrapy._problem import Model


def run():
    model = Model(name="quadratic demo")
    x = model.addMVar(3, name="x")
    y = model.addMVar((2, 3), name="y")
    model.update()

    # x @ Q @ x: the linear x @ Q times x, one bilinear part.
    Q = sp.csr_matrix(np.array([[2.0, 1.0, 0.0], [1.0, 3.0, 0.0], [0.0, 0.0, 1.0]]))
    expr = x @ Q @ x
    print(repr(expr))
    (left, P, right), = expr._quadparts
    print("compact:", expr._is_compact, " part:", left.shape, P.format, P.dtype, P.shape, "nonzeros", P.nnz, right.shape)
    print("as one QuadExpr:", expr.item())

    # y * x with broadcasting: one QuadExpr of one term per element.
    prod = y * x
    print(repr(prod))
    prod[0, :] = expr
    print("after prod[0, :] = x @ Q @ x, element (0, 2):", prod[0, 2].item())
    model.dispose()
