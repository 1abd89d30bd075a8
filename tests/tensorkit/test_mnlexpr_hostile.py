# Hostile code around MNLExpr: builders and tree accessors that rewrite the element array
# while a loop walks it, a subclass whose element array changes at every read, and another
# thread rewriting cells during an operation. Every case ends in a result or an ordinary error.
# A foreign element in an expression built with the public constructor is refused with the
# other classes' TypeError, before an in-place operation changes anything.
import operator

import numpy as np
import pytest

from matrix_builders import contents, object_array
from quovrapy._nucleus import NLExpr, _ExprTree as T
from quovrapy._tensorkit import MNLExpr


@pytest.fixture
def m(model):
    x = model.addMVar(6)
    model.update()
    return MNLExpr._from_mvar(x)


def rewriting(m, builder):
    """A tree builder that replaces every cell of m's array (dropping the old elements) first."""
    def func(*trees):
        for k in range(m.size):
            m._nlearr[k] = NLExpr._from_constant(k)
        return builder(*trees)
    return func


@pytest.mark.parametrize("run", [
    lambda m: m._dispatch_unary_op(rewriting(m, T._from_uminus)),
    lambda m: m._dispatch_binary_op(m, rewriting(m, T._from_plus)),
    lambda m: m._rdispatch_binary_op(np.ones(6), rewriting(m, T._from_minus)),
    lambda m: m._idispatch_unary_op(rewriting(m, T._from_square)),
    lambda m: m._idispatch_binary_op(m, rewriting(m, T._from_divide)),
], ids=["unary", "binary", "reflected", "in-place unary", "in-place binary"])
def test_builders_that_replace_the_cells_being_walked(m, run):
    result = run(m)
    assert result.shape == (6,) and all(isinstance(e, NLExpr) for e in result._nlearr)


def test_a_builder_that_resizes_the_array_gets_numpys_refusal(m):
    def func(t):
        m._nlearr.resize(2)  # the loop holds the array: NumPy refuses
        return t

    with pytest.raises(ValueError):
        m._idispatch_unary_op(func)
    assert m.shape == (6,)


class Shifty(NLExpr):
    """An element whose tree read empties the array it sits in."""

    holder = None

    @property
    def _root(self):
        Shifty.holder._nlearr[:] = None
        return T._from_constant(1)

    @_root.setter
    def _root(self, tree):
        pass


def ends_plainly(*operations):
    """Each operation returns or raises an ordinary error."""
    for op in operations:
        try:
            op()
        except (AttributeError, TypeError, ValueError):
            pass


def test_tree_reads_that_drop_the_other_elements():
    arr = np.empty(3, dtype=object)
    n = MNLExpr(arr)
    Shifty.holder = n

    def refill():
        arr[:] = [Shifty(), Shifty(), Shifty()]

    with pytest.raises(TypeError, match="Cannot convert NoneType to NLExpr"):  # the later cells are None by then
        refill()
        MNLExpr._coerce_to_exprtree_array(n)
    ends_plainly(*[lambda op=op: (refill(), op())
                   for op in (n.sum, lambda: n + 1, lambda: n.__iadd__(n), lambda: n @ np.ones(3), lambda: repr(n))])


def test_an_element_array_that_changes_at_every_read(m):
    arrays = iter([m._nlearr, m._nlearr[:3], m._nlearr.reshape(2, 3)] * 20)

    class Changing(MNLExpr):
        @property
        def _nlearr(self):
            return next(arrays)

        @_nlearr.setter
        def _nlearr(self, value):
            pass

    c = Changing(None)
    ends_plainly(lambda: repr(c), lambda: c ** np.array([[2.0]]), c.sum, lambda: c + 1, lambda: c[0],
                 lambda: c.__setitem__(0, 1), lambda: c @ np.ones(3), lambda: c.__imul__(c))


def test_another_thread_rewriting_cells_during_operations(m, alongside):
    cells = list(m._nlearr)

    def step():
        m._nlearr[::-1] = cells

    def python_builder(a, b):
        return T._from_plus(a, b)

    with alongside(step):
        for _ in range(200):
            m._dispatch_binary_op(1.0, python_builder)
            m._idispatch_binary_op(2.0, python_builder)
            m[1:4] = m[::2]
            m.sum()
    assert all(isinstance(e, NLExpr) for e in m._nlearr)


# An operation on `bad` (an expression whose last element is a str) or with `bad` as the
# operand of the sound expression `good`, both of shape (3,).
FOREIGN = {
    "bad += number": lambda bad, good: operator.iadd(bad, 1.5),
    "bad += array": lambda bad, good: operator.iadd(bad, np.arange(3.0)),
    "bad += MNLExpr": lambda bad, good: operator.iadd(bad, good),
    "bad -= number": lambda bad, good: operator.isub(bad, 1.5),
    "bad *= array": lambda bad, good: operator.imul(bad, np.arange(1.0, 4.0)),
    "bad /= number": lambda bad, good: operator.itruediv(bad, 2.0),
    "bad **= 2": lambda bad, good: operator.ipow(bad, 2),
    "bad[...] = 0": lambda bad, good: operator.setitem(bad, Ellipsis, 0),
    "bad[...] = MNLExpr": lambda bad, good: operator.setitem(bad, Ellipsis, good),
    "good += bad": lambda bad, good: operator.iadd(good, bad),
    "good *= bad": lambda bad, good: operator.imul(good, bad),
    "good[...] = bad": lambda bad, good: operator.setitem(good, Ellipsis, bad),
    "bad + number": lambda bad, good: bad + 1.5,
    "number - bad": lambda bad, good: 1.5 - bad,
    "-bad": lambda bad, good: -bad,
    "good @ bad": lambda bad, good: good @ bad,
}


@pytest.mark.parametrize("name", FOREIGN)
def test_a_foreign_element_is_refused_before_anything_changes(model, name):
    x = model.addMVar(3)
    model.update()
    good = MNLExpr._from_mvar(x)
    bad = MNLExpr(object_array([NLExpr._from_var(v) for v in x._vararr[:2]] + ["not an expression"]))
    before = contents(bad), contents(good)
    with pytest.raises(TypeError, match="Cannot convert str to NLExpr"):
        FOREIGN[name](bad, good)
    assert (contents(bad), contents(good)) == before
