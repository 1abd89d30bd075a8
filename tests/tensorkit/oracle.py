"""The value oracle of the expression tests.

`Valuation(model)` gives every variable of the model a value through the stand-in (a
solution set with Model._set_solution) and evaluates expression objects from their stored
terms only: a LinExpr as constant + sum of coefficient * value of its variable (after
`_flatten()`), a full MLinExpr element by element, a compact MLinExpr as b + A_1 @ x_1 + ...
over its parts; a QuadExpr as its linear part + sum of coefficient * value * value over its
three term lists, an MQuadExpr as its linear part `_ndle` plus, element by element, its
QuadExpr elements or, compact, the sum over the stored triples (v, r, c) of every part
(x, Q, y) of v * x[r] * y[c] (duplicates counted, as stored). Tests hold these values against NumPy/SciPy arithmetic on `values(mvar)`,
the variables' values read back from the stand-in (`MVar.X`).
"""
import numpy as np

from quovrapy._nucleus import LinExpr, QuadExpr, Var


class Valuation:
    def __init__(self, model, seed=0):
        model.update()
        n = len(model.getVars())
        # Small integers keep every sum exact, so results compare for equality.
        self.x = np.random.default_rng(seed).integers(-9, 10, n).astype(float)
        model._set_solution(X=self.x)

    def values(self, mvar):
        """The variables' values as the stand-in reports them (a float array of mvar's shape)."""
        return mvar.X

    def var(self, v):
        assert isinstance(v, Var)
        return self.x[v._colno]

    def linexpr(self, le):
        assert isinstance(le, LinExpr)
        le._flatten()
        assert len(le._coeffs) == len(le._vars)
        return le._const + sum(c * self.var(v) for c, v in zip(le._coeffs, le._vars))

    def quadexpr(self, qe):
        assert isinstance(qe, QuadExpr)
        qe._flatten()
        assert len(qe._qcoeffs) == len(qe._qvars1) == len(qe._qvars2)
        quadratic = sum(c * self.var(a) * self.var(b) for c, a, b in zip(qe._qcoeffs, qe._qvars1, qe._qvars2))
        return self.linexpr(qe._lin) + quadratic

    def bilinear(self, x, Q, y):
        """x^T Q y from the stored entries of the COO matrix Q."""
        return sum(v * self.var(x._vararr[r]) * self.var(y._vararr[c]) for v, r, c in zip(Q.data, Q.row, Q.col))

    def of(self, expr):
        """The value of an MLinExpr or MQuadExpr (either form), or of a LinExpr or QuadExpr,
        from its stored terms."""
        if isinstance(expr, LinExpr):
            return self.linexpr(expr)
        if isinstance(expr, QuadExpr):
            return self.quadexpr(expr)
        if hasattr(expr, "_ndle"):
            linear = self.of(expr._ndle)
            if expr._quadparts is None:
                return linear + self.elementwise(expr._qearr, self.quadexpr)
            return linear + sum((self.bilinear(*part) for part in expr._quadparts), 0.0)
        if expr._matmulparts is None:
            return self.elementwise(expr._learr, self.linexpr)
        total = np.array(expr._const, dtype=float).reshape(-1)
        for A, x in expr._matmulparts:
            total = total + A @ np.array([self.var(v) for v in x._vararr])
        return total.reshape(expr._const.shape)

    @staticmethod
    def elementwise(arr, value):
        out = np.empty(arr.shape)
        for idx in np.ndindex(arr.shape):
            out[idx] = value(arr[idx])
        return out


def lin_terms(le):
    """A LinExpr's stored value as (constant, [(coefficient, column), ...]), after _flatten()."""
    le._flatten()
    return le._const, [(c, v._colno) for c, v in zip(le._coeffs, le._vars)]


def quad_terms(qe):
    """A QuadExpr's stored quadratic terms as [(coefficient, column, column), ...], after _flatten()."""
    qe._flatten()
    return [(c, a._colno, b._colno) for c, a, b in zip(qe._qcoeffs, qe._qvars1, qe._qvars2)]
