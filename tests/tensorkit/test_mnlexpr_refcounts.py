# Reference counts of MNLExpr: every member, on its success and error paths, leaves its
# operands, elements, results and live objects as it found them (the refcheck helper).
import operator
import types

import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, NLExpr
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr
from matrix_builders import compact_mlinexpr, compact_mquadexpr, object_array


class Recorder:
    def addGenConstrNL(self, resvar, expr, name):
        return name


@pytest.fixture
def c(model):
    x = model.addMVar((2, 3))
    z = model.addMVar(3)
    model.update()
    v0, v1 = z._vararr[:2]
    n = MNLExpr._from_mvar(x)
    return types.SimpleNamespace(
        x=x, z=z, v=v0, n=n, row=np.arange(3.0), sparse=sp.csr_matrix(np.eye(3) * 2),
        broken=sp.csr_matrix((np.ones(1), np.array([7]), np.array([0, 1, 1, 1])), shape=(3, 3)),
        broken_csc=sp.csc_matrix((np.ones(1), np.array([7]), np.array([0, 1, 1])), shape=(2, 2)), nle=NLExpr._from_var(v0),
        fresh=lambda: MNLExpr._from_mvar(x), empty=MNLExpr(np.empty(0, dtype=object)),
        foreign=lambda: MNLExpr(object_array([NLExpr._from_var(v0), NLExpr._from_var(v1), "s"] * 2, (2, 3))),
        le=MLinExpr(object_array([LinExpr(v) + 1 for v in z._vararr])), cle=compact_mlinexpr([v0], [1.0], ()),
        qe=z * v1 + v1, cqe=compact_mquadexpr(v0, v1, compact_mlinexpr([v0], [0.0], ())),
        empty_qe=MQuadExpr._zeros_full((0,)),
        compact=MLinExpr._from_matmul_right(np.ones((3, 3)), z), full=MLinExpr._from_mvar(z, force_full=True))


def in_place(op):
    return lambda make, other: op(make(), other)


# (label, call, arguments from the context, exception or None)
CALLS = [
    ("construct", MNLExpr, lambda c: (c.n._nlearr,), None),
    ("repr", repr, lambda c: (c.n,), None),
    ("coerce MNLExpr", MNLExpr._coerce_to_exprtree_array, lambda c: (c.n,), None),
    ("coerce MVar", MNLExpr._coerce_to_exprtree_array, lambda c: (c.x,), None),
    ("coerce compact MLinExpr", MNLExpr._coerce_to_exprtree_array, lambda c: (c.compact,), None),
    ("coerce full MLinExpr", MNLExpr._coerce_to_exprtree_array, lambda c: (c.full,), None),
    ("coerce MQuadExpr", MNLExpr._coerce_to_exprtree_array, lambda c: (c.qe,), None),
    ("coerce compact MQuadExpr", MNLExpr._coerce_to_exprtree_array, lambda c: (c.cqe,), None),
    ("coerce array", MNLExpr._coerce_to_exprtree_array, lambda c: (c.row,), None),
    ("coerce refused", MNLExpr._coerce_to_exprtree_array, lambda c: (c.v,), TypeError),
    ("coerce empty MQuadExpr", MNLExpr._coerce_to_exprtree_array, lambda c: (c.empty_qe,), ValueError),
    ("from mvar", MNLExpr._from_mvar, lambda c: (c.x,), None),
    ("from mlinexpr", MNLExpr._from_mlinexpr, lambda c: (c.cle,), None),
    ("from mquadexpr", MNLExpr._from_mquadexpr, lambda c: (c.qe,), None),
    ("from ndarray", MNLExpr._from_ndarray, lambda c: (c.row,), None),
    ("from refused", MNLExpr._from_mlinexpr, lambda c: (3,), TypeError),
    ("index one", operator.getitem, lambda c: (c.n, (0, 1)), None),
    ("index view", operator.getitem, lambda c: (c.n, (slice(None), slice(1, None))), None),
    ("index advanced", operator.getitem, lambda c: (c.n, (slice(None), [0, 0])), None),
    ("index refused", operator.getitem, lambda c: (c.n, 5), IndexError),
    ("assign number", lambda make, i, v: operator.setitem(make(), i, v), lambda c: (c.fresh, slice(None), 5), None),
    ("assign MNLExpr", lambda make, i, v: operator.setitem(make(), i, v), lambda c: (c.fresh, 0, c.n[1]), None),
    ("assign refused type", operator.setitem, lambda c: (c.n, 0, [1]), ValueError),
    ("assign refused shape", operator.setitem, lambda c: (c.n, 0, np.ones(4)), ValueError),
    ("assign refused index", operator.setitem, lambda c: (c.n, 9, None), IndexError),
    ("item", MNLExpr.item, lambda c: (c.n[0:1, 0],), None),
    ("item refused", MNLExpr.item, lambda c: (c.n,), ValueError),
    ("equal MVar", operator.eq, lambda c: (c.n, c.x), None),
    ("equal Var", operator.eq, lambda c: (c.n[0, 0], c.v), None),
    ("equal refused", operator.eq, lambda c: (c.n, 1), QuovraError),
    ("not equal", operator.ne, lambda c: (c.n, 1), QuovraError),
    ("less equal", operator.le, lambda c: (c.n, c.v), QuovraError),
    ("constraint hook", MNLExpr._addAsConstr, lambda c: (c.n, Recorder(), c.x, "c"), None),
    ("neg", operator.neg, lambda c: (c.n,), None),
    ("add number", operator.add, lambda c: (c.n, 1), None),
    ("number minus", operator.sub, lambda c: (1, c.n), None),
    ("times array", operator.mul, lambda c: (c.n, c.row), None),
    ("array over", operator.truediv, lambda c: (c.row, c.n), None),
    ("over MVar", operator.truediv, lambda c: (c.n, c.x), None),
    ("square", operator.pow, lambda c: (c.n, 2), None),
    ("square array", operator.pow, lambda c: (c.n, np.array([[2.0]])), None),
    ("cube", operator.pow, lambda c: (c.n, 3), None),
    ("number to the power", operator.pow, lambda c: (2, c.n), None),
    ("minus NLExpr", operator.sub, lambda c: (c.n, c.nle), None),
    ("times MLinExpr", operator.mul, lambda c: (c.n, c.le), None),
    ("over compact MLinExpr", operator.truediv, lambda c: (c.n, c.compact), None),
    ("MVar to the power", operator.pow, lambda c: (c.z, c.n[0]), None),
    ("add refused shape", operator.add, lambda c: (c.n, np.ones(2)), ValueError),
    ("add refused kind", operator.add, lambda c: (c.n, [1]), TypeError),
    ("neg empty", operator.neg, lambda c: (c.empty,), ValueError),
    ("in-place add", in_place(operator.iadd), lambda c: (c.fresh, 1), None),
    ("in-place multiply", in_place(operator.imul), lambda c: (c.fresh, c.row), None),
    ("in-place square", in_place(operator.ipow), lambda c: (c.fresh, 2), None),
    ("in-place divide", in_place(operator.itruediv), lambda c: (c.fresh, c.x), None),
    ("in-place refused", in_place(operator.isub), lambda c: (c.fresh, np.ones((2, 2, 3))), ValueError),
    ("in-place declined", MNLExpr.__iadd__, lambda c: (c.n, "s"), None),
    ("in-place sharing", lambda make: (lambda n: operator.iadd(n[:, 1:], n[:, :-1]))(make()), lambda c: (c.fresh,),
     None),
    ("in-place foreign", in_place(operator.iadd), lambda c: (c.foreign, 1), TypeError),
    ("in-place foreign operand", in_place(operator.imul), lambda c: (c.fresh, c.foreign()[0]), TypeError),
    ("assign foreign", lambda make, v: operator.setitem(make(), 0, v), lambda c: (c.foreign, c.nle), TypeError),
    ("add foreign", operator.add, lambda c: (c.foreign(), 1), TypeError),
    ("matmul array", operator.matmul, lambda c: (c.n, c.row), None),
    ("array matmul", operator.matmul, lambda c: (c.row[:2], c.n), None),
    ("matmul MVar", operator.matmul, lambda c: (c.n, c.z), None),
    ("matmul sparse", operator.matmul, lambda c: (c.n, c.sparse), None),
    ("sparse matmul", operator.matmul, lambda c: (c.sparse[:2, :2], c.n), None),
    ("matmul broken sparse", operator.matmul, lambda c: (c.n, c.broken), IndexError),
    ("broken sparse matmul", operator.matmul, lambda c: (c.broken_csc, c.n), IndexError),
    ("matmul refused kind", operator.matmul, lambda c: (c.n, 2), TypeError),
    ("matmul refused shape", operator.matmul, lambda c: (c.n, c.n), ValueError),
    ("sum terms", MNLExpr._sum_terms, lambda c: ([c.nle._root],), None),
    ("sparse term", MNLExpr._multiply_term_sparse_left, lambda c: (2.0, c.nle._root), None),
    ("sum", MNLExpr.sum, lambda c: (c.n,), None),
    ("sum axis", MNLExpr.sum, lambda c: (c.n, 0), None),
    ("sum refused", MNLExpr.sum, lambda c: (c.n, 7), QuovraError),
]


@pytest.mark.parametrize("what, call, make_args, raises", CALLS, ids=[c[0] for c in CALLS])
def test_references_stay_flat(c, refcheck, what, call, make_args, raises):
    refcheck(call, *make_args(c), raises=raises, types=(MNLExpr, NLExpr),
             watch=(c.n._nlearr, c.n._nlearr[0, 0], c.n._nlearr[0, 0]._root, c.x._vararr))
