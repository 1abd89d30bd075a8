# Reference counts of the stacking routines and the copies: every entry point, on its success
# and error paths, leaves its operands, their elements, its results and live objects as it
# found them (the refcheck helper).
import types

import numpy as np
import pytest
import scipy.sparse as sp

import quovrapy._tensorkit as tk
from quovrapy._nucleus import LinExpr, NLExpr, QuadExpr


@pytest.fixture
def c(model):
    x, y, v = model.addMVar((2, 3)), model.addMVar((1, 3)), model.addMVar(3)
    model.update()
    vs = list(v._vararr.flat)
    quad = np.empty((1, 3), dtype=object)
    quad[0, :] = [vs[0] * vs[1], vs[1] * vs[2], vs[2] * vs[2]]
    return types.SimpleNamespace(
        x=x, y=y, v=v, row=np.arange(3.0), con=model.addConstr(x <= 1.0),
        compact=tk.MLinExpr._from_matmul_left(y, np.eye(3)), full=tk.MLinExpr._from_mvar(x, force_full=True),
        quad=tk.MQuadExpr(qearr=quad, ndle=tk.MLinExpr._from_mvar(y, force_full=True)),
        nl=tk.MNLExpr._from_mvar(x), sparse=sp.csr_matrix(np.ones((1, 3))))


def half_way(stack, ops):
    def gen():
        yield ops[0]
        raise KeyError("half way")
    return stack(gen())


def refusing_routine(arrays):
    raise OverflowError("no room")


# (label, call, arguments from the context, exception or None)
CALLS = [
    ("vstack MVar", tk.vstack, lambda c: ([c.x, c.y],), None),
    ("hstack MConstr", tk.hstack, lambda c: ((c.con, c.con),), None),
    ("concatenate axis None", tk.concatenate, lambda c: ([c.x, c.y], None), None),
    ("linear", tk.vstack, lambda c: ([c.row, c.x, c.compact, c.full],), None),
    ("quadratic", tk.vstack, lambda c: ([c.x, c.quad, c.row],), None),
    ("nonlinear", tk.vstack, lambda c: ([c.nl, c.quad, c.compact],), None),
    ("generator", lambda s, ops: s(o for o in ops), lambda c: (tk.vstack, [c.x, c.full]), None),
    ("routine", tk._apply_array_manipulation_routine, lambda c: (np.stack, [c.x, c.x]), None),
    ("copy array", tk._copy_learr, lambda c: (c.row,), None),
    ("copy MVar", tk._copy_learr, lambda c: (c.x,), None),
    ("copy compact", tk._copy_learr, lambda c: (c.compact,), None),
    ("copy full", tk._copy_learr, lambda c: (c.full,), None),
    ("pair of array", tk._copy_learr_qearr, lambda c: (c.row,), None),
    ("pair of MVar", tk._copy_learr_qearr, lambda c: (c.x,), None),
    ("pair of MQuadExpr", tk._copy_learr_qearr, lambda c: (c.quad,), None),
    ("refused kinds", tk.vstack, lambda c: ([c.full, c.con],), ValueError),
    ("refused sparse", tk.hstack, lambda c: ([c.nl, c.sparse],), ValueError),
    ("empty", tk.vstack, lambda c: ([],), ValueError),
    ("shapes", tk.hstack, lambda c: ([c.x, c.y],), ValueError),
    ("shapes quadratic", tk.hstack, lambda c: ([c.x, c.quad],), ValueError),
    ("axis", tk.concatenate, lambda c: ([c.nl, c.x], 5), np.exceptions.AxisError if hasattr(np, "exceptions")
     else np.AxisError),
    ("not iterable", tk.vstack, lambda c: (5,), TypeError),
    ("failing iterable", half_way, lambda c: (tk.vstack, [c.x]), KeyError),
    ("failing routine", tk._apply_array_manipulation_routine, lambda c: (refusing_routine, [c.x, c.row]),
     OverflowError),
    ("constants refused", tk.vstack, lambda c: ([c.x, np.array([["a", "b", "c"]])],), TypeError),
    ("copy refused", tk._copy_learr, lambda c: (c.con,), AssertionError),
]


@pytest.mark.parametrize("what, call, make_args, raises", CALLS, ids=[c[0] for c in CALLS])
def test_references_stay_flat(c, refcheck, what, call, make_args, raises):
    refcheck(call, *make_args(c), raises=raises, types=(tk.MVar, tk.MLinExpr, tk.MQuadExpr, tk.MNLExpr, tk.MConstr,
                                                         LinExpr, QuadExpr, NLExpr),
             watch=(c.x._vararr, c.x._vararr[0, 0], c.full._learr, c.full._learr[0, 0], c.quad._qearr[0, 0],
                    c.nl._nlearr[0, 0], c.nl._nlearr[0, 0]._root, c.con._constrarr[0, 0]))
