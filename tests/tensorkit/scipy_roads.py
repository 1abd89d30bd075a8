"""What the tests of the native sparse roads hold against SciPy's: a matrix exactly as it
stands (class, instance attributes in their order, arrays to the byte) and the Python
functions of scipy.sparse a call runs."""
import sys

import numpy as np


def exact(M):
    """M's class and instance attributes in insertion order, each array as its element type,
    shape and bytes (signs of zero and NaNs count). Reads no flag property (reading stores)."""
    def value(v):
        if isinstance(v, np.ndarray):
            return type(v), v.dtype.str, v.shape, v.tobytes()
        if isinstance(v, tuple):
            return tuple(value(i) for i in v)
        return type(v), v

    return type(M), [(name, value(v)) for name, v in vars(M).items()]


def arrays_of(M):
    """The arrays M holds, coordinate tuples opened."""
    out = []
    for v in vars(M).values():
        out += [a for a in (v if isinstance(v, tuple) else (v,)) if isinstance(a, np.ndarray)]
    return out


def shares_nothing(M, *others):
    return not any(np.shares_memory(a, b) for a in arrays_of(M) for o in others for b in arrays_of(o))


def scipy_sparse_frames(fn):
    """The Python functions of scipy.sparse that run inside fn(), in order."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and "scipy" in frame.f_code.co_filename and "sparse" in frame.f_code.co_filename:
            seen.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return seen
