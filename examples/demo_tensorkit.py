"""Matrix variables: build an MVar, reshape and index it, read and write attributes in bulk."""
import numpy as np

import quovrapy._standin as standin
from quovrapy._problem import Model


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
    model.dispose()
