"""Scalar expressions from arguments (_simpleexpr) and the variables and values of a matrix
linear expression of unit-coefficient elements (_convert_mle_to_predvar_predval)."""
from fractions import Fraction

import numpy as np
import pytest

import quovrapy._buildaux as ba
from quovrapy._nucleus import LinExpr, QuadExpr, QuovraError
from quovrapy._tensorkit import MLinExpr, MQuadExpr
from matrix_builders import compact_mlinexpr, compact_mquadexpr, object_array, record_to_full


def terms(le):
    return le.getConstant(), [(le.getCoeff(i), le.getVar(i)) for i in range(le.size())]


def qterms(qe):
    return [(qe.getCoeff(i), qe.getVar1(i), qe.getVar2(i)) for i in range(qe.size())]


@pytest.fixture
def xy(model):
    return model.addVar(), model.addVar()


# ---- _simpleexpr

@pytest.mark.parametrize("arg,const", [(3, 3.0), (2.5, 2.5), (np.float64(-1.5), -1.5), (True, 1.0)])
def test_numbers_give_constant_linexprs(arg, const):
    le = ba._simpleexpr(arg)
    assert type(le) is LinExpr and terms(le) == (const, [])


def test_var_and_linexpr_give_new_normalized_linexprs(xy):
    x, y = xy
    assert terms(ba._simpleexpr(x)) == (0.0, [(1.0, x)])
    src = x + x + 2 * y - 2 * y + 1
    le = ba._simpleexpr(src)
    assert le is not src and terms(le) == (1.0, [(2.0, x)])
    assert terms(src) == (1.0, [(1.0, x), (1.0, x), (2.0, y), (-2.0, y)])   # the argument is unchanged


def test_one_element_matrix_objects_give_unnormalized_copies(model, xy):
    x, _ = xy
    mle = MLinExpr(object_array([x + x + 1]))
    le = ba._simpleexpr(mle)
    assert type(le) is LinExpr and le is not mle._learr.item()
    assert terms(le) == (1.0, [(1.0, x), (1.0, x)])                         # _normalize() not called
    one = compact_mlinexpr([x], [4.0])
    assert terms(ba._simpleexpr(one)) == (4.0, [(1.0, x)]) and one._is_compact
    v = model.addMVar((1, 1))
    assert terms(ba._simpleexpr(v)) == (0.0, [(1.0, v.item())])


def test_quadexprs(xy):
    x, y = xy
    lin_only = QuadExpr(x + x + 3)
    le = ba._simpleexpr(lin_only)
    assert type(le) is LinExpr and terms(le) == (3.0, [(2.0, x)])
    q = x * y + y * x + x
    new = ba._simpleexpr(q)
    assert type(new) is QuadExpr and new is not q
    assert qterms(new) == [(2.0, x, y)] and len(qterms(q)) == 2              # normalised copy, argument kept


def test_matrix_quadexprs(xy):
    x, y = xy
    no_quad = MQuadExpr(qearr=object_array([QuadExpr()]), ndle=MLinExpr(object_array([x + x])))
    le = ba._simpleexpr(no_quad)
    assert type(le) is LinExpr and terms(le) == (0.0, [(2.0, x)])
    with_quad = MQuadExpr(qearr=object_array([x * y + x * y]), ndle=MLinExpr(object_array([LinExpr(y)])))
    q = ba._simpleexpr(with_quad)
    assert type(q) is QuadExpr and qterms(q) == [(2.0, x, y)] and terms(q.getLinExpr()) == (0.0, [(1.0, y)])


def test_compact_matrix_quadexpr_is_an_assertion(xy, run_fresh):
    x, y = xy
    with pytest.raises(AssertionError):
        ba._simpleexpr(compact_mquadexpr(x, y, compact_mlinexpr([x], [0.0], ())))
    out = run_fresh("""
        import quovrapy._buildaux as ba, quovrapy._tensorkit as tk
        class Compact(tk.MQuadExpr):
            _is_compact = True
            def __init__(self):
                pass
            def item(self):
                raise LookupError("item reached")
        try:
            ba._simpleexpr(Compact())
        except LookupError as e:
            print(e)
    """, "-O")
    assert out.strip() == "item reached"


@pytest.mark.parametrize("arg,exc", [("x", QuovraError), (None, QuovraError), ([1], QuovraError)])
def test_other_arguments_are_refused(arg, exc):
    with pytest.raises(exc) as e:
        ba._simpleexpr(arg)
    assert e.value.args == (-1, "Unable to convert argument to an expression")


def test_matrix_objects_of_other_sizes_raise_numpys_error(model):
    with pytest.raises(ValueError):
        ba._simpleexpr(model.addMVar(2))


# ---- _convert_mle_to_predvar_predval

def test_unit_coefficient_elements_give_variables_and_negated_constants(model):
    x = model.addMVar((2, 2))
    xs = x.tolist()
    learr = object_array([xs[0][0] + 3, xs[0][1] - 2, LinExpr(1 + 1e-7, xs[1][0]), xs[1][1] + 0.5], (2, 2))
    v, vals = ba._convert_mle_to_predvar_predval(MLinExpr(learr))
    assert type(v) is ba.MVar and v.shape == (2, 2) and v.tolist() == xs
    np.testing.assert_array_equal(vals, -np.array([[3.0, -2.0], [0.0, 0.5]]))
    assert vals.dtype == np.float64


class ExactDistance(LinExpr):
    """A coefficient at a distance of exactly 1e-6 from 1, which already fails."""

    def getCoeff(self, i):
        return Fraction(1) + Fraction(1e-6)


@pytest.mark.parametrize("make", [
    lambda x, y: 2 * x,
    lambda x, y: ExactDistance(x),
    lambda x, y: LinExpr(5.0),
    lambda x, y: x + y,
])
def test_any_other_element_gives_none_pair(xy, make):
    x, y = xy
    mle = MLinExpr(object_array([x + 1, make(x, y)]))
    assert ba._convert_mle_to_predvar_predval(mle) == (None, None)


def test_repeated_variables_and_empty_shapes(model, xy):
    x, _ = xy
    v, vals = ba._convert_mle_to_predvar_predval(MLinExpr(object_array([x + 1, x + 2])))
    assert v.tolist() == [x, x] and vals.tolist() == [-1.0, -2.0]
    # An expression without elements passes every test; its getConstant() then refuses, as
    # numpy.vectorize without output types refuses arrays without elements.
    with pytest.raises(ValueError, match="size 0"):
        ba._convert_mle_to_predvar_predval(MLinExpr(np.empty((0, 3), dtype=object)))
    v, vals = ba._convert_mle_to_predvar_predval(MLinExpr(object_array([x - 4], ())))
    assert v.shape == () and v.item() is x and vals.tolist() == 4.0


def test_compact_input_is_read_through_a_full_copy(xy, monkeypatch):
    x, y = xy
    e = compact_mlinexpr([x, y], [1.0, 0.0])
    copies = record_to_full(monkeypatch)
    v, vals = ba._convert_mle_to_predvar_predval(e)
    assert v.tolist() == [x, y] and vals.tolist() == [-1.0, -0.0]
    assert copies == [e] and e._is_compact and e._learr is None


def test_the_walk_stops_at_the_first_failing_element(xy):
    x, _ = xy

    class Boom(LinExpr):
        def size(self):
            raise AssertionError("walked past the failing element")

    assert ba._convert_mle_to_predvar_predval(MLinExpr(object_array([2 * x, Boom(x)]))) == (None, None)
