# Tests of quovrapy._auxfns: shape and axis helpers against NumPy, and the three product
# kernels against NumPy's and SciPy's own products (explicit zeros, empty contractions,
# batch dimensions, the order in which products reach f_sum).
import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._auxfns import (_all_refs_match, _axis_to_axeslist, _broadcast_shapes, _bytestostring,
                              _dense_matmul_kernel, _isscalar, _matmul_shape, _sparse_left_matmul_kernel,
                              _sparse_right_matmul_kernel, _stringtobytes)


@pytest.mark.parametrize("axis,ndim", [(None, 3), (0, 3), (-1, 3), ((0, 2), 3), ((), 2), (np.int64(1), 2),
                                       ((2, -3), 3), (0, 1)])
def test_axis_to_axeslist_valid(axis, ndim):
    shape = tuple(range(2, 2 + ndim))
    kept = np.sum(np.zeros(shape), axis=axis, keepdims=True).shape
    expected, pos = [], 0
    for d in range(ndim):
        if kept[d] == 1 and shape[d] != 1:
            expected.append(-1)
        else:
            expected.append(pos)
            pos += 1
    assert list(_axis_to_axeslist(axis, ndim)) == expected


@pytest.mark.parametrize("axis,exc", [(3, IndexError), (-4, IndexError), ((0, 0), IndexError), ((0, -3), IndexError),
                                      (True, IndexError), ("0", IndexError), (1.0, IndexError), ((0, 1.0), IndexError),
                                      ([0], TypeError), ({0: 1}, TypeError), (object(), TypeError)])
def test_axis_to_axeslist_refusals(axis, exc):
    with pytest.raises(exc):
        _axis_to_axeslist(axis, 3)


SHAPE_PAIRS = [((3,), (3,)), ((2, 3), (3,)), ((3,), (3, 4)), ((2, 3), (3, 4)), ((5, 2, 3), (3, 4)),
               ((5, 1, 2, 3), (4, 3, 2)), ((0, 3), (3, 2)), ((2, 0), (0, 3)), ((2, 3), (4, 3)), ((3,), (4,)),
               ((2, 2, 3), (3, 3, 1)), ((), (3,)), ((3,), ())]


@pytest.mark.parametrize("a,b", SHAPE_PAIRS)
def test_matmul_shape_like_numpy(a, b):
    try:
        expected = (np.zeros(a) @ np.zeros(b)).shape
    except ValueError:
        with pytest.raises(ValueError):
            _matmul_shape(a, b, do_raise=True)
        assert _matmul_shape(a, b, do_raise=False) is None
    else:
        assert _matmul_shape(a, b, do_raise=True) == expected


def test_small_helpers():
    assert _broadcast_shapes(4) == (4,) and _broadcast_shapes((2, 1)) == (2, 1)
    assert _broadcast_shapes((2, 1), (3,)) == (2, 3)
    with pytest.raises(ValueError):
        _broadcast_shapes((2,), (3,))
    assert [_isscalar(v) for v in (1, 2.5, True, 1j, np.float32(1), np.array(1.0), "1", None)] == \
        [True, True, True, True, True, False, False, False]
    assert _stringtobytes("é") == "é".encode() and _stringtobytes(b"a") == b"a" and _stringtobytes(5) == 5
    assert _bytestostring(b"\xc3\xa9") == "é"
    objs = [object() for _ in range(4)]
    a = np.array(objs, dtype=object).reshape(2, 2)
    assert _all_refs_match(a, a.copy()) and not _all_refs_match(a, a.T.copy()) and not _all_refs_match(a, a[0])
    assert _all_refs_match(np.empty((0, 2), object), np.empty((0, 2), object))


def record(calls):
    def f_multiply(a, b):
        return (a, b)

    def f_sum(products):
        calls.append(list(products))
        return sum(a * b for a, b in products) if products else "empty"

    return f_multiply, f_sum


DENSE = [((2, 3), (3, 4)), ((3,), (3, 2)), ((2, 3), (3,)), ((4,), (4,)), ((2, 1, 2, 3), (3, 3, 2)), ((2, 0), (0, 3))]


@pytest.mark.parametrize("a,b", DENSE)
def test_dense_kernel_matches_numpy(a, b):
    rng = np.random.default_rng(1)
    L, R = rng.integers(-5, 5, a), rng.integers(-5, 5, b)
    calls = []
    f_multiply, f_sum = record(calls)
    out = _dense_matmul_kernel(L.astype(object), R.astype(object), f_multiply=f_multiply, f_sum=f_sum)
    expected = L @ R
    assert out.dtype == object and out.shape == expected.shape
    if L.shape[-1] == 0:
        assert all(v == "empty" for v in out.flat) and calls == [[]] * expected.size
    else:
        assert np.array_equal(out.astype(int), expected)


def test_dense_kernel_pairs_left_first_in_contraction_order():
    calls = []
    f_multiply, f_sum = record(calls)
    L, R = np.array([["a", "b"]], dtype=object), np.array([["c"], ["d"]], dtype=object)
    _dense_matmul_kernel(L, R, f_multiply=f_multiply, f_sum=lambda p: calls.append(list(p)))
    assert calls == [[("a", "c"), ("b", "d")]]


SPARSE = sp.csr_matrix((np.array([2.0, 0.0, -1.0, 3.0]), (np.array([0, 0, 2, 1]), np.array([1, 0, 1, 2]))),
                       shape=(3, 3))  # one explicit zero at (0, 0)


@pytest.mark.parametrize("fmt", ["coo", "csr", "csc"])
@pytest.mark.parametrize("tshape", [(3,), (2, 3)])
def test_sparse_right_kernel(fmt, tshape):
    S = SPARSE.asformat(fmt)
    trees = np.arange(1, 1 + int(np.prod(tshape))).reshape(tshape)
    calls = []
    f_multiply, f_sum = record(calls)
    out = _sparse_right_matmul_kernel(trees.astype(object), S, f_multiply=f_multiply, f_sum=f_sum)
    assert np.array_equal(out.astype(float), trees @ SPARSE.toarray())
    first_column = calls[0]   # column 0 stores only the explicit zero at row 0
    assert first_column == [(trees.flat[0], 0.0)]


@pytest.mark.parametrize("tshape", [(3,), (3, 2)])
def test_sparse_left_kernel(tshape):
    trees = np.arange(1, 1 + int(np.prod(tshape))).reshape(tshape)
    calls = []
    f_multiply, f_sum = record(calls)
    out = _sparse_left_matmul_kernel(SPARSE.tocoo(), trees.astype(object), f_multiply=f_multiply, f_sum=f_sum)
    assert np.array_equal(out.astype(float), SPARSE.toarray() @ trees)
    row0 = calls[0]   # stored columns 0 (explicit zero) and 1, ascending, coefficient first
    assert [p[0] for p in row0] == [0.0, 2.0]


def test_sparse_kernels_refuse_bad_operands():
    f = dict(f_multiply=lambda a, b: a, f_sum=len)
    with pytest.raises(ValueError):
        _sparse_right_matmul_kernel(np.zeros((1, 1, 3), object), SPARSE, **f)
    with pytest.raises(ValueError):
        _sparse_left_matmul_kernel(SPARSE, np.zeros(4, object), **f)
    out = _sparse_right_matmul_kernel(np.zeros((2, 0), object), sp.csr_matrix((0, 3)), **f)
    assert out.shape == (2, 3) and set(out.flat) == {0}
