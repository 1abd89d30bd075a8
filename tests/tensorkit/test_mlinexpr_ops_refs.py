"""Reference counts and memory around MLinExpr's products, scaling, division, comparisons,
copies, sums and values: every call, whether it returns or raises, leaves the operands'
reference counts, the number of live objects and the traced memory where they were."""
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, QuadExpr
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr, MVar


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

    def zero_d():
        e = MLinExpr(matmulparts=[], b=np.array(1.0))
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


# (label, call on the operands, the error it raises or None)
CASES = [
    ("imul number", lambda e: e.compact(2).__imul__(2.0), None),
    ("imul one", lambda e: e.compact(2).__imul__(1), None),
    ("imul array", lambda e: e.compact(2).__imul__(e.w), None),
    ("imul sparse", lambda e: e.compact(b=[[1.0, 2.0]]).__imul__(sp.csr_matrix(e.w)), None),
    ("imul nan", lambda e: e.compact().__imul__(np.array([np.nan, 1.0])), QuovraError),
    ("imul shape", lambda e: e.compact().__imul__(np.ones(3)), ValueError),
    ("imul read-only", lambda e: e.read_only().__imul__(e.w), ValueError),
    ("imul full number", lambda e: e.full().__imul__(3.0), None),
    ("imul full array", lambda e: e.full().__imul__(e.w), None),
    ("imul full empty", lambda e: MLinExpr._zeros_full(0).__imul__(np.ones(0)), None),
    ("imul zero-length axis", lambda e: MLinExpr.zeros((0, 3)).__imul__(np.ones(3)), None),
    ("imul full zero-length axis", lambda e: MLinExpr._zeros_full((0, 3)).__imul__(np.ones(3)), None),
    ("imul declined", lambda e: e.compact().__imul__(e.x), None),
    ("itruediv", lambda e: e.compact().__itruediv__(e.w), None),
    ("itruediv zero", lambda e: e.compact().__itruediv__(0), ZeroDivisionError),
    ("itruediv zero entry", lambda e: e.quiet(lambda: e.compact().__itruediv__(np.array([0.0, 1.0]))), QuovraError),
    ("truediv", lambda e: e.full() / sp.csr_matrix(e.w), None),
    ("truediv var", lambda e: e.compact() / e.v, None),
    ("rtruediv", lambda e: 2.0 / e.compact(), None),
    ("mul number", lambda e: e.compact(2) * 2.0, None),
    ("mul 0-d number", lambda e: (e.zero_d() * 2.0, 3 * e.zero_d(), e.zero_d() / 4), None),
    ("mul zero-length axis", lambda e: MLinExpr.zeros((0, 3)) * np.ones(3), None),
    ("mul array", lambda e: e.compact(2) * e.w, None),
    ("mul one row repeated", lambda e: e.one() * np.ones(4), None),
    ("mul empty", lambda e: e.one() * np.ones(0), None),
    ("mul full", lambda e: e.full() * e.w, None),
    ("mul full broadcast", lambda e: e.full() * np.ones((3, 2)), None),
    ("mul nan", lambda e: e.compact() * np.array([np.nan, 1.0]), QuovraError),
    ("mul mvar", lambda e: e.compact() * e.y, None),
    ("mul 0-d var", lambda e: e.full()[0] * e.v, None),
    ("mul 0-d constant", lambda e: MLinExpr._zeros_full(()) * e.v, None),
    ("mul quadexpr", lambda e: e.compact() * QuadExpr(), None),
    ("mul refused", lambda e: e.compact() * "a", TypeError),
    ("rmul", lambda e: 3 * e.full(), None),
    ("split", lambda e: MLinExpr._split_lin_quad(np.array([LinExpr(e.v) * LinExpr(e.v), LinExpr(e.v)], dtype=object)), None),
    ("split refused", lambda e: MLinExpr._split_lin_quad(np.array([LinExpr(e.v), 1.0], dtype=object)), TypeError),
    ("matmul dense", lambda e: e.compact(2) @ np.ones((2, 3)), None),
    ("matmul sparse", lambda e: e.compact() @ e.S, None),
    ("matmul column", lambda e: e.compact(b=[[1.0], [2.0]]) @ np.ones((1, 1)), None),
    ("matmul stacked", lambda e: e.compact() @ np.ones((2, 2, 1)), None),
    ("matmul full", lambda e: e.full() @ e.A, None),
    ("matmul warning", lambda e: e.strict(lambda: e.big() @ np.ones((30, 1))), RuntimeWarning),
    ("matmul mismatch", lambda e: e.full() @ np.ones(3), ValueError),
    ("matmul zeros", lambda e: e.full() @ np.ones((2, 0)), None),
    ("matmul mvar", lambda e: e.full() @ e.y, None),
    ("matmul mvar compact", lambda e: (e.compact() @ e.y, e.y @ e.compact(2)), None),
    ("matmul mvar fallback", lambda e: e.compact() @ MVar(np.array([[e.v, e.v]] * 2, dtype=object)), None),
    ("matmul expressions", lambda e: e.compact() @ e.compact(), None),
    ("matmul expressions full", lambda e: e.full() @ e.compact(), None),
    ("matmul refused", lambda e: e.compact() @ 3, TypeError),
    ("rmatmul sparse", lambda e: e.S.T @ e.compact(), None),
    ("rmatmul row kron", lambda e: np.ones((3, 1)) @ MLinExpr(matmulparts=[], b=np.ones((1, 2))), None),
    ("rmatmul full", lambda e: e.A.T @ e.full(), None),
    ("rmatmul warning", lambda e: e.strict(lambda: np.ones((1, 30)) @ e.big()), RuntimeWarning),
    ("rmatmul mvar", lambda e: e.y @ e.full(), None),
    ("rmatmul refused", lambda e: e.compact().__rmatmul__(e.v), None),
    ("pos", lambda e: +e.compact(), None),
    ("neg", lambda e: -e.full(), None),
    ("neg 0-d", lambda e: -e.zero_d(), None),
    ("square", lambda e: e.compact() ** 2, None),
    ("power", lambda e: e.compact() ** 3, None),
    ("rpow", lambda e: 2 ** e.compact(), None),
    ("pow refused", lambda e: e.compact() ** "a", TypeError),
    ("compare", lambda e: (e.compact() <= 1.0, e.full() >= e.w, e.compact() == e.x), None),
    ("compare ne", lambda e: e.compact() != 1.0, QuovraError),
    ("clear", lambda e: (e.compact().clear(), e.full().clear()), None),
    ("clear empty", lambda e: MLinExpr._zeros_full(0).clear(), ValueError),
    ("getConstant", lambda e: (e.compact().getConstant(), e.full().getConstant()), None),
    ("getConstant empty", lambda e: MLinExpr._zeros_full(0).getConstant(), ValueError),
    ("copy", lambda e: (e.compact(3).copy(), e.full().copy(), MLinExpr(e.full()._learr[::-1])._copy_full()), None),
    ("normal form", lambda e: (e.full()._flatten(), e.full()._normalize()), None),
    ("normalize empty", lambda e: MLinExpr._zeros_full(0)._normalize(), ValueError),
    ("sum", lambda e: (e.compact(2).sum(), e.full().sum(0)), None),
    ("sum refused", lambda e: e.full().sum(5), QuovraError),
    ("getValue", lambda e: (e.compact(2).getValue(), e.full().getValue()), None),
    ("getValue unsolved", lambda e: e.unsolved.getValue(), QuovraError),
]


@pytest.mark.parametrize("name,call,raises", CASES, ids=[c[0] for c in CASES])
def test_references_stay_flat(model, refcheck, name, call, raises):
    x = model.addMVar(3)
    model.update()
    model._set_solution(X=[1.0, 2.0, 3.0])
    v = x._vararr[0]
    env = environment(x, v)
    other = model.__class__()
    env.unsolved = MLinExpr._from_matmul_right(np.ones((1, 2)), other.addMVar(2))
    other.update()
    # SciPy's sparse products fill the interpreter's type-attribute cache call after call (a
    # bounded cache, but it keeps growing for hundreds of calls): emptied after each call, so
    # only what the call itself keeps is counted.
    def settled(env):
        try:
            return call(env)
        finally:
            sys._clear_type_cache()

    try:
        refcheck(settled, env, raises=raises, types=(MLinExpr, MQuadExpr, MNLExpr, LinExpr, QuadExpr), watch=(x, x._vararr, v, env.A, env.w))
    finally:
        other.dispose()
