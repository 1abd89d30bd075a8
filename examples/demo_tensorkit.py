"""Matrix variables, linear matrix expressions and matrix constraints: build an MVar, reshape
and index it, read and write attributes in bulk; build A @ x and A @ x + b compact and look at
one element of the full form; add and sum over a 3-d MVar in the full form; add matrix
constraints and read their duals and right-hand sides; chain products that stay compact, sum an
expression and evaluate both under a solution."""
import numpy as np
import scipy.sparse as sp

import quovrapy._standin as standin
from quovrapy._problem import Model
from quovrapy._tensorkit import MLinExpr


def run():
    model = Model(name="tensorkit demo")
    x = model.addMVar((2, 3), ub=10.0, name="x")
    print("new variables before update:", repr(x).splitlines()[0])
    model.update()
    print(repr(x))
    print("x.T shape:", x.T.shape, " x.reshape(3, 2)[2] shape:", x.reshape(3, 2)[2].shape)
    print("diagonal:", x.diagonal().tolist())

    standin.reset_counters()
    x.UB = np.arange(6.0).reshape(2, 3)
    x.setAttr("VarName", "v")
    x[0].Obj = [1.0, 2.0, 3.0]
    print("UB:", x.UB.tolist())
    print("Obj of the first row:", x[0].getAttr("Obj").tolist())
    print("list calls into the library:",
          {f: standin.calls(f) for f in ("QVRsetdblattrlist", "QVRgetdblattrlist", "QVRsetstrattrlist")})
    print("solver attributes listed by dir():", [n for n in dir(x) if n not in dir(type(x)) and not n.startswith("_")][:6], "...")

    # A @ x for a sparse A: one float64 CSR part over the variables, no object per element.
    y = model.addMVar(4, name="y")
    model.update()
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0, 0.0], [0.0, 3.0, 0.0, 0.0], [4.0, 0.0, 0.0, 5.0]]))
    expr = MLinExpr._from_matmul_right(A, y)
    print(repr(expr))
    (M, v), = expr._matmulparts
    print("compact:", expr._is_compact, " part:", M.shape, M.format, M.dtype, "over", v.shape, "variables")
    print("element 2 of the full form:", expr._to_full()[2].item())

    # A @ x + b: the constant is added, the part stays the only one, nothing per element.
    b = np.array([1.0, -1.0, 0.5])
    affine = A @ y + b
    print(repr(affine).splitlines()[0], " compact:", affine._is_compact, " parts:", len(affine._matmulparts),
          " constant:", affine._const.tolist())

    # Three dimensions have no compact form: one LinExpr per element, NumPy's broadcasting.
    z = model.addMVar((2, 3, 4), name="z")
    model.update()
    shifted = z + np.arange(4.0)
    print(repr(shifted).splitlines()[0], " compact:", shifted._is_compact, " element [1, 2, 3]:", shifted[1, 2, 3].item())
    totals = z.sum(axis=2)
    print(repr(totals).splitlines()[0], " element [0, 1]:", totals[0, 1].item())
    shifted += z
    print("after += z, element [0, 0, 1]:", shifted[0, 0, 1].item())

    c = model.addConstr(x <= 5.0)
    print("matrix constraint before update:", repr(c))
    model.update()
    print("after update:", repr(c), " first row:", repr(c[0]), " one element:", repr(c[1, 2]))
    model._set_solution(X=np.zeros(len(model.getVars())), Pi=np.arange(6.0) / 10)
    standin.reset_counters()
    c.setAttr("RHS", np.arange(6.0).reshape(2, 3))
    print("Pi:", c.Pi.tolist())
    print("RHS:", c.RHS.tolist())
    print("list calls into the library:",
          {f: standin.calls(f) for f in ("QVRsetdblattrlist", "QVRgetdblattrlist")})
    model.remove(c[0, 0].item())
    print("after removing one row:", repr(c))

    # A chain of products stays compact: the sparse product works on the part's matrix and
    # the scalings on its stored values, never on one object per element.
    B = sp.csr_matrix(np.array([[1.0, -1.0, 0.0], [0.0, 2.0, 1.0]]))
    w = np.array([0.5, 2.0])
    chain = (B @ expr) * w / 2.0
    (M, v), = chain._matmulparts
    print("B @ (A @ y) * w / 2:", repr(chain).splitlines()[0], " part:", M.shape, "over", v.shape, "variables")
    total = chain.sum()
    print("its sum, in the full form:", total.item())

    # Values under a solution (set through the stand-in): one bulk read of y's values for
    # the compact chain, element by element for the full sum.
    model._set_solution(X=np.arange(10.0))
    yval = y.X
    print("y.X:", yval.tolist())
    print("chain.getValue():", chain.getValue().tolist(), " NumPy:", ((B @ (A @ yval)) * w / 2.0).tolist())
    print("total.getValue():", total.getValue(), " NumPy:", ((B @ (A @ yval)) * w / 2.0).sum())
    model.dispose()
