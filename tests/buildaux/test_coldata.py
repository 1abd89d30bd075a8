"""Per-column data mapped onto variables (_map_coldata_to_vars), and its refusal of variables
that have no column: pending or removed ones would otherwise read another column's entry."""
import numpy as np
import pytest

import quovrapy._buildaux as ba
from quovrapy._nucleus import QuovraError, tupledict
from quovrapy._qvr import QVR


@pytest.fixture
def placed(model):
    """Six variables in the model (columns 0..5) as a 2 x 3 MVar, and per-column data."""
    x = model.addMVar((2, 3))
    model.update()
    return x, np.array([10.0, 11.0, 12.0, 13.0, 14.0, 15.0])


def test_single_variable(placed):
    x, coldata = placed
    v = x.tolist()[1][2]
    assert ba._map_coldata_to_vars(coldata, v) == coldata[v.__cindex__()]
    assert ba._map_coldata_to_vars(list(coldata), v) == 15.0


@pytest.mark.parametrize("dtype,expected_dtype", [(None, object), (np.float64, np.float64), (int, np.int_)])
def test_matrix_variable(placed, dtype, expected_dtype):
    x, coldata = placed
    sub = x[:, ::-1]
    got = ba._map_coldata_to_vars(coldata, sub, dtype)
    assert got.shape == (2, 3) and got.dtype == expected_dtype
    np.testing.assert_array_equal(got, coldata[sub._idxarr()])


def test_lists_tuples_and_dicts(placed):
    x, coldata = placed
    a, b, c = x.tolist()[0]
    assert ba._map_coldata_to_vars(coldata, [c, a]) == [12.0, 10.0]
    assert ba._map_coldata_to_vars(coldata, (b,)) == [11.0]
    rows = ba._map_coldata_to_vars(coldata, [x[1], x[0, :2]], np.float64)
    assert [r.tolist() for r in rows] == [[13.0, 14.0, 15.0], [10.0, 11.0]]
    got = ba._map_coldata_to_vars(coldata, {"k": c, (1, 2): a})
    assert type(got) is tupledict and list(got.items()) == [("k", 12.0), ((1, 2), 10.0)]
    td = ba._map_coldata_to_vars(coldata, tupledict([((0,), x[0]), ((1,), x[1])]))
    assert type(td) is tupledict and [v.tolist() for v in td.values()] == [[10.0, 11.0, 12.0], [13.0, 14.0, 15.0]]


def test_empty_collections(placed):
    _, coldata = placed
    assert ba._map_coldata_to_vars(coldata, []) == []
    got = ba._map_coldata_to_vars(coldata, {})
    assert type(got) is tupledict and got == {}


def test_only_the_first_object_decides(placed):
    x, coldata = placed
    with pytest.raises(AttributeError):
        ba._map_coldata_to_vars(coldata, [x[0], x.tolist()[1][0]])
    with pytest.raises(TypeError):
        ba._map_coldata_to_vars(coldata, 5)


@pytest.mark.parametrize("state", ["pending", "removed"])
@pytest.mark.parametrize("wrap", [
    lambda v, x: v,
    lambda v, x: [x, v],
    lambda v, x: {"a": x, "b": v},
    lambda v, x: ba.MVar(np.array([x, v], dtype=object)),
    lambda v, x: [ba.MVar(np.array([x], dtype=object)), ba.MVar(np.array([v], dtype=object))],
], ids=["var", "list", "dict", "mvar", "list-of-mvar"])
def test_variables_without_a_column_are_refused(model, state, wrap):
    x = model.addVar()
    v = model.addVar()
    model.update()
    if state == "removed":
        model.remove(v)
        model.update()
    else:
        v = model.addVar()
    coldata = np.array([1.0, 2.0])            # index -1 or -2 would read one of these
    with pytest.raises(QuovraError) as e:
        ba._map_coldata_to_vars(coldata, wrap(v, x))
    assert e.value.args == (QVR.ERROR_NOT_IN_MODEL, "Variable not in model")
