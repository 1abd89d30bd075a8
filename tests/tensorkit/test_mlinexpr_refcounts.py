"""Reference counts and memory around the native entry points of MLinExpr: construction,
products, scaling, division, comparisons, copies, sums and values. Every call, whether it
returns or raises, leaves the operands' reference counts, the number of live objects and the
traced memory where they were."""
import gc
import sys
import tracemalloc
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

import refcheck

from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, QuadExpr, Var
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr, MVar


class NoShape:
    @property
    def shape(self):
        raise RuntimeError("no shape")


def environment(x, v):
    """The operands of the cases below."""
    A = np.arange(6.0).reshape(2, 3)
    S = sp.csr_matrix(A)
    x23 = MVar(np.array([[v] * 3] * 2, dtype=object))
    wide = sp.csr_matrix((np.ones(1), np.array([2**31 + 1]), np.array([0, 1])), shape=(1, 2**31 + 2))
    broken = sp.csr_matrix((np.ones(1), np.array([7], np.int32), np.array([0, 1], np.int32)), shape=(1, 3))
    broken23 = sp.csr_matrix((np.ones(2), np.array([0, 7]), np.array([0, 1, 2])), shape=(2, 3))
    broken23_csc = sp.csc_matrix((np.ones(2), np.array([0, 7]), np.array([0, 1, 2, 2])), shape=(2, 3))

    def rewritten():
        # The core judges the look-alike variable, whose __class__ rewrites A's indices in place.
        A = sp.csr_matrix(np.ones((2, 3)))

        class LookAlike:
            def __getattr__(self, name):
                return getattr(v, name)

            @property
            def __class__(self):
                A.indices[:] = 9
                return Var

        return MLinExpr._from_matmul_right_spmatrix(A, MVar(np.array([LookAlike(), v, v], dtype=object)))
    le = LinExpr(2.0, v)

    def compact():
        return MLinExpr._from_compact_affine_expr(A=A, x_right=x)

    def two_parts():
        e = compact()
        e._add_matmul_part(A, x)
        return e

    def corrupt():
        e = compact()
        e._matmulparts[0] = (broken, x)
        e._const = np.zeros(1)
        return e

    bad_vars = MVar(np.array([v, "no variable", v], dtype=object))

    def full():
        return MLinExpr._from_mvar(x23)

    quads = np.array([QuadExpr(), QuadExpr(), QuadExpr()], dtype=object)
    return SimpleNamespace(**{k: w for k, w in locals().items()})


# name -> call on the operands; calls that raise are the error paths.
CASES = {
    "zeros compact": lambda e: MLinExpr.zeros(3),
    "zeros full": lambda e: MLinExpr.zeros((2, 3)),
    "zeros bad shape": lambda e: MLinExpr.zeros("x"),
    "product compact": lambda e: MLinExpr._from_matmul_right(e.A, e.x),
    "product sparse compact": lambda e: MLinExpr._from_matmul_left(e.x, e.S.T),
    "product not an MVar": lambda e: MLinExpr._from_matmul_right(e.A, [1, 2]),
    "product without shape": lambda e: MLinExpr._from_matmul_right(NoShape(), e.x),
    "product mismatch": lambda e: MLinExpr._from_matmul_right(e.A.T, e.x),
    "dense right": lambda e: MLinExpr._from_matmul_right_ndarray(e.A, e.x),
    "dense left": lambda e: MLinExpr._from_matmul_left_ndarray(e.x, e.A.T),
    "dense general": lambda e: MLinExpr._from_matmul_right_ndarray(e.A.astype(object), e.x),
    "dense refused": lambda e: MLinExpr._from_matmul_right_ndarray(np.ones((2, 2, 3)), e.x),
    "dense bad element": lambda e: MLinExpr._from_matmul_right_ndarray(e.A.astype(complex), e.x),
    "sparse right": lambda e: MLinExpr._from_matmul_right_spmatrix(e.S, e.x23.T),
    "sparse left": lambda e: MLinExpr._from_matmul_left_spmatrix(e.x23, e.S.T),
    "sparse wide": lambda e: MLinExpr._from_matmul_right_spmatrix(e.wide, e.x),
    "sparse broken": lambda e: MLinExpr._from_matmul_right_spmatrix(e.broken, e.x),
    "sparse rewritten mid-product": lambda e: e.rewritten(),
    "product sparse right compact": lambda e: MLinExpr._from_matmul_right(e.S, e.x),
    "product broken right": lambda e: MLinExpr._from_matmul_right(e.broken, e.x),
    "product broken left": lambda e: MLinExpr._from_matmul_left(e.x, e.broken.T),
    "sparse broken left": lambda e: MLinExpr._from_matmul_left_spmatrix(e.x23, e.broken23.T),
    "sparse bad variables": lambda e: MLinExpr._from_matmul_right_spmatrix(e.S, e.bad_vars),
    "affine constant": lambda e: MLinExpr._from_compact_affine_expr(b=[1, 2]),
    "affine with b": lambda e: MLinExpr._from_compact_affine_expr(A=e.A, x_right=e.x, b=1.0),
    "affine diagonal": lambda e: MLinExpr._from_compact_affine_expr(A=np.ones((1, 1)), x_right=e.x.reshape(1, 3)),
    "affine refused b": lambda e: MLinExpr._from_compact_affine_expr(A=e.A[0], x_right=e.x, b=np.ones(4)),
    "affine too many": lambda e: MLinExpr._from_compact_affine_expr(x_left=e.x, A=e.A, x_right=e.x),
    "from mvar compact": lambda e: MLinExpr._from_mvar(e.x),
    "from mvar 0-d": lambda e: MLinExpr._from_mvar(e.x[0]),
    "from mvar full": lambda e: MLinExpr._from_mvar(e.x23),
    "from mvar bad element": lambda e: MLinExpr._from_mvar_full(e.bad_vars),
    "from mvar compact refused": lambda e: MLinExpr._from_mvar_compact(e.x23),
    "from var": lambda e: MLinExpr._from_var(e.v),
    "from var refused": lambda e: MLinExpr._from_var(e.le),
    "from linexpr": lambda e: MLinExpr._from_linexpr(e.le),
    "from linexprs": lambda e: MLinExpr._from_linexprs([e.le, e.v]),
    "from linexprs refused": lambda e: MLinExpr._from_linexprs([e.le, "x"]),
    "constructor refused": lambda e: MLinExpr(matmulparts=[(1, 2, 3)], b=np.zeros(1)),
    "to_full": lambda e: e.two_parts()._to_full(),
    "to_full corrupt": lambda e: e.corrupt()._to_full(),
    "convert_to_full": lambda e: e.compact()._convert_to_full(),
    "extract_Axb": lambda e: e.two_parts()._extract_Axb(),
    "add part": lambda e: e.compact()._add_matmul_part(e.S, e.x),
    "add part broken": lambda e: e.compact()._add_matmul_part(e.broken23, e.x),
    "add part broken csc": lambda e: e.compact()._add_matmul_part(e.broken23_csc, e.x),
    "add part refused": lambda e: e.compact()._add_matmul_part(np.ones(3), e.x),
    "repr": lambda e: repr(e.two_parts()),
    "shape": lambda e: (e.compact().shape, e.compact().ndim, e.compact().size, e.compact()._leading_adim),
    "item": lambda e: MLinExpr._from_matmul_right(e.A[0], e.x).item(),
    "item refused": lambda e: e.compact().item(),
    "getitem view": lambda e: e.compact()[1:],
    "getitem copy": lambda e: e.compact()[[1, 1]],
    "getitem refused": lambda e: e.compact()[5],
    "getitem foreign": lambda e: MLinExpr(np.array([e.le, 5], dtype=object))[[0, 1]],
    "add compact": lambda e: e.compact() + e.two_parts(),
    "add one row": lambda e: MLinExpr._from_matmul_right(e.A[0], e.x) + e.compact(),
    "add array compact": lambda e: e.compact() + np.ones(2),
    "add array widening": lambda e: e.compact() + np.ones((2, 2)),
    "add sparse": lambda e: e.full() + e.S,
    "add full": lambda e: e.full() + e.full(),
    "add broken sparse": lambda e: e.full() + e.broken23,
    "matmul broken sparse": lambda e: e.compact() @ e.broken23,
    "add full array": lambda e: e.full() + np.ones(3),
    "add full mismatch": lambda e: e.full() + np.ones(4),
    "add not linear": lambda e: e.full() + e.quads,
    "add compact plus full": lambda e: MLinExpr._from_matmul_right(e.A[0], e.x) + e.full(),
    "add declined": lambda e: e.compact() + "text",
    "add number": lambda e: e.compact() + 1.0,
    "radd array": lambda e: np.ones(2) + e.compact(),
    "add zero-length axis": lambda e: MLinExpr._from_matmul_right(e.A[:, :1], e.x[:1]) + MLinExpr.zeros((2, 0)),
    "iadd var": lambda e: e.compact().__iadd__(e.v),
    "iadd linexpr": lambda e: e.compact().__iadd__(e.le),
    "iadd mvar": lambda e: e.compact().__iadd__(e.x23[:, 0]),
    "iadd full operand": lambda e: e.compact().__iadd__(e.full()[:, 0]),
    "iadd widening": lambda e: MLinExpr._from_matmul_right(e.A[0], e.x).__iadd__(e.compact()),
    "iadd zero-length axis": lambda e: MLinExpr.zeros((2, 0)).__iadd__(e.compact()[:, None]),
    "iadd full scalar": lambda e: e.full().__iadd__(2.0),
    "iadd full array": lambda e: e.full().__iadd__(np.arange(3)),
    "iadd full mlinexpr": lambda e: e.full().__iadd__(e.compact()[:, None]),
    "iadd sharing": lambda e: (lambda f: f[:, 1:].__iadd__(f[:, :-1]))(e.full()),
    "iadd bad element": lambda e: MLinExpr(np.array([e.le, "x"], dtype=object)).__iadd__(1.0),
    "iadd bad operand": lambda e: e.full().__iadd__(MLinExpr(np.array([e.le, e.le, "x"], dtype=object))),
    "iadd bad array": lambda e: MLinExpr(np.array([e.le, "x"], dtype=object)).__iadd__(np.ones(2)),
    "imul bad element": lambda e: MLinExpr(np.array([e.le, "x"], dtype=object)).__imul__(np.ones(2)),
    "setitem bad element": lambda e: MLinExpr(np.array([e.le, "x"], dtype=object)).__setitem__(Ellipsis, e.le),
    "sub array": lambda e: e.compact() - np.ones(2),
    "sub 0-d": lambda e: MLinExpr._from_matmul_right(e.A[0], e.x) - MLinExpr._from_matmul_right(e.A[1], e.x),
    "sub declined": lambda e: e.compact() - "text",
    "isub refused": lambda e: e.compact().__isub__("text"),
    "rsub": lambda e: np.ones(2) - e.compact(),
    "rsub 0-d": lambda e: 5 - MLinExpr._from_matmul_right(e.A[0], e.x),
    "setitem linexpr": lambda e: e.full().__setitem__((0, slice(None)), e.le),
    "setitem var": lambda e: e.full().__setitem__(0, e.v),
    "setitem same": lambda e: (lambda f: f.__setitem__(slice(1), f[:1]))(e.full()),
    "setitem expression": lambda e: e.full().__setitem__(0, e.compact()[0]),
    "setitem number": lambda e: e.compact().__setitem__(0, 2.0),
    "setitem refused shape": lambda e: e.full().__setitem__(0, np.ones(4)),
    "setitem refused value": lambda e: e.full().__setitem__(0, {}),
    "setitem ellipsis": lambda e: e.full().__setitem__((Ellipsis, 1), e.x23[0, 0]),
}




def run(call):
    try:
        call()
    except (ValueError, TypeError, IndexError, OverflowError, AssertionError, AttributeError, RuntimeError,
            SystemError, Exception):
        pass


def blocks_allocated_here(snapshot):
    """Live blocks whose most recent Python frame is in this file: what native code called
    from the cases allocated (allocations of NumPy's or SciPy's own Python code are theirs)."""
    return sum(stat.count for stat in snapshot.filter_traces([tracemalloc.Filter(True, __file__)]).statistics("filename"))


@pytest.mark.parametrize("name", CASES)
def test_calls_leave_no_references_behind(model, name):
    x = model.addMVar(3)
    model.update()
    v = x._vararr[0]
    env = environment(x, v)
    rounds = 300

    def repeat(k):
        for _ in range(k):
            run(lambda: CASES[name](env))

    def measure():
        gc.collect()
        return {"live objects": len(gc.get_objects()), "blocks": blocks_allocated_here(tracemalloc.take_snapshot())}

    repeat(5)
    # the operands in env (x and v among them), and what they hold
    watched = refcheck.reached([env, x._vararr, MLinExpr, LinExpr])
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    if refcheck.COUNTING:
        tracemalloc.start()
        try:
            with refcheck.only_new_objects():
                refcheck.assert_not_scaling(measure, repeat, rounds, "counts")
        finally:
            tracemalloc.stop()
    else:
        repeat(refcheck.calls(rounds))
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == refs


# Products, scaling, comparisons, copies, sums and values, through the refcheck fixture.

def ops_environment(x, v):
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
OPS_CASES = [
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


@pytest.mark.parametrize("name,call,raises", OPS_CASES, ids=[c[0] for c in OPS_CASES])
def test_references_stay_flat(model, refcheck, name, call, raises):
    x = model.addMVar(3)
    model.update()
    model._set_solution(X=[1.0, 2.0, 3.0])
    v = x._vararr[0]
    env = ops_environment(x, v)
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
