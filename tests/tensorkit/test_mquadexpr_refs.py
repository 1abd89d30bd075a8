"""Reference counts and memory around the native entry points of MQuadExpr: every call,
whether it returns or raises, leaves the operands' reference counts, the number of live
objects and the traced memory where they were."""
import gc
import sys
import tracemalloc
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._nucleus import LinExpr, QuadExpr
from quovrapy._tensorkit import MLinExpr, MQuadExpr, MVar

pytestmark = pytest.mark.usefixtures("linear_services")


def environment(x, y):
    """The operands of the cases below: x of shape (3,), y of shape (2, 3)."""
    Q = np.arange(9.0).reshape(3, 3)
    a, b = x._vararr[0], x._vararr[1]
    qe = 2.0 * a * b + LinExpr(3.0, b) + 1.0
    broken = sp.coo_matrix(np.ones((3, 3)))
    broken.row = broken.row + 5

    def compact():
        q = MQuadExpr._from_quadfun(x, Q, x)
        q._add_quadpart(x[:2], np.ones((2, 3)), x)
        return q

    def full():
        return MQuadExpr._from_mvar_times_mvar(y, x)

    def holed():
        q = full()
        q._qearr[1, 1] = None
        return q

    def corrupt():
        return MQuadExpr(quadparts=[(x, broken, x)], ndle=MLinExpr.zeros(()))

    return SimpleNamespace(**{k: w for k, w in locals().items()})


# name -> call on the operands; calls that raise are the error paths.
CASES = {
    "zeros compact": lambda e: MQuadExpr.zeros(()),
    "zeros full": lambda e: MQuadExpr.zeros((2, 3)),
    "zeros bad shape": lambda e: MQuadExpr.zeros("x"),
    "product compact": lambda e: MQuadExpr._from_mvar_times_mvar(e.x[:1], e.x[1]),
    "product full": lambda e: MQuadExpr._from_mvar_times_mvar(e.y, e.x),
    "product mismatch": lambda e: MQuadExpr._from_mvar_times_mvar(e.x, e.y.T),
    "product foreign elements": lambda e: MQuadExpr._from_mvar_times_mvar(e.x, MVar(np.array([e.a, 1, "b"], dtype=object))),
    "from quad expr": lambda e: MQuadExpr._from_quad_expr(e.qe),
    "from quad expr refused": lambda e: MQuadExpr._from_quad_expr(e.a),
    "quadfun compact": lambda e: MQuadExpr._from_quadfun(e.x, sp.csr_matrix(e.Q), e.x, c=e.Q[0], z=e.x, d=1.0),
    "quadfun full": lambda e: MQuadExpr._from_quadfun(e.y, e.Q, e.x, d=np.ones(2)),
    "quadfun empty inner": lambda e: MQuadExpr._from_quadfun(e.x[:0], np.zeros((0, 0)), e.x[:0], d=np.ones(2)),
    "quadfun mismatch": lambda e: MQuadExpr._from_quadfun(e.x, e.Q[:2], e.x),
    "constructor refused": lambda e: MQuadExpr(quadparts=[(1, 2)], ndle=MLinExpr.zeros(())),
    "add part": lambda e: e.compact()._add_quadpart(e.x, e.Q, e.x),
    "add part refused": lambda e: e.compact()._add_quadpart(e.x, np.ones(3), e.x),
    "concat": lambda e: e.compact()._concat_quadparts(),
    "extract xQy": lambda e: e.compact()._extract_xQy(),
    "extract quadexpr": lambda e: e.compact()._extract_quadexpr(),
    "extract corrupt": lambda e: e.corrupt()._extract_quadexpr(),
    "to full": lambda e: e.compact()._to_full(),
    "convert to full": lambda e: e.compact()._convert_to_full(),
    "repr": lambda e: (repr(e.compact()), repr(e.full())),
    "inspection": lambda e: (e.full().shape, e.compact().ndim, e.full().size, e.compact()._is_compact),
    "item": lambda e: e.compact().item(),
    "item refused": lambda e: e.full().item(),
    "getitem one": lambda e: e.full()[1, 2],
    "getitem view": lambda e: e.full()[:, 1:],
    "getitem copy": lambda e: e.full()[[1, 0]],
    "getitem refused": lambda e: e.full()[5],
    "getitem hole": lambda e: e.holed()[1, 1],
    "setitem number": lambda e: e.full().__setitem__(np.s_[0], 2.0),
    "setitem quadexpr": lambda e: e.full().__setitem__(np.s_[1, :2], e.qe),
    "setitem mquadexpr": lambda e: e.full().__setitem__(np.s_[:, 1:], e.full()[0, :2]),
    "setitem compact": lambda e: e.full().__setitem__(0, e.compact()),
    "setitem itself": lambda e: (lambda q: q.__setitem__(np.s_[:], q))(e.full()),
    "setitem refused text": lambda e: e.full().__setitem__(0, "abc"),
    "setitem refused shape": lambda e: e.full().__setitem__(0, e.full()[:, :2]),
    "setitem hole linear": lambda e: e.holed().__setitem__(1, 1.0),
    "setitem hole quadratic": lambda e: e.holed().__setitem__(1, e.full()[0]),
    "setitem empty": lambda e: e.full().__setitem__(np.s_[0:0], e.full()[0, :1]),
    "copy compact": lambda e: e.compact().copy(),
    "copy full": lambda e: e.full().copy(),
    "copy hole": lambda e: e.holed().copy(),
    "normalize": lambda e: e.full()._normalize(),
    "normalize hole": lambda e: e.holed()._normalize(),
    "flatten": lambda e: e.full()._flatten(),
    "flatten hole": lambda e: e.holed()._flatten(),
    "clear array": lambda e: MQuadExpr._clear_quad_array(e.full()._qearr),
    "clear array refused": lambda e: MQuadExpr._clear_quad_array(e.holed()._qearr),
}


def run(call):
    try:
        call()
    except (ValueError, TypeError, IndexError, AssertionError, AttributeError):
        pass


def blocks_allocated_here(snapshot):
    """Live blocks whose most recent Python frame is in this file: what native code called
    from the cases allocated (allocations of NumPy's or SciPy's own Python code are theirs)."""
    return sum(stat.count for stat in snapshot.filter_traces([tracemalloc.Filter(True, __file__)]).statistics("filename"))


@pytest.mark.parametrize("name", CASES)
def test_calls_leave_no_references_behind(model, name):
    x = model.addMVar(3)
    y = model.addMVar((2, 3))
    model.update()
    env = environment(x, y)
    watched = [x, x._vararr, env.a, env.qe, env.Q, MQuadExpr, QuadExpr, MLinExpr]
    rounds = 300
    for _ in range(5):
        run(lambda: CASES[name](env))
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    live = len(gc.get_objects())
    tracemalloc.start()
    try:
        # Two equal batches: caches and free lists settle in the first, a leak grows in both.
        counts = []
        for _ in range(2):
            for _ in range(rounds):
                run(lambda: CASES[name](env))
            gc.collect()
            counts.append(blocks_allocated_here(tracemalloc.take_snapshot()))
        grown = counts[1] - counts[0]
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == refs
    assert len(gc.get_objects()) - live < rounds // 10
    assert grown < rounds // 4, grown
