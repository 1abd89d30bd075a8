"""Stacking: two blocks of variables into one MVar, two blocks of matrix constraints into one
MConstr whose duals and right-hand sides are read and written in bulk, and a mix of variables
and constants promoted to a linear matrix expression."""
import numpy as np

from quovrapy._problem import Model
from quovrapy._tensorkit import concatenate, hstack, vstack


def run():
    model = Model(name="stacking demo")
    x = model.addMVar((2, 3), name="x")
    z = model.addMVar(3, name="z")
    model.update()

    # Variables: the stacked MVar holds the blocks' own Var objects.
    xz = vstack((x, z))
    print("vstack((x, z)):", repr(xz).splitlines()[0], " same Var objects:", xz[2, 1].item() is z[1].item())
    print("concatenate((x, x), axis=1):", concatenate((x, x), axis=1).shape,
          " hstack of a generator:", hstack(row for row in x).shape)

    # Constraints: two blocks added apart, stacked into one handle of the same kind.
    upper = model.addConstr(x <= 5.0)
    lower = model.addConstr(z >= -1.0)
    model.update()
    rows = vstack((upper, lower))
    print("vstack((upper, lower)):", repr(rows), " rows:", rows._idxarr().tolist())
    # A stand-in solution, then the stacked handle's duals and new right-hand sides in bulk.
    model._set_solution(X=np.zeros(len(model.getVars())), Pi=np.arange(9.0) / 10)
    rows.setAttr("RHS", np.arange(9.0).reshape(3, 3))
    print("Pi of both blocks:", rows.Pi.tolist(), " RHS:", rows.RHS.tolist())
    print("the upper block sees its new RHS:", upper.RHS.tolist())

    # Variables with constants: the first kind that holds both, built from new elements (the
    # constants are added in place to a zero expression).
    mixed = vstack((z, np.array([10.0, 20.0, 30.0])))
    print("vstack((z, constants)):", type(mixed).__name__, mixed.shape, " element (1, 2):", mixed[1, 2].item())
    model.dispose()
