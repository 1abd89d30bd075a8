"""Keyword broadcasting over the keys of index sets (_listify) and index bit masks
(_wheres_bitvector)."""
import collections
import random

import numpy as np
import pytest

import quovrapy._buildaux as ba
from quovrapy._nucleus import tupledict

Pair = collections.namedtuple("Pair", "a b")


@pytest.mark.parametrize("sets,keys", [
    ((3,), [0, 1, 2]),
    ((2, 3), [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)]),
    ((range(2), ["s"]), [(0, "s"), (1, "s")]),
    (([(1, 2), (3, 4)],), [(1, 2), (3, 4)]),
    ((2, [("p", 1), ("q", 2)]), [(0, "p", 1), (0, "q", 2), (1, "p", 1), (1, "q", 2)]),
    (([((1, 2), 3)], [4]), [((1, 2), 3, 4)]),                  # one level opened
    (([Pair(1, 2)], [3]), [(Pair(1, 2), 3)]),                  # only exact tuples are opened
    (([True], "ab"), [(True, "a"), (True, "b")]),
    ((np.int64(2),), None),                                     # not exactly an int: iterated, TypeError
    ((2, 0), []),
    (((k for k in "xy"), 2), [("x", 0), ("x", 1), ("y", 0), ("y", 1)]),
])
def test_keys_of_the_index_sets(sets, keys):
    if keys is None:
        with pytest.raises(TypeError):
            ba._listify(*sets)
        return
    L = ba._listify(*sets)
    assert L.index == keys and L.len == len(keys) and type(L.index) is list
    assert list(vars(L)) == ["index", "kwargs", "len"]


@pytest.mark.parametrize("sets,exc", [((), IndexError), ((True,), TypeError), ((2, True), TypeError)])
def test_bad_index_sets(sets, exc):
    with pytest.raises(exc):
        ba._listify(*sets)


@pytest.fixture
def two_by_two():
    return ba._listify(2, 2, lb={(0, 0): 5}, ub=7, name="n", obj=[[1, 2], [3, 4]],
                       td=tupledict({(1, 1): "d"}), gen=(i for i in (8, 9)))


@pytest.mark.parametrize("arg,expected", [
    ("lb", [5, 0, 0, 0]),
    ("ub", [7, 7, 7, 7]),
    ("name", ["n"] * 4),
    ("obj", [1, 2, 3, 4]),
    ("td", [0, 0, 0, "d"]),
    ("gen", [8, 9]),                                            # an iterable's length is not compared
    ("missing", [0, 0, 0, 0]),
])
def test_listify_values_per_key(two_by_two, arg, expected):
    assert two_by_two.listify(arg, 0) == expected


def test_listify_repeats_the_very_object():
    name = "name"
    L = ba._listify(3, name=name, obj=None)
    assert all(v is name for v in L.listify("name", 0))
    assert L.listify("obj", 1) == [None] * 3 and L.kwargs == {"name": "name", "obj": None}


@pytest.mark.parametrize("x,expected", [
    ([[1, 2], [3]], [1, 2, 3]),
    ([[1, [2]], [3]], [1, [2], 3]),                             # the second pass meets 1 and stops
    ([[[1], [2]], [[3]]], [1, 2, 3]),
    ([1, [2]], [1, [2]]),                                       # a mixed level is not opened
    ([[1, 2], ["a"]], [1, 2, "a"]),
])
def test_flatten(x, expected):
    assert ba._listify(1).flatten(x) == expected


@pytest.mark.parametrize("x", [["a", "b"], [], [1, 2], [["a"], "b"]])
def test_flatten_returns_unopenable_lists_themselves(x):
    assert ba._listify(1).flatten(x) is x


def test_flatten_errors():
    L = ba._listify(1)
    with pytest.raises(TypeError):
        L.flatten(5)
    deep = [1]
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        L.flatten(deep)


def reference_mask(wheres):
    positions = set(wheres)
    if not positions:
        return 0
    return int("".join("1" if i in positions else "0" for i in range(max(positions), -1, -1)), 2)


@pytest.mark.parametrize("seed", range(5))
def test_bit_masks_agree_with_a_reference(seed):
    rng = random.Random(seed)
    for n in (0, 1, 5, 40):
        wheres = [rng.randrange(0, 200 if seed % 2 else 63) for _ in range(n)]
        assert ba._wheres_bitvector(wheres) == reference_mask(wheres)


@pytest.mark.parametrize("wheres,expected", [([0, 3], 9), ([], 0), ([2, 2], 4), ((i for i in [1, 64]), 2 + 2 ** 64),
                                             ({5}, 32)])
def test_bit_masks(wheres, expected):
    got = ba._wheres_bitvector(wheres)
    assert got == expected and type(got) is int


@pytest.mark.parametrize("wheres,exc", [([-1], ValueError), ([1.0], TypeError), (["1"], TypeError), (5, TypeError)])
def test_bit_mask_errors(wheres, exc):
    with pytest.raises(exc):
        ba._wheres_bitvector(wheres)
