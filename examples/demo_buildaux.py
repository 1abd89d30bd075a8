"""Model-building utilities: scalar expressions, solver indices and their refusals, per-column
data, element names, generator-expression keys, keyword broadcasting and index bit masks."""
import numpy as np

import quovrapy._buildaux as ba
from quovrapy._nucleus import QuadExpr
from quovrapy._problem import Model


def run():
    model = Model(name="buildaux demo")
    x = model.addMVar((2, 3), name="x")
    a, b = model.addVar(name="a"), model.addVar(name="b")
    model.update()

    print("scalar expressions:", ba._simpleexpr(2.5), "|", ba._simpleexpr(a + a - b), "|",
          ba._simpleexpr(QuadExpr(3 * b)), "|", ba._simpleexpr(x[1, 2:]))

    gone = model.addVar(name="gone")
    model.update()
    model.remove(gone)
    late = model.addVar(name="late")
    other = Model(name="other")
    print("solver index of b:", ba._extract_varlike_cindex(b, model))
    for label, source, owner in [("awaiting update", late, None), ("removed", gone, None),
                                 ("of another model", b, other), ("not a variable", "b", None)]:
        try:
            ba._extract_varlike_cindex(source, owner)
        except Exception as e:  # the demo shows each refusal
            print("  %-17s -> %s%r" % (label, type(e).__name__, e.args))
    other.dispose()

    coldata = np.arange(100.0, 100.0 + 9)   # one entry per solver column
    print("column data of x:", ba._map_coldata_to_vars(coldata, x).tolist())
    print("column data of a dict:", {k: float(v) for k, v in ba._map_coldata_to_vars(coldata, {"a": a, "b": b}).items()})
    try:
        ba._map_coldata_to_vars(coldata, [a, late])
    except Exception as e:
        print("column data of a variable awaiting update -> %s%r" % (type(e).__name__, e.args))

    print("names:", ba._indexname("flow", ("s", 3)), ba._nd_indexed_names("y", (2, 2)))

    pairs = ((i, j) for i in range(2) for j in range(3) if i != j)
    key = ba._genexpr_key(pairs)
    print("generator keys:", [(key(), value) for value in pairs])

    L = ba._listify(2, ["p", "q"], lb={(1, "q"): 5.0}, ub=9.0, obj=[[1, 2], [3, 4]])
    print("keys:", L.index)
    print("lb:", L.listify("lb", 0.0), "ub:", L.listify("ub", 0.0), "obj:", L.listify("obj", 0.0))
    print("bit mask of positions 0, 3 and 64:", bin(ba._wheres_bitvector([0, 3, 64])))
    model.dispose()


if __name__ == "__main__":
    run()
