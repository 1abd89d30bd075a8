"""Quadratic matrix expressions: x @ Q @ x + c @ x + 1 for a sparse Q, kept compact as one
bilinear part (x, Q, x) and read as one QuadExpr; the element-wise product of two matrix
variables in the full form, and item assignment of the compact expression into a row of it;
arithmetic on both forms, a sum along an axis, values under a solution set through the
stand-in, and quadratic constraints added to the stand-in model from comparisons."""
import numpy as np
import scipy.sparse as sp

import quovrapy._standin as standin
from quovrapy._problem import Model


def run():
    model = Model(name="quadratic demo")
    x = model.addMVar(3, name="x")
    y = model.addMVar((2, 3), name="y")
    model.update()

    # x @ Q @ x + c @ x + 1: the linear x @ Q times x, one bilinear part, plus a linear part.
    Q = sp.csr_matrix(np.array([[2.0, 1.0, 0.0], [1.0, 3.0, 0.0], [0.0, 0.0, 1.0]]))
    expr = x @ Q @ x + np.array([1.0, -1.0, 0.0]) @ x + 1.0
    print(repr(expr))
    (left, P, right), = expr._quadparts
    print("compact:", expr._is_compact, " part:", left.shape, P.format, P.dtype, P.shape, "nonzeros", P.nnz, right.shape)
    print("as one QuadExpr:", expr.item())

    # Arithmetic keeps the compact form while the shape allows it.
    thrice = 2.0 * expr - 1.0
    thrice += expr
    print("3 (x Q x + c x + 1) - 1, still compact:", thrice._is_compact, " parts:", len(thrice._quadparts))

    # y * x with broadcasting: one QuadExpr of one term per element; a row replaced.
    prod = y * x
    prod[0, :] = expr
    print(repr(prod))
    rows = (prod * np.array([1.0, 2.0, 3.0])).sum(axis=1)
    print("row sums of prod * [1, 2, 3]:", rows.shape, " full:", not rows._is_compact)

    # Values under a solution the stand-in holds.
    model._set_solution(X=np.arange(1.0, 10.0))
    print("values of x Q x + c x + 1:", expr.getValue(), " of the row sums:", rows.getValue())

    # Comparisons become quadratic constraints of the model.
    single = model.addConstr(expr <= 10.0, name="ball")
    matrix = model.addConstr(rows >= np.array([0.0, 1.0]), name="rows")
    model.update()
    print("added:", type(single).__name__, single.shape, type(matrix).__name__, matrix.shape,
          " quadratic constraints in the model:", len(model.getQConstrs()))
    row = single.item()._qconstrno
    x0, x1 = (v._colno for v in x.tolist()[:2])
    print("the library's x0*x0 and x0*x1 coefficients of 'ball':", standin.get_qcoeff(model, row, x0, x0),
          standin.get_qcoeff(model, row, x0, x1))
    model.dispose()
