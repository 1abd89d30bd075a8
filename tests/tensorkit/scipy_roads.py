"""What the tests of the native sparse roads hold against SciPy's: a matrix exactly as it
stands (class, instance attributes in their order, arrays to the byte), the Python functions
of scipy.sparse a call runs, and which road the product takes with the SciPy installed (the
native one only on the versions verified)."""
import gc
import os
import re
import sys

import numpy as np
import scipy
import scipy.sparse as sp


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


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def verified_scipy():
    """The SciPy versions, (major, minor) first and last, on which the product makes SciPy's
    sparse matrices natively, as the one place that says it (read by the build too) says it."""
    with open(os.path.join(ROOT, "src", "tensorkit", "kernels", "verified_scipy.txt")) as f:
        line = next(line for line in f if line[:1].isdigit())
    return tuple(tuple(int(p) for p in bound.split(".")) for bound in line.split())


def scipy_minor(text):
    """(major, minor) at the start of a version text, followed by its end or anything but a
    digit; None for anything else."""
    m = re.match(r"(\d{1,4})\.(\d{1,4})(?!\d)", text) if isinstance(text, str) else None
    return (int(m.group(1)), int(m.group(2))) if m else None


def verified(text):
    minor = scipy_minor(text)
    return minor is not None and VERIFIED[0] <= minor <= VERIFIED[1]


VERIFIED = verified_scipy()
# Whether the product takes its native roads with the SciPy installed: only on the verified
# versions; on any other, SciPy's own road makes every sparse matrix.
NATIVE = verified(scipy.__version__)


def made_natively(fn):
    """How many sparse matrices that fn() made are still alive without SciPy's __init__ having
    run for them (made natively)."""
    before = {id(o) for o in gc.get_objects() if sp.issparse(o)}
    inited = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and code.co_name == "__init__" and "scipy" in code.co_filename:
            inited.append(frame.f_locals.get("self"))

    sys.setprofile(profile)
    try:
        result = fn()
    finally:
        sys.setprofile(None)
    constructed = {id(o) for o in inited}
    made = sum(id(o) not in before and id(o) not in constructed for o in gc.get_objects() if sp.issparse(o))
    del result
    return made


def on_expected_road(fn):
    """Whether fn() takes the road the product takes with this SciPy: on a verified version the
    native one, which runs no Python code of scipy.sparse; on any other SciPy's own, every
    sparse matrix made by SciPy's constructors."""
    if NATIVE:
        return scipy_sparse_frames(fn) == []
    return scipy_sparse_frames(fn) != [] and made_natively(fn) == 0


def assert_road(fn):
    assert on_expected_road(fn), scipy_sparse_frames(fn)
