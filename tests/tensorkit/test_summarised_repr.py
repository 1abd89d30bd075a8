"""The text of large expressions: a compact MLinExpr and a full MQuadExpr build only the elements
NumPy's summarised text shows, and the text is exactly NumPy's text of the whole element array
(every element built), under the print options in force."""
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy._tensorkit import MLinExpr, MQuadExpr


def numpy_text(arr):
    """The element text of the representations: NumPy's repr of the complete array, each
    element as " " + str(element), cut before the dtype note."""
    with np.printoptions(formatter={"object": lambda o: " " + str(o)}):
        text = repr(arr)
    return text[:text.rindex(",")] + ")" if "," in text else text[:-1] + ")"


def assert_text(e, head, arr):
    """repr(e) is head + NumPy's text of arr, or raises what NumPy's text raises (some print
    options fail on zero-dimensional arrays)."""
    try:
        want = head + numpy_text(arr)
    except Exception as exc:
        with pytest.raises(type(exc)):
            repr(e)
        return None
    assert repr(e) == want
    return want


OPTIONS = [
    {},
    {"threshold": 5, "edgeitems": 1},
    {"threshold": 0, "edgeitems": 0},
    {"threshold": 3, "edgeitems": 2000},
    {"threshold": 10, "edgeitems": 2, "linewidth": 30},
    {"threshold": sys.maxsize},
    {"threshold": 10, "legacy": "1.13"},
    {"threshold": 5, "edgeitems": 2 ** 70},
    {"threshold": 5, "edgeitems": -2 ** 70},
    {"threshold": 5, "edgeitems": 2.0},
]


@pytest.fixture(params=OPTIONS, ids=[str(o) for o in OPTIONS])
def printoptions(request):
    with np.printoptions(**request.param):
        yield request.param


def compact(model, shape, nparts):
    """A compact MLinExpr of `shape` with `nparts` random parts and a random constant."""
    rng = np.random.default_rng(len(shape) + nparts)
    size = int(np.prod(shape))
    e = MLinExpr(matmulparts=[], b=rng.integers(-3, 4, shape).astype(float))
    for k in range(nparts if size else 0):
        x = model.addMVar(4)
        A = sp.random(size, 4, density=0.5, format="csr", random_state=rng)
        A.data[::3] = 0.0  # explicit zeros are terms too
        e._add_matmul_part(A, x)
    return e


@pytest.mark.parametrize("shape", [(), (1,), (5,), (0,), (1200,)])
@pytest.mark.parametrize("nparts", [0, 1, 2])
def test_compact_linear_text_is_numpys_text_of_every_element(model, printoptions, shape, nparts):
    e, twin = compact(model, shape, nparts), compact(model, shape, nparts)
    twin._matmulparts = [(A, x) for (A, _), (_, x) in zip(twin._matmulparts, e._matmulparts)]
    marker = {0: " ", 1: "  "}.get(len(e._matmulparts), "   ")
    want = assert_text(e, f"<MLinExpr {e.shape}{marker}>\n", twin._to_full()._learr)
    assert len(e._matmulparts) == len(twin._matmulparts)  # merged as the full conversion merges them
    if want is not None:
        assert repr(e) == want.replace(marker + ">", {0: " ", 1: "  "}.get(len(e._matmulparts), "   ") + ">", 1)


def quadratic(model, shape, compact_linear):
    x, y = model.addMVar(shape), model.addMVar(shape)
    q = x * y
    if compact_linear:
        size = int(np.prod(shape))
        v = model.addMVar(3)
        ndle = np.random.default_rng(1).integers(-2, 3, (size, 3)).astype(float) @ v + np.arange(size)
        return MQuadExpr(qearr=q._qearr, ndle=ndle)
    return q + 2 * x - 1


@pytest.mark.parametrize("shape,compact_linear", [
    ((), False), ((3,), False), ((0,), False), ((3, 0, 4), False), ((1100,), False), ((12, 11, 10), False),
    ((1, 1500), False), ((4,), True), ((1100,), True),
])
def test_full_quadratic_text_is_numpys_text_of_every_sum(model, quad_keep_compact, printoptions, shape,
                                                         compact_linear):
    quad_keep_compact(0)
    e = quadratic(model, shape, compact_linear)
    assert not e._is_compact and (e._ndle._is_compact or not compact_linear)
    linear = e._ndle._to_full() if e._ndle._is_compact else e._ndle
    want = assert_text(e, f"<MQuadExpr {e.shape}>\n", np.asarray(e._qearr + linear._learr))
    if want is not None:
        assert str(e) == want


def test_subclasses_keep_their_own_conversion(model):
    class Counted(MLinExpr):
        calls = 0

        def _to_full(self):
            Counted.calls += 1
            return super()._to_full()

    e = compact(model, (1200,), 1)
    sub = Counted(matmulparts=list(e._matmulparts), b=e._const)
    assert repr(sub) == repr(e) and Counted.calls == 1


def test_summarised_texts_keep_reference_counts(model, quad_keep_compact, refcheck):
    quad_keep_compact(0)
    with np.printoptions(threshold=10, edgeitems=2):
        refcheck(repr, compact(model, (40,), 2))
        refcheck(repr, quadratic(model, (6, 7), False))
        refcheck(repr, quadratic(model, (30,), True))
