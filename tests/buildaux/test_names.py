"""Names of indexed elements (_indexname, _nd_indexed_names) and one-element tuples
(simplify_tuple)."""
import itertools

import numpy as np
import pytest

import quovrapy._buildaux as ba


class NoStr:
    def __str__(self):
        raise TypeError("no text")

    def __repr__(self):
        return "NoStr()"


@pytest.mark.parametrize("name,index,expected", [
    ("x", (1, 2), "x[1,2]"),
    ("x", [1, 2], "x[1,2]"),
    ("x", 5, "x[5]"),
    ("x", "ab", "x[ab]"),
    ("x", (), "x[]"),
    ("x", ((1, 2), 3), "x[(1, 2),3]"),
    ("x", range(3), "x[0,1,2]"),
    ("x", np.int64(7), "x[7]"),
    ("x", (1.5, None), "x[1.5,None]"),
    (7, (1,), "7[1]"),
    ("", (1, 2), ""),
    (None, 3, ""),
])
def test_indexname(name, index, expected):
    assert ba._indexname(name, index) == expected


def test_indexname_type_errors_fall_back_to_the_whole_index():
    class Odd(tuple):
        def __str__(self):
            return "odd"

    assert ba._indexname("x", Odd((NoStr(),))) == "x[odd]"   # str of an element fails: the index's own str
    with pytest.raises(TypeError, match="no text"):
        ba._indexname("x", NoStr())                           # and the fallback's own error passes


def reference_names(prefix, shape):
    return ["%s[%s]" % (prefix, ",".join(map(str, i))) for i in itertools.product(*map(range, shape))]


@pytest.mark.parametrize("shape", [(2, 3), (1, 3), (3,), (1, 1), (4, 1, 1), (1, 1, 4), (3, 1, 2), (2, 2, 2),
                                   (0,), (2, 0), (1, 0, 3), (12,), [2, 3]])
def test_nd_indexed_names_agree_with_a_product_of_ranges(shape):
    assert ba._nd_indexed_names("x", shape) == reference_names("x", shape)


def test_nd_indexed_names_edges():
    prefix = "p"
    got = ba._nd_indexed_names(prefix, ())
    assert got == ["p"] and got[0] is prefix
    assert ba._nd_indexed_names(5, ()) == [5]
    assert ba._nd_indexed_names("größe€", (2, 2))[3] == "größe€[1,1]"
    assert ba._nd_indexed_names("größe€", (1, 2))[1] == "größe€[0,1]"
    assert ba._nd_indexed_names(7, (3,)) == ["7[0]", "7[1]", "7[2]"]     # one extent: plain formatting
    assert ba._nd_indexed_names(7, (2, 0)) == []
    assert ba._nd_indexed_names("x", (np.int64(2), np.int32(1))) == ["x[0,0]", "x[1,0]"]


@pytest.mark.parametrize("prefix,shape,exc", [
    (7, (2, 2), ValueError),            # several extents: the prefix is formatted with "s"
    (None, (2, 2), TypeError),
    ("x", [], ValueError),              # max() of an empty sequence
    ("x", 5, TypeError),
    ("x", (2 ** 31,), OverflowError),
    ("x", (2.0, 3), TypeError),
])
def test_nd_indexed_names_errors(prefix, shape, exc):
    with pytest.raises(exc):
        ba._nd_indexed_names(prefix, shape)


@pytest.mark.parametrize("tup,expected", [((5,), 5), ((), ()), ([7], 7), ((1, 2), (1, 2)), ("a", "a"),
                                          ({0: "zero"}, "zero")])
def test_simplify_tuple(tup, expected):
    assert ba.simplify_tuple(tup) == expected


def test_simplify_tuple_returns_longer_objects_themselves():
    t = (1, 2)
    assert ba.simplify_tuple(t) is t
    with pytest.raises(TypeError):
        ba.simplify_tuple(5)
