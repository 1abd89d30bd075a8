"""Reference counts and memory around MLinExpr's products, scaling, division, comparisons,
copies, sums and values: every call, whether it returns or raises, leaves the operands'
reference counts, the number of live objects and the traced memory where they were."""
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

from expr_doubles import NLDouble, QuadDouble
from quovrapy._nucleus import LinExpr, QuadExpr
from quovrapy._tensorkit import MLinExpr, MVar
from refloops import assert_leaves_nothing_behind


def environment(x, v):
    """The operands of the cases below; each case builds the expressions it changes."""
    A = np.arange(6.0).reshape(2, 3)
    S = sp.csr_matrix(A)
    w = np.array([2.0, -1.0])

    def compact(nparts=1, b=(1.0, 2.0)):
        e = MLinExpr(matmulparts=[], b=np.array(b))
        for _ in range(nparts):
            e._add_matmul_part(A, x)
        return e

    def full():
        return compact()._to_full()

    def one():
        e = MLinExpr(matmulparts=[], b=np.ones(1))
        e._add_matmul_part(np.ones((1, 3)), x)
        return e

    def read_only():
        e = compact()
        e._matmulparts[0][0].data.flags.writeable = False
        return e

    def strict(call):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return call()

    def quiet(call):
        with np.errstate(divide="ignore"):
            return call()

    def big():
        return MLinExpr._from_mvar(MVar(np.array([v] * 30, dtype=object)), force_full=True)

    y = MVar(np.array([v, v], dtype=object))
    return SimpleNamespace(**{k: val for k, val in locals().items()})


# name -> call on the operands; calls that raise are the error paths.
CASES = {
    "imul number": lambda e: e.compact(2).__imul__(2.0),
    "imul one": lambda e: e.compact(2).__imul__(1),
    "imul array": lambda e: e.compact(2).__imul__(e.w),
    "imul sparse": lambda e: e.compact().__imul__(sp.csr_matrix(e.w)),
    "imul nan": lambda e: e.compact().__imul__(np.array([np.nan, 1.0])),
    "imul shape": lambda e: e.compact().__imul__(np.ones(3)),
    "imul read-only": lambda e: e.read_only().__imul__(e.w),
    "imul full number": lambda e: e.full().__imul__(3.0),
    "imul full array": lambda e: e.full().__imul__(e.w),
    "imul full empty": lambda e: MLinExpr._zeros_full(0).__imul__(np.ones(0)),
    "imul declined": lambda e: e.compact().__imul__(e.x),
    "itruediv": lambda e: e.compact().__itruediv__(e.w),
    "itruediv zero": lambda e: e.compact().__itruediv__(0),
    "itruediv zero entry": lambda e: e.quiet(lambda: e.compact().__itruediv__(np.array([0.0, 1.0]))),
    "truediv": lambda e: e.full() / sp.csr_matrix(e.w),
    "truediv var": lambda e: e.compact() / e.v,
    "rtruediv": lambda e: 2.0 / e.compact(),
    "mul number": lambda e: e.compact(2) * 2.0,
    "mul array": lambda e: e.compact(2) * e.w,
    "mul one row repeated": lambda e: e.one() * np.ones(4),
    "mul empty": lambda e: e.one() * np.ones(0),
    "mul full": lambda e: e.full() * e.w,
    "mul full broadcast": lambda e: e.full() * np.ones((3, 2)),
    "mul nan": lambda e: e.compact() * np.array([np.nan, 1.0]),
    "mul mvar": lambda e: e.compact() * e.y,
    "mul 0-d var": lambda e: e.full()[0] * e.v,
    "mul 0-d constant": lambda e: MLinExpr._zeros_full(()) * e.v,
    "mul quadexpr": lambda e: e.compact() * QuadExpr(),
    "mul refused": lambda e: e.compact() * "a",
    "rmul": lambda e: 3 * e.full(),
    "split": lambda e: MLinExpr._split_lin_quad(np.array([LinExpr(e.v) * LinExpr(e.v), LinExpr(e.v)], dtype=object)),
    "split refused": lambda e: MLinExpr._split_lin_quad(np.array([LinExpr(e.v), 1.0], dtype=object)),
    "matmul dense": lambda e: e.compact(2) @ np.ones((2, 3)),
    "matmul sparse": lambda e: e.compact() @ e.S,
    "matmul column": lambda e: e.compact(b=[[1.0], [2.0]]) @ np.ones((1, 1)),
    "matmul stacked": lambda e: e.compact() @ np.ones((2, 2, 1)),
    "matmul full": lambda e: e.full() @ e.A,
    "matmul warning": lambda e: e.strict(lambda: e.big() @ np.ones((30, 1))),
    "matmul mismatch": lambda e: e.full() @ np.ones(3),
    "matmul zeros": lambda e: e.full() @ np.ones((2, 0)),
    "matmul mvar": lambda e: e.full() @ e.y,
    "matmul mvar fallback": lambda e: e.compact() @ MVar(np.array([[e.v, e.v]] * 2, dtype=object)),
    "matmul expressions": lambda e: e.compact() @ e.compact(),
    "matmul expressions full": lambda e: e.full() @ e.compact(),
    "matmul refused": lambda e: e.compact() @ 3,
    "rmatmul sparse": lambda e: e.S.T @ e.compact(),
    "rmatmul row kron": lambda e: np.ones((3, 1)) @ MLinExpr(matmulparts=[], b=np.ones((1, 2))),
    "rmatmul full": lambda e: e.A.T @ e.full(),
    "rmatmul warning": lambda e: e.strict(lambda: np.ones((1, 30)) @ e.big()),
    "rmatmul mvar": lambda e: e.y @ e.full(),
    "rmatmul refused": lambda e: e.compact().__rmatmul__(e.v),
    "pos": lambda e: +e.compact(),
    "neg": lambda e: -e.full(),
    "square": lambda e: e.compact() ** 2,
    "power": lambda e: e.compact() ** 3,
    "rpow": lambda e: 2 ** e.compact(),
    "pow refused": lambda e: e.compact() ** "a",
    "compare": lambda e: (e.compact() <= 1.0, e.full() >= e.w, e.compact() == e.x),
    "compare ne": lambda e: e.compact() != 1.0,
    "clear": lambda e: (e.compact().clear(), e.full().clear()),
    "clear empty": lambda e: MLinExpr._zeros_full(0).clear(),
    "getConstant": lambda e: (e.compact().getConstant(), e.full().getConstant()),
    "getConstant empty": lambda e: MLinExpr._zeros_full(0).getConstant(),
    "copy": lambda e: (e.compact(3).copy(), e.full().copy(), MLinExpr(e.full()._learr[::-1])._copy_full()),
    "normal form": lambda e: (e.full()._flatten(), e.full()._normalize()),
    "normalize empty": lambda e: MLinExpr._zeros_full(0)._normalize(),
    "sum": lambda e: (e.compact(2).sum(), e.full().sum(0)),
    "sum refused": lambda e: e.full().sum(5),
    "getValue": lambda e: (e.compact(2).getValue(), e.full().getValue()),
    "getValue unsolved": lambda e: e.unsolved.getValue(),
}


@pytest.fixture
def doubles(monkeypatch):
    import quovrapy._tensorkit as tk
    monkeypatch.setattr(tk, "MQuadExpr", QuadDouble)
    monkeypatch.setattr(tk, "MNLExpr", NLDouble)


@pytest.mark.parametrize("name", CASES)
def test_calls_leave_no_references_behind(model, doubles, name):
    x = model.addMVar(3)
    model.update()
    model._set_solution(X=[1.0, 2.0, 3.0])
    v = x._vararr[0]
    env = environment(x, v)
    other = model.__class__()
    env.unsolved = MLinExpr._from_matmul_right(np.ones((1, 2)), other.addMVar(2))
    other.update()
    watched = [x, x._vararr, v, MLinExpr, LinExpr, env.A, env.w]
    try:
        assert_leaves_nothing_behind(lambda: CASES[name](env), watched, __file__)
    finally:
        other.dispose()
