"""MVar construction, representation and shape operations, held against NumPy on the same arrays."""
import numpy as np
import pytest

from quovrapy._nucleus import Var
from quovrapy._tensorkit import MVar



def names(mvar):
    """The column indices of an MVar's variables as an int array: a NumPy-side oracle."""
    return np.vectorize(lambda v: v._colno, otypes=[int])(mvar._vararr) if mvar.size else np.zeros(mvar.shape, int)


@pytest.fixture
def vars4(model):
    vs = [model.addVar(name=f"x{i}") for i in range(4)]
    model.update()
    return vs


def test_construction_keeps_a_writeable_object_array(x23):
    arr = x23._vararr
    assert MVar(arr)._vararr is arr and x23.copy()._vararr is arr
    ro = arr.copy()
    ro.flags.writeable = False
    assert MVar(ro)._vararr is not ro and MVar(ro)._vararr.flags.writeable
    assert x23._cmodel is arr.flat[0]._cmodel
    assert (x23.shape, x23.ndim, x23.size) == ((2, 3), 2, 6)


def test_construction_of_empty_and_bad_input():
    assert MVar([])._cmodel is None and MVar([]).shape == (0,)
    with pytest.raises(AttributeError):
        MVar.fromvar(3)


SHAPE_OPS = [
    ("transpose", lambda m: m.transpose(), lambda a: a.transpose()),
    ("T", lambda m: m.T, lambda a: a.T),
    ("reshape", lambda m: m.reshape(3, 2), lambda a: a.reshape(3, 2)),
    ("reshape tuple", lambda m: m.reshape((6,)), lambda a: a.reshape((6,))),
    ("reshape F", lambda m: m.reshape(-1, order="F"), lambda a: a.reshape(-1, order="F")),
    ("diagonal", lambda m: m.diagonal(), lambda a: a.diagonal()),
    ("diagonal offset", lambda m: m.diagonal(1, 1, 0), lambda a: a.diagonal(1, 1, 0)),
    ("squeeze", lambda m: m[0:1]._squeeze(axis=0), lambda a: a[0:1].squeeze(axis=0)),
    ("basic index", lambda m: m[1, ::-1], lambda a: a[1, ::-1]),
    ("single element", lambda m: m[1, 2], lambda a: np.array(a[1, 2])),
    ("fancy index", lambda m: m[[0, 0], [2, 1]], lambda a: a[[0, 0], [2, 1]]),
    ("mask", lambda m: m[np.array([[True, False, True], [False, True, False]])],
     lambda a: a[np.array([[True, False, True], [False, True, False]])]),
    ("newaxis", lambda m: m[None, ..., 1], lambda a: a[None, ..., 1]),
]


@pytest.mark.parametrize("label,op,np_op", SHAPE_OPS, ids=[s[0] for s in SHAPE_OPS])
def test_shape_operations_match_numpy(x23, label, op, np_op):
    result = op(x23)
    assert type(result) is MVar
    np.testing.assert_array_equal(names(result), np_op(names(x23)))


def test_views_and_copies(x23):
    assert np.shares_memory(x23.T._vararr, x23._vararr)
    d = x23.diagonal()
    assert d._vararr.flags.writeable and not np.shares_memory(d._vararr, x23._vararr)
    assert x23[0:0]._cmodel is None and x23[0:0].shape == (0, 3)


def test_numpy_errors_pass_through(x23):
    with pytest.raises(ValueError):
        x23.reshape(4, 2)
    with pytest.raises(ValueError):
        x23.item()
    with pytest.raises(IndexError):
        x23[5]
    with pytest.raises(ValueError):
        x23._squeeze(axis=1)


def test_single_elements(x23):
    e = x23[0, 1]
    assert e.shape == () and e.ndim == 0 and e.size == 1
    assert e.item() is x23._vararr[0, 1] and e.tolist() is e.item()
    assert x23.tolist() == x23._vararr.tolist()
    assert MVar.fromvar(e.item()).shape == ()
    assert x23.reshape(2, 3, order="C").shape == (2, 3)
    with pytest.raises(TypeError):
        x23.reshape(2, 3, "F")  # order is keyword-only: "F" becomes a shape entry


def test_fromlist(vars4):
    x0, x1, x2, x3 = vars4
    assert MVar.fromlist([x0, x1]).tolist() == [x0, x1]
    assert MVar.fromlist([[x0, x1], [x2, x3]]).shape == (2, 2)
    assert MVar.fromlist((x0, x1)).shape == (2,)
    empty = MVar.fromlist([])
    assert empty.shape == (0,) and empty._cmodel is None
    with pytest.raises(ValueError, match=r"^MVar.fromlist expects a list of Vars, '5' is not valid input$"):
        MVar.fromlist([x0, 5])
    with pytest.raises(ValueError, match=r"^MVar.fromlist expects a list of Vars, '\[<Var x0>, <Var x1>\]'"):
        MVar.fromlist([[x0, x1], [x2]])


def test_fromlist_subclass_of_list_takes_the_fast_path(vars4):
    class L(list):
        pass

    assert MVar.fromlist(L(vars4)).shape == (4,)


def test_repr(model, vars4):
    x = MVar.fromlist(vars4)
    assert repr(x) == "<MVar (4,)>\n" + repr(x._vararr).rsplit(",", 1)[0] + ")"
    assert repr(MVar.fromlist([])) == "<MVar (0,)>\narray([])"
    zero_d = x[0]
    assert repr(zero_d).startswith("<MVar ()>\n") and "dtype" not in repr(zero_d)
    model.remove(vars4[1])
    pending = model.addVar(name="p")
    both = MVar.fromlist([vars4[0], vars4[1], pending])
    assert repr(both).splitlines()[0] == "<MVar (3,) *awaiting update* (some removed)>"


def test_idxarr_and_indexed_data(model, x23, vars4):
    idx = x23._idxarr()
    assert idx.dtype == np.int32 and idx.shape == (2, 3)
    np.testing.assert_array_equal(idx, names(x23))
    np.testing.assert_array_equal(x23.T._idxarr(), names(x23).T)  # logical order, not memory order
    assert x23[0, 0]._idxarr().shape == () and x23[0:0]._idxarr().shape == (0, 3)
    data = np.arange(10) * 10.0
    got = x23._indexed_data(data, "float64")
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, data[names(x23)])
    assert x23._indexed_data(list(data), None).dtype == object
    x23._vararr[0, 0]._colno = 99
    with pytest.raises(IndexError):
        x23._indexed_data(data, None)


@pytest.mark.parametrize("colno", [-1, -2, -7], ids=["pending", "removed", "removed long ago"])
def test_indexed_data_refuses_variables_not_in_the_model(model, x23, colno):
    # NumPy would count a negative index from the end: another column's entry, silently.
    from quovrapy._errkit import QuovraError
    from quovrapy._qvr import QVR
    x23._vararr[1, 2]._colno = colno
    for dtype in (None, "float64"):
        with pytest.raises(QuovraError) as e:
            x23._indexed_data(np.arange(10.0), dtype)
        assert e.value.args == (QVR.ERROR_NOT_IN_MODEL, "Variable not in model")
    pending = model.addMVar(2)
    with pytest.raises(QuovraError, match="^Variable not in model$"):
        pending._indexed_data(np.arange(10.0), None)


def test_unhashable_and_comparisons(x23):
    from quovrapy._errkit import QuovraError
    from quovrapy._qvr import QVR
    with pytest.raises(TypeError):
        hash(x23)
    for c, sense in ((x23 <= 1, QVR.LESS_EQUAL), (x23 >= 1, QVR.GREATER_EQUAL), (x23 == 1, QVR.EQUAL),
                     (3 <= x23, QVR.GREATER_EQUAL)):
        assert c._lhs is x23 and c._sense == sense
    with pytest.raises(QuovraError) as e:
        x23 != 1
    assert e.value.args == (-1, "Inequality constraints not supported")


class ReportsObject(np.ndarray):
    """Float data that claims, at the Python level, to hold objects."""

    @property
    def dtype(self):
        return np.dtype(object)


@pytest.mark.parametrize("elements", [np.arange(3) + 1000, np.array([1.5, 2.5]),
                                      np.array([1.5, 2.5]).view(ReportsObject)],
                         ids=["int", "float", "float reported as object"])
def test_idxarr_of_replaced_non_object_elements_raises(x23, elements):
    # Element arrays that do not hold handles must fail like an attribute lookup, never be read as pointers.
    y = x23.copy()
    y._vararr = elements
    with pytest.raises(AttributeError, match="_colno"):
        y._idxarr()


def test_construction_assigns_through_the_class_setattr(x23):
    seen = []

    class Recording(MVar):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    r = Recording(x23._vararr)
    assert seen == ["_vararr", "_cmodel"] and r._vararr is x23._vararr
