"""Linear matrix expressions for the operator tests, built with the constructors alone (no
operator under test): the compact b + A_1 @ x_1 + ... of b's shape, its full form, and
random integer coefficients that keep every value exact."""
import numpy as np

from quovrapy._tensorkit import MLinExpr

RNG = np.random.default_rng(11)


def compact(b, *parts):
    """MLinExpr(matmulparts=[], b=b) with each (A, x) added as a part (A: one row per element)."""
    e = MLinExpr(matmulparts=[], b=np.array(b, dtype=float))
    for A, x in parts:
        e._add_matmul_part(A, x)
    return e


def random_expr(shape, x, nparts=1, form="compact"):
    """b + sum of nparts random A @ x, of the given shape, in the given form (full wherever
    the shape does not allow the compact one)."""
    size = int(np.prod(shape))
    b = RNG.integers(-5, 6, shape).astype(float)
    parts = [(RNG.integers(-3, 4, (size, x.size)).astype(float), x) for _ in range(nparts if size else 0)]
    e = compact(b, *parts)
    return e if form == "compact" and MLinExpr._allows_compact(shape) else e._to_full()


def snapshot(e):
    """Everything a refused in-place operation must leave alone: the form, the constant array
    (object and values), the parts list (object, length, matrices' values) or the elements."""
    if e._is_compact:
        parts = [(A, A.data.copy(), x) for A, x in e._matmulparts]
        return ("compact", e._const, e._const.copy(), e._matmulparts, parts)
    return ("full", e._learr, [(le, le._const, list(le._coeffs), [v._colno for v in le._vars]) for le in e._learr.flat])


def assert_unchanged(e, before):
    now = snapshot(e)
    assert now[0] == before[0]
    if now[0] == "compact":
        assert now[1] is before[1] and np.array_equal(now[2], before[2])
        assert now[3] is before[3] and len(now[4]) == len(before[4])
        for (A, data, x), (A0, data0, x0) in zip(now[4], before[4]):
            assert A is A0 and x is x0 and np.array_equal(data, data0)
    else:
        assert now[1] is before[1] and len(now[2]) == len(before[2])
        for (le, *terms), (le0, *terms0) in zip(now[2], before[2]):
            assert le is le0 and terms == terms0
