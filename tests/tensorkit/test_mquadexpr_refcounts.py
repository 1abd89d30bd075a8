"""Reference counts around the native entry points of MQuadExpr: on their success and error
paths they leave their arguments, results, live objects and allocations as they found them."""
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

from oracle import Valuation
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, NLExpr, QuadExpr
from quovrapy._tensorkit import MLinExpr, MQuadExpr, MVar


def environment(x, y):
    """The operands of the cases below: x of shape (3,), y of shape (2, 3)."""
    Q = np.arange(9.0).reshape(3, 3)
    a, b = x._vararr[0], x._vararr[1]
    qe = 2.0 * a * b + LinExpr(3.0, b) + 1.0
    broken = sp.coo_matrix(np.ones((3, 3)))
    broken.row = broken.row + 5
    broken_csr = sp.csr_matrix((np.ones(1), np.array([7]), np.array([0, 1, 1, 1])), shape=(3, 3))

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

    def one():
        return MQuadExpr(quadparts=[(x[:2], sp.coo_matrix(Q[:2, 1:]), x[1:])], ndle=MLinExpr.zeros((1,)))

    nl = NLExpr._from_var(b)

    def corrupt():
        return MQuadExpr(quadparts=[(x, broken, x)], ndle=MLinExpr.zeros(()))

    return SimpleNamespace(**{k: w for k, w in locals().items()})


# name -> (call on the operands, the exception it raises or None)
CASES = {
    "zeros compact": (lambda e: MQuadExpr.zeros(()), None),
    "zeros full": (lambda e: MQuadExpr.zeros((2, 3)), None),
    "zeros bad shape": (lambda e: MQuadExpr.zeros("x"), ValueError),
    "product compact": (lambda e: MQuadExpr._from_mvar_times_mvar(e.x[:1], e.x[1]), None),
    "product full": (lambda e: MQuadExpr._from_mvar_times_mvar(e.y, e.x), None),
    "product mismatch": (lambda e: MQuadExpr._from_mvar_times_mvar(e.x, e.y.T), ValueError),
    "product foreign elements": (lambda e: MQuadExpr._from_mvar_times_mvar(e.x, MVar(np.array([e.a, 1, "b"], object))),
                                 None),
    "from quad expr": (lambda e: MQuadExpr._from_quad_expr(e.qe), None),
    "from quad expr refused": (lambda e: MQuadExpr._from_quad_expr(e.a), AttributeError),
    "quadfun compact": (lambda e: MQuadExpr._from_quadfun(e.x, sp.csr_matrix(e.Q), e.x, c=e.Q[0], z=e.x, d=1.0), None),
    "quadfun full": (lambda e: MQuadExpr._from_quadfun(e.y, e.Q, e.x, d=np.ones(2)), None),
    "quadfun empty inner": (lambda e: MQuadExpr._from_quadfun(e.x[:0], np.zeros((0, 0)), e.x[:0], d=np.ones(2)), None),
    "quadfun broken csr": (lambda e: MQuadExpr._from_quadfun(e.x, e.broken_csr, e.x), IndexError),
    "quadfun broken csr full": (lambda e: MQuadExpr._from_quadfun_full(e.x, e.broken_csr, e.x, MLinExpr.zeros(())),
                                IndexError),
    "quadfun mismatch": (lambda e: MQuadExpr._from_quadfun(e.x, e.Q[:2], e.x), ValueError),
    "constructor refused": (lambda e: MQuadExpr(quadparts=[(1, 2)], ndle=MLinExpr.zeros(())), ValueError),
    "add part": (lambda e: e.compact()._add_quadpart(e.x, e.Q, e.x), None),
    "add part refused": (lambda e: e.compact()._add_quadpart(e.x, np.ones(3), e.x), AssertionError),
    "concat": (lambda e: e.compact()._concat_quadparts(), None),
    "extract xQy": (lambda e: e.compact()._extract_xQy(), None),
    "extract quadexpr": (lambda e: e.compact()._extract_quadexpr(), None),
    "extract corrupt": (lambda e: e.corrupt()._extract_quadexpr(), IndexError),
    "to full": (lambda e: e.compact()._to_full(), None),
    "convert to full": (lambda e: e.compact()._convert_to_full(), None),
    "repr": (lambda e: (repr(e.compact()), repr(e.full())), None),
    "inspection": (lambda e: (e.full().shape, e.compact().ndim, e.full().size, e.compact()._is_compact), None),
    "item": (lambda e: e.compact().item(), None),
    "item refused": (lambda e: e.full().item(), ValueError),
    "getitem one": (lambda e: e.full()[1, 2], None),
    "getitem view": (lambda e: e.full()[:, 1:], None),
    "getitem copy": (lambda e: e.full()[[1, 0]], None),
    "getitem refused": (lambda e: e.full()[5], IndexError),
    "getitem hole": (lambda e: e.holed()[1, 1], TypeError),
    "setitem number": (lambda e: e.full().__setitem__(np.s_[0], 2.0), None),
    "setitem quadexpr": (lambda e: e.full().__setitem__(np.s_[1, :2], e.qe), None),
    "setitem mquadexpr": (lambda e: e.full().__setitem__(np.s_[:, 1:], e.full()[0, :2]), None),
    "setitem compact": (lambda e: e.full().__setitem__(0, e.compact()), None),
    "setitem itself": (lambda e: (lambda q: q.__setitem__(np.s_[:], q))(e.full()), None),
    "setitem refused text": (lambda e: e.full().__setitem__(0, "abc"), ValueError),
    "setitem refused shape": (lambda e: e.full().__setitem__(0, e.full()[:, :2]), ValueError),
    "setitem hole linear": (lambda e: e.holed().__setitem__(1, 1.0), TypeError),
    "setitem hole quadratic": (lambda e: e.holed().__setitem__(1, e.full()[0]), TypeError),
    "setitem empty": (lambda e: e.full().__setitem__(np.s_[0:0], e.full()[0, :1]), ValueError),
    "copy compact": (lambda e: e.compact().copy(), None),
    "copy full": (lambda e: e.full().copy(), None),
    "copy hole": (lambda e: e.holed().copy(), TypeError),
    "normalize": (lambda e: e.full()._normalize(), None),
    "normalize hole": (lambda e: e.holed()._normalize(), TypeError),
    "flatten": (lambda e: e.full()._flatten(), None),
    "flatten hole": (lambda e: e.holed()._flatten(), AttributeError),
    "clear array": (lambda e: MQuadExpr._clear_quad_array(e.full()._qearr), None),
    "clear array refused": (lambda e: MQuadExpr._clear_quad_array(e.holed()._qearr), TypeError),
    "sum": (lambda e: e.full().sum(1), None),
    "sum compact": (lambda e: e.compact().sum(), None),
    "sum refused": (lambda e: e.full().sum((0, 5)), QuovraError),
    "sum hole": (lambda e: e.holed().sum(), AttributeError),
    "iadd compact": (lambda e: iadd(e.compact(), e.compact()), None),
    "iadd full": (lambda e: iadd(e.full(), e.compact()), None),
    "iadd quadexpr": (lambda e: iadd(e.compact(), e.qe), None),
    "iadd number": (lambda e: iadd(e.full(), 2.5), None),
    "iadd refused": (lambda e: iadd(e.full()[0], e.full()), ValueError),
    "iadd hole": (lambda e: iadd(e.full(), e.holed()), TypeError),
    "iadd hole target": (lambda e: iadd(e.holed(), e.full()), TypeError),
    "iadd compact hole": (lambda e: iadd(e.one(), e.holed()[1, 1:2]), TypeError),
    "iadd shifted view": (lambda e: (lambda q: iadd(q[:, 1:], q[:, :-1]))(e.full()), None),
    "iadd element broadcast": (lambda e: (lambda q: iadd(q, q[0, 0]))(e.full()), None),
    "iadd itself": (lambda e: (lambda q: iadd(q, q))(e.full()), None),
    "isub": (lambda e: isub(e.full(), e.x), None),
    "from mlinexpr": (lambda e: MQuadExpr._from_mlinexpr(MLinExpr.zeros(3), force_full=True), None),
    "add compact": (lambda e: e.compact() + e.compact(), None),
    "add compact broadcast": (lambda e: e.compact() + np.ones((2, 3)), None),
    "add full": (lambda e: e.full() + e.compact(), None),
    "add nonlinear": (lambda e: e.full() + e.nl, None),
    "add number": (lambda e: 2.5 + e.full(), None),
    "add refused": (lambda e: e.full() + "s", TypeError),
    "add mismatch": (lambda e: e.full() + np.ones(4), ValueError),
    "sub": (lambda e: e.full() - e.x, None),
    "rsub": (lambda e: 1.0 - e.compact(), None),
    "sub refused": (lambda e: e.full() - "s", TypeError),
    "mul compact": (lambda e: e.compact() * 2.0, None),
    "mul full array": (lambda e: e.full() * np.arange(3.0), None),
    "mul compact array": (lambda e: e.compact() * np.ones(3), None),
    "mul compact empty": (lambda e: e.compact() * np.ones(0), None),
    "mul compact 0-d": (lambda e: (e.compact() * 2.0, -e.compact(), e.compact() / 4), None),
    "mul sparse": (lambda e: sp.csr_matrix(np.ones((2, 3))) * e.full(), None),
    "mul nonlinear": (lambda e: e.full() * e.a, None),
    "mul refused": (lambda e: e.full() * "s", TypeError),
    "imul compact": (lambda e: imul(e.compact(), 3), None),
    "imul compact empty": (lambda e: imul(MQuadExpr.zeros((1, 0)), np.ones(0)), None),
    "imul full empty": (lambda e: imul(MQuadExpr._zeros_full((0, 3)), np.ones(3)), None),
    "imul full": (lambda e: imul(e.full(), np.arange(3.0)), None),
    "imul longdouble": (lambda e: imul(e.full(), np.ones(3, dtype=np.longdouble)), TypeError),
    "imul complex": (lambda e: imul(e.compact(), 1j), TypeError),
    "imul hole": (lambda e: imul(e.holed(), 2.0), TypeError),
    "imul array hole": (lambda e: imul(e.holed(), np.arange(3.0)), TypeError),
    "truediv": (lambda e: e.full() / 4, None),
    "truediv zero": (lambda e: e.full() / 0, ZeroDivisionError),
    "itruediv": (lambda e: itruediv(e.compact(), np.array(4.0)), None),
    "rtruediv": (lambda e: 1.0 / e.full(), None),
    "matmul compact": (lambda e: e.one() @ np.array([2.0]), None),
    "matmul full sparse": (lambda e: e.full() @ sp.csr_matrix(e.Q), None),
    "rmatmul full": (lambda e: np.ones((4, 2)) @ e.full(), None),
    "matmul nonlinear": (lambda e: e.full() @ e.x, None),
    "matmul mismatch": (lambda e: e.full() @ np.ones(4), ValueError),
    "matmul refused": (lambda e: e.full() @ 2.0, TypeError),
    "value compact": (lambda e: e.compact().getValue(), None),
    "value full": (lambda e: e.full().getValue(), None),
    "constant": (lambda e: e.full()._getConstant(), None),
    "clear compact": (lambda e: e.compact().clear(), None),
    "clear full": (lambda e: e.full().clear(), None),
    "clear empty": (lambda e: MQuadExpr._zeros_full(0).clear(), ValueError),
    "clear hole": (lambda e: e.holed().clear(), TypeError),
    "compare": (lambda e: e.full() <= e.Q[0], None),
    "compare refused": (lambda e: e.full() != 0, QuovraError),
    "unary": (lambda e: (+e.compact(), -e.full()), None),
    "power": (lambda e: (e.full() ** 2, 2.0 ** e.compact()), None),
    "power refused": (lambda e: pow(e.full(), 2, 3), TypeError),
}


def iadd(q, o):
    q += o
    return q


def isub(q, o):
    q -= o
    return q


def imul(q, o):
    q *= o
    return q


def itruediv(q, o):
    q /= o
    return q


@pytest.mark.parametrize("name", CASES)
def test_references_stay_flat(model, refcheck, name):
    x = model.addMVar(3)
    y = model.addMVar((2, 3))
    Valuation(model)
    env = environment(x, y)
    call, raises = CASES[name]
    refcheck(call, env, raises=raises, types=(MQuadExpr, MLinExpr, MVar, QuadExpr, LinExpr),
             watch=(x._vararr, y._vararr, env.a, env.qe, env.Q, env.broken))
