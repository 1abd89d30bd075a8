# Fixtures of the model-building utility tests: element handles in each index state and a
# reference-count and memory loop for the entry points (matrix builders: tests/matrix_builders.py).
import gc
import sys
import tracemalloc

import pytest

import refcheck
from quovrapy._nucleus import NLExpr


# ---- element handles

@pytest.fixture
def elements(model):
    """One handle of each kind in each index state: 'in' (index >= 0), 'pending' (-1),
    'removed' (-2). kind -> state -> handle."""
    x, y, z = model.addVar(), model.addVar(), model.addVar()

    def make(kind):
        if kind == "var":
            return model.addVar()
        if kind == "constr":
            return model.addConstr(x + y <= 1)
        if kind == "qconstr":
            return model.addConstr(x * y <= 1)
        if kind == "genconstr":
            return model.addGenConstrNL(z, NLExpr._from_var(y) / x)
        return model.addSOS(1, [x, y])

    kinds = ("var", "constr", "qconstr", "genconstr", "sos")
    out = {k: {"in": make(k), "removed": make(k)} for k in kinds}
    model.update()
    for k in kinds:
        model.remove(out[k]["removed"])
        out[k]["pending"] = make(k)
    return out


# ---- reference counts and memory

@pytest.fixture
def no_leaks():
    """no_leaks(call, *watched): repeats call() and fails when the reference counts of the
    watched objects and of all that the call reaches (refcheck.reached) change, or the number
    of live memory blocks grows with the number of calls (a lost reference keeps at least one
    block per call; caches of NumPy and the interpreter fill up in bursts that don't)."""

    def blocks():
        gc.collect()
        return sum(s.count for s in tracemalloc.take_snapshot().statistics("filename"))

    def check(call, *watched, times=500):
        def run(k):
            for _ in range(k):
                call()

        run(refcheck.calls(50))
        watched = refcheck.reached([call, *watched])
        gc.collect()
        counts = [sys.getrefcount(o) for o in watched]
        # Under PYTHONMALLOC=malloc (no pymalloc blocks) NumPy's caches take thousands of calls
        # to settle, so there the reference counts alone are judged.
        if refcheck.COUNTING and sys.getallocatedblocks():
            tracemalloc.start()
            try:
                run(20)
                refcheck.assert_not_scaling(blocks, run, times, "memory blocks")
            finally:
                tracemalloc.stop()
        else:
            run(refcheck.calls(3 * times))
        assert [sys.getrefcount(o) for o in watched] == counts

    return check
