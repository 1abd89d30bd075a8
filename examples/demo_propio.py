"""Demo of quovrapy._propio, the attribute access bridge: attribute metadata, model and
element reads and writes, list reads and writes in one library call, the infinity mapping
and the error forms. Owns only this demo; the model comes from the platform stand-in.
"""
import numpy as np


def run():
    from quovrapy import _propio as p
    from quovrapy import _standin
    from quovrapy._problem import Model
    from quovrapy._qvr import QVR

    m = Model()
    x = [m.addVar(name="x%d" % i) for i in range(4)]
    m.update()
    print("variable attributes:", ", ".join(p._attrlist(m._cmodel, 1)))
    print("metadata of UB (data type, object type, settable):", p._getattrinfo(x[0], "UB"))

    p._setattr(m, "ModelName", "demo", is_model=True)
    p._setattr(m, "ObjCon", 1.5, is_model=True)
    print("model: ModelName=%r ObjCon=%r NumVars=%r" % (
        p._getattr(m, "ModelName", True), p._getattr(m, "ObjCon", True), p._getattr(m, "NumVars", True)))

    p._setattr(x[0], "VType", "I")
    p._setattr(x[0], "LB", float("-inf"))
    print("x0: VType=%r LB=%r (the library stores %r)" % (
        p._getattr(x[0], "VType"), p._getattr(x[0], "LB"), _standin.raw_get(x[0], "LB")))

    ind = np.array([3, 2, 1, 0], dtype=np.int32)
    _standin.reset_counters()
    p._settypedattrlist(x[0], "UB", 2, ind, [1.0, 2.0, float("inf"), 4.0])
    ub = p._gettypedattrlist(x[0], "UB", 2, [0, 1, 2, 3])
    print("UB of x0..x3 written in reverse order, read back:", ub,
          "(%d write call, %d read call)" % (_standin.calls("QVRsetdblattrlist"), _standin.calls("QVRgetdblattrlist")))
    print("Start of x1 is the undefined marker:", p._getattr(x[1], "Start") == QVR.UNDEFINED)

    for label, call in [
        ("unknown name", lambda: p._getattr(x[0], "Foo")),
        ("read-only", lambda: p._setattr(x[0], "X", 1.0)),
        ("no solution", lambda: p._getattr(x[0], "X")),
        ("wrong value type", lambda: p._setattr(x[0], "Priority", 2.5)),
        ("list read refused", lambda: p._gettypedattrlist(x[0], "UB", 2, [0, 99])),
    ]:
        try:
            call()
        except Exception as e:  # the demo shows each error form
            print("%-17s -> %s%r" % (label, type(e).__name__, e.args))
    m.dispose()


if __name__ == "__main__":
    run()
