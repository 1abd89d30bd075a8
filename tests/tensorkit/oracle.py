"""The value oracle of the expression tests.

`Valuation(model)` gives every variable of the model a value through the stand-in (a
solution set with Model._set_solution) and evaluates expression objects from their stored
terms only: a LinExpr as constant + sum of coefficient * value of its variable (after
`_flatten()`), a full MLinExpr element by element, a compact MLinExpr as b + A_1 @ x_1 + ...
over its parts. Tests hold these values against NumPy/SciPy arithmetic on `values(mvar)`,
the variables' values read back from the stand-in (`MVar.X`).
"""
import numpy as np

from quovrapy._nucleus import LinExpr, Var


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

    def of(self, expr):
        """The value of an MLinExpr (either form) or a LinExpr, from its stored terms."""
        if isinstance(expr, LinExpr):
            return self.linexpr(expr)
        if expr._matmulparts is None:
            learr = expr._learr
            out = np.empty(learr.shape)
            for idx in np.ndindex(learr.shape):
                out[idx] = self.linexpr(learr[idx])
            return out
        total = np.array(expr._const, dtype=float).reshape(-1)
        for A, x in expr._matmulparts:
            total = total + A @ np.array([self.var(v) for v in x._vararr])
        return total.reshape(expr._const.shape)
