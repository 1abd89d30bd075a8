"""The quadratic rungs of the linear classes: products of two linear operands and squares
(MVar * MVar, x ** 2, e1 * e2, e @ x, e ** 2, x @ Q @ x) give MQuadExpr objects whose values
are NumPy's products of the variables' values, in both storage forms."""
import numpy as np
import pytest

from oracle import Valuation
from quovrapy._tensorkit import MQuadExpr


Q = np.array([[2.0, 1.0, 0.0], [1.0, 3.0, 0.0], [0.0, -1.0, 1.0]])

# name -> (expression of x and y, the same on their values)
CASES = {
    "x * y": (lambda x, y: x * y, lambda x, y: x * y),
    "y * x": (lambda x, y: y * x, lambda x, y: y * x),
    "x ** 2": (lambda x, y: x ** 2, lambda x, y: x ** 2),
    "x ** 2.0 array": (lambda x, y: x ** np.array(2.0), lambda x, y: x ** 2),
    "e1 * e2": (lambda x, y: (2.0 * x + 1.0) * (y - 1.0), lambda x, y: (2 * x + 1) * (y - 1)),
    "e * x": (lambda x, y: (x + 1.0) * y, lambda x, y: (x + 1) * y),
    "e ** 2": (lambda x, y: (x - y) ** 2, lambda x, y: (x - y) ** 2),
    "e @ x": (lambda x, y: (x + 1.0) @ x, lambda x, y: (x + 1) @ x),
    "x @ Q @ x": (lambda x, y: x @ Q @ x, lambda x, y: x @ Q @ x),
}


# Broadcast shapes of the full form, and one element (compact where the switch allows it);
# the matrix products take vectors of one length.
SHAPES = {"broadcast": ((3,), (2, 1)), "one element": ((1,), ())}
MATMUL_SHAPES = {"vectors": ((3,), (3,))}


@pytest.mark.parametrize("name,shapes", [(n, s) for n in CASES for s in (MATMUL_SHAPES if "@" in n else SHAPES)],
                         ids=lambda v: v if isinstance(v, str) else None)
def test_products_of_linear_operands_are_quadratic(model, form, quad_form, name, shapes):
    expr, numpy = CASES[name]
    x_shape, y_shape = (SHAPES | MATMUL_SHAPES)[shapes]
    x, y = model.addMVar(x_shape), model.addMVar(y_shape)
    oracle = Valuation(model)
    q = expr(x, y)
    want = numpy(oracle.values(x), oracle.values(y))
    assert type(q) is MQuadExpr and q.shape == np.shape(want)
    assert np.array_equal(oracle.of(q), want)
