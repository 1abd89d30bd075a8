"""Nonlinear matrix expressions: build x / (1 + x) element-wise, inspect the trees, update in
place, multiply by a sparse matrix, sum, and add y == x / (1 + x) to a model as nonlinear
constraints."""
import numpy as np
import scipy.sparse as sp

from quovrapy._problem import Model


def run():
    model = Model(name="mnlexpr demo")
    x = model.addMVar(3, name="x")
    y = model.addMVar(3, lb=-np.inf, name="y")
    model.update()

    # MVar hands its divisions by expressions to MNLExpr.
    f = x / (1 + x)
    print(repr(f))
    print("tree of f[0]:", f[0].item()._root._structure())

    view = f[1:]
    f *= 2.0  # rewrites the trees of the same elements: the view sees it
    print("after f *= 2, the view f[1:]:", [str(e) for e in view._nlearr])

    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.5], [0.0, 1.0, 0.0]]))
    print(repr(A @ f))
    print("f.sum():", f.sum().item())

    constraint = y == x / (1 + x)
    print("y == f(x) gives", type(constraint).__name__, "with", type(constraint._rhs).__name__, "on the right")
    nl = model.addConstr(constraint, name="nl")
    model.update()
    print("added through the expression's _addAsConstr:", repr(nl).splitlines()[0],
          "- general constraints in the model:", len(model.getGenConstrs()))
    model.dispose()
