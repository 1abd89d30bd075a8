"""Quadratic matrix expressions and operands of every kind for the operator tests, with
their values: `Ctx(model)` adds x (3,) and y (2, 3) to the model and sets a solution;
`ctx.quad(kind)` builds a new MQuadExpr with quadratic terms, linear terms and constants
(kind "scalar": shape (), "one": shape (1,), "empty": shape (1, 0), all three compact while
MQuadExpr._keep_compact allows it; "matrix": shape (2, 3), full); `ctx.value(o)` is the value of any operand from its
stored terms (oracle.py) or, for NumPy and SciPy operands, the numbers themselves; an MNLExpr
is evaluated through its trees."""
import numbers

import numpy as np
import scipy.sparse as sp

from nl_oracle import values as tree_values
from oracle import Valuation
from quovrapy._nucleus import LinExpr, NLExpr, QuadExpr, Var
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr, MVar

Q3 = np.array([[2.0, 1.0, 0.0], [0.0, 3.0, -1.0], [1.0, 0.0, 1.0]])


class Ctx:
    def __init__(self, model):
        self.x = model.addMVar(3)
        self.y = model.addMVar((2, 3))
        self.oracle = Valuation(model)
        self.X, self.Y = self.oracle.values(self.x), self.oracle.values(self.y)

    # ---- expressions
    def quad(self, kind):
        x, y = self.x, self.y
        if kind == "scalar":  # x @ Q3 @ x + [1, -2, 0.5] @ x + 1.5
            return MQuadExpr._from_quadfun(x, sp.coo_matrix(Q3), x, c=np.array([1.0, -2.0, 0.5]), z=x, d=1.5)
        if kind == "one":  # the same on x[:2] and x[1:], shape (1,)
            ndle = MLinExpr._from_compact_affine_expr(A=sp.csr_matrix([[1.0, -2.0, 0.5]]), x_right=x, b=np.array([1.5]))
            Q = sp.coo_matrix(np.array([[2.0, 0.0], [0.0, -1.0]]))
            q = MQuadExpr(quadparts=[(x[:2], Q, x[1:])], ndle=ndle)
            if MQuadExpr._keep_compact != 1:
                q._convert_to_full()
            return q
        if kind == "empty":  # no element: a zero-length axis
            return MQuadExpr._from_mvar_times_mvar(y[:1, :0], y[:1, :0])
        if kind == "matrix":  # y * x + (k + 1) * y + (k - 2) elementwise
            q = MQuadExpr._from_mvar_times_mvar(y, x, force_full=True)
            k = np.arange(6.0).reshape(2, 3)
            q._ndle = MLinExpr(np.array([[LinExpr(k[i, j] + 1.0, y._vararr[i, j]) + (k[i, j] - 2.0)
                                          for j in range(3)] for i in range(2)], dtype=object))
            return q
        raise ValueError(kind)

    def linear(self, shape=(3,)):
        """A new full MLinExpr 2 * x - 1 broadcast to `shape`."""
        les = [2.0 * v - 1.0 for v in self.x._vararr]
        arr = np.empty(shape, dtype=object)
        for idx in np.ndindex(shape):
            arr[idx] = les[idx[-1] if idx else 0].copy()
        return MLinExpr(arr)

    def qe(self):
        a, b = self.x._vararr[0], self.x._vararr[2]
        return 3.0 * a * b + LinExpr(-1.0, b) + 0.25

    # ---- values
    def value(self, o):
        if isinstance(o, (numbers.Number, np.ndarray)):
            return np.asarray(o, dtype=float)
        if sp.issparse(o):
            return o.toarray()
        if isinstance(o, Var):
            return np.asarray(self.oracle.var(o))
        if isinstance(o, MVar):
            return self.oracle.values(o)
        if isinstance(o, MNLExpr):
            return tree_values(o, self.oracle.var)
        if isinstance(o, NLExpr):
            return np.asarray(o._root._evaluate(self.oracle.var))
        if isinstance(o, (LinExpr, QuadExpr, MLinExpr, MQuadExpr)):
            return np.asarray(self.oracle.of(o))
        raise TypeError(type(o))


def elements(q):
    """The QuadExpr objects of a full MQuadExpr, in C order."""
    return list(q._qearr.flat)
