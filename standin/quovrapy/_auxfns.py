"""quovrapy._auxfns - helper functions of the package (platform stand-in).

Owns: the number and string tests, shape helpers, the axis-list helper, the byte/str
conversions, the three matrix-product kernels, and the C function table with `_ptr` and
`_wrapptr` (a plain dict, so tests can replace it with a broken copy).
Does not own: anything about expressions (quovrapy._nucleus). NumPy and SciPy are
imported inside the functions that need them, never at load.
"""
import numbers

from quovrapy import _standin_native

# The table's attribute name comes from interfaces/capi.h through the native module.
globals()[_standin_native.CAPI_ATTR] = _standin_native._auxfns_capi()


def _isscalar(x):
    """True for a single number (bool, complex and NumPy number scalars included)."""
    return isinstance(x, numbers.Number)


def _isstr(x):
    return isinstance(x, str)


def _broadcast_shapes(*shapes):
    """One shape (int or tuple) as a tuple; two or more: NumPy's broadcast shape."""
    if len(shapes) == 1:
        s = shapes[0]
        if isinstance(s, numbers.Integral):
            return (int(s),)
        return tuple(int(d) for d in s)
    import numpy as np
    return tuple(np.broadcast_shapes(*shapes))


def _as_shape(s):
    if isinstance(s, numbers.Integral):
        return (int(s),)
    return tuple(int(d) for d in s)


def _matmul_shape(a, b, do_raise=True):
    """Shape of a @ b by NumPy's rules (1-D operands included); ValueError on a mismatch."""
    import numpy as np
    a, b = _as_shape(a), _as_shape(b)
    try:
        if not a or not b:
            raise ValueError("matmul: a 0-d operand has no matrix product")
        a2 = (1,) + a if len(a) == 1 else a
        b2 = b + (1,) if len(b) == 1 else b
        if a2[-1] != b2[-2]:
            raise ValueError("matmul: mismatch in the contracted dimension (%d != %d)" % (a2[-1], b2[-2]))
        batch = tuple(np.broadcast_shapes(a2[:-2], b2[:-2]))
    except ValueError:
        if do_raise:
            raise
        return None
    core = ((a2[-2],) if len(a) > 1 else ()) + ((b2[-1],) if len(b) > 1 else ())
    return batch + core


def _axis_to_axeslist(axis, ndim):
    """Per axis: -1 if summed away, else its position in the result. IndexError for an
    axis refused (out of range, duplicated, bool, str, float); TypeError for other types."""
    if axis is None:
        return [-1] * ndim
    if isinstance(axis, tuple):
        items = axis
    elif isinstance(axis, (bool, str, float)):
        raise IndexError("invalid axis: %r" % (axis,))
    elif isinstance(axis, numbers.Integral):
        items = (axis,)
    else:
        raise TypeError("axis must be None, an int or a tuple of ints, not %s" % type(axis).__name__)
    summed = set()
    for a in items:
        if isinstance(a, bool) or not isinstance(a, numbers.Integral):
            raise IndexError("invalid axis: %r" % (a,))
        a = int(a)
        if not -ndim <= a < ndim:
            raise IndexError("axis %d is out of bounds for %d dimensions" % (a, ndim))
        a %= ndim
        if a in summed:
            raise IndexError("duplicate axis %d" % a)
        summed.add(a)
    out = []
    pos = 0
    for d in range(ndim):
        if d in summed:
            out.append(-1)
        else:
            out.append(pos)
            pos += 1
    return out


def _all_refs_match(a, b):
    """True when two object arrays hold the same objects in the same places."""
    if a.shape != b.shape:
        return False
    return all(x is y for x, y in zip(a.flat, b.flat))


def _stringtobytes(s):
    """str -> UTF-8 bytes; anything else is returned unchanged (the caller checks)."""
    if isinstance(s, str):
        return s.encode("utf-8")
    return s


def _bytestostring(b):
    return bytes(b).decode("utf-8")


def _dense_matmul_kernel(L, R, *, f_multiply, f_sum):
    """L @ R over object arrays: f_sum(products) per output cell, products in ascending
    contraction index, left factor first."""
    import numpy as np
    L = np.asarray(L)
    R = np.asarray(R)
    shape = _matmul_shape(L.shape, R.shape)
    L2 = L.reshape((1,) + L.shape) if L.ndim == 1 else L
    R2 = R.reshape(R.shape + (1,)) if R.ndim == 1 else R
    batch = tuple(np.broadcast_shapes(L2.shape[:-2], R2.shape[:-2]))
    m, k = L2.shape[-2:]
    n = R2.shape[-1]
    Lb = np.broadcast_to(L2, batch + (m, k))
    Rb = np.broadcast_to(R2, batch + (k, n))
    out = np.empty(batch + (m, n), dtype=object)
    for b in np.ndindex(*batch):
        lm = Lb[b]
        rm = Rb[b]
        for i in range(m):
            for j in range(n):
                out[b + (i, j)] = f_sum([f_multiply(lm[i, t], rm[t, j]) for t in range(k)])
    return out.reshape(shape)


def _sparse_operands(trees, S):
    """The object operand of a sparse product as an array, after the shape tests."""
    import numpy as np
    trees = np.asarray(trees)
    if trees.ndim not in (1, 2):
        raise ValueError("sparse product needs a 1-D or 2-D operand, not %d-D" % trees.ndim)
    if S.ndim != 2:
        raise ValueError("sparse product needs a 2-D sparse matrix")
    return trees


def _sparse_right_matmul_kernel(trees, S, *, f_multiply, f_sum):
    """trees @ S for a SciPy sparse S: only stored entries (explicit zeros included) give
    products, f_multiply(tree, coefficient), in ascending row order of S's column."""
    import numpy as np
    trees = _sparse_operands(trees, S)
    shape = _matmul_shape(trees.shape, S.shape)
    C = S.tocsc(copy=True)
    C.sort_indices()
    indptr, indices, data = C.indptr.tolist(), C.indices.tolist(), C.data.tolist()
    T = trees.reshape((1,) + trees.shape) if trees.ndim == 1 else trees
    m, n = T.shape[0], S.shape[1]
    out = np.empty((m, n), dtype=object)
    for i in range(m):
        row = T[i]
        for j in range(n):
            out[i, j] = f_sum([f_multiply(row[indices[p]], data[p]) for p in range(indptr[j], indptr[j + 1])])
    return out.reshape(shape)


def _sparse_left_matmul_kernel(S, trees, *, f_multiply, f_sum):
    """S @ trees for a SciPy sparse S: f_multiply(coefficient, tree) over the stored
    entries of S's row, in ascending column order."""
    import numpy as np
    trees = _sparse_operands(trees, S)
    shape = _matmul_shape(S.shape, trees.shape)
    C = S.tocsr(copy=True)
    C.sort_indices()
    indptr, indices, data = C.indptr.tolist(), C.indices.tolist(), C.data.tolist()
    T = trees.reshape(trees.shape + (1,)) if trees.ndim == 1 else trees
    m, n = S.shape[0], T.shape[1]
    out = np.empty((m, n), dtype=object)
    for i in range(m):
        span = range(indptr[i], indptr[i + 1])
        for j in range(n):
            out[i, j] = f_sum([f_multiply(data[p], T[indices[p], j]) for p in span])
    return out.reshape(shape)
