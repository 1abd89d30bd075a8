"""Property-based tests of the matrix classes with NumPy as the oracle.

Every example builds a model of NV variables with random integer values (a solution set
through the stand-in), draws operands of every kind over those variables (matrix variables,
linear and quadratic expressions in compact and full form, nonlinear expressions, NumPy
arrays of float, int and bool cells, Python and NumPy scalars, SciPy sparse matrices and
arrays) with shapes that include (), one element, zero-length axes and broadcasting pairs,
applies an operator and holds the result against NumPy's arithmetic on the operands' values:
the shape, the value, the refusal where NumPy refuses, the result class, the same result from
full-form twins of the operands, in-place results against out-of-place ones, and rows loaded
into the stand-in against the expression's own stored terms.

The run is seeded (derandomized): 1000 examples per test, 300 under the sanitizer build
(libasan preloaded), where every call is many times slower; QUOVRAPY_PROPERTY_EXAMPLES sets
another number (e.g. 20000 for a long run).
"""
import contextlib
import operator
import os

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, note, settings
from hypothesis import given, reject, strategies as st

from quovrapy import _standin
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import QuadExpr, TempConstr
from quovrapy._problem import Model
from quovrapy._qvr import QVR
from quovrapy._tensorkit import MLinExpr, MNLExpr, MQuadExpr, MVar, concatenate, hstack, vstack


def _examples():
    given_count = os.environ.get("QUOVRAPY_PROPERTY_EXAMPLES")
    if given_count:
        return int(given_count)
    return 300 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1000


settings.register_profile(
    "quovrapy-properties", derandomize=True, database=None, deadline=None, print_blob=True,
    max_examples=_examples(),
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
PROFILE = settings.get_profile("quovrapy-properties")

NV = 8          # the model's variables; every operand is made of them, so terms of operands meet
TOL = dict(rtol=1e-9, atol=1e-9)


# ------------------------------------------------------------------ known faults (gated)
# Faults not mended yet. An example that meets one is set aside (rejected) and counted; the
# test then ends as an expected failure that names the faults met, so every other example
# still runs and any other fault still fails the test. Each gate goes when its mend lands.

# name -> matches(exc, case): whether an example's failure is that fault (exceptions raised
# by our calls carry `from_ours`); none open now.
KNOWN_FAULTS = {}
MET = {}          # fault name -> [examples met, first example that met it]
EXAMPLE = [0]     # examples run by the current property


class Case:
    """What an example did, for the known-fault gates."""

    def __init__(self, op, operands, form=None):
        self.op, self.operands, self.form = op, operands, form


@contextlib.contextmanager
def gated(case):
    try:
        yield
    except Exception as exc:
        for name, matches in KNOWN_FAULTS.items():
            if matches(exc, case):
                met = MET.setdefault(name, [0, EXAMPLE[0]])
                met[0] += 1
                reject()
        raise


def run_property(prop):
    """Runs a property over its examples; known faults met make the test an expected failure."""
    MET.clear()
    EXAMPLE[0] = 0
    prop()
    if MET:
        pytest.xfail("known faults met: " + "; ".join(
            "%s (%d examples, first at example %d of %d)" % (name, n, first, EXAMPLE[0])
            for name, (n, first) in sorted(MET.items())))


# ------------------------------------------------------------------ the world of one example

LIN_KINDS = ("mvar", "lin_compact", "lin_full")
QUAD_KINDS = ("quad_compact", "quad_full")
EXPR_KINDS = LIN_KINDS + QUAD_KINDS + ("nl",)
ARRAY_KINDS = ("array_float", "array_int", "array_bool")
SCALAR_KINDS = ("py_int", "py_float", "np_float64", "np_int64")
SPARSE_KINDS = ("csr_matrix", "csc_matrix", "coo_matrix", "csr_array")
CONST_KINDS = ARRAY_KINDS + SCALAR_KINDS + SPARSE_KINDS

# The degree of each kind: its class in a result is the one the degree gives (0 and 1:
# MLinExpr, 2: MQuadExpr, more: MNLExpr); an MVar gives MLinExpr as soon as it is combined.
DEGREE = {"mvar": 1, "lin_compact": 1, "lin_full": 1, "quad_compact": 2, "quad_full": 2, "nl": 3}


def kind_of_degree(d):
    return "MLinExpr" if d <= 1 else "MQuadExpr" if d == 2 else "MNLExpr"


def degree(kind):
    return DEGREE.get(kind, 0)


def onehot(cols):
    out = np.zeros((len(cols), NV))
    out[np.arange(len(cols)), cols] = 1.0
    return out


class Operand:
    """An object of a drawn kind with its value (a float array; the NumPy constant itself for
    constant kinds, which keeps NumPy's own dtype rules in the oracle)."""

    def __init__(self, kind, obj, value, shape):
        self.kind, self.obj, self.value, self.shape = kind, obj, value, shape

    def __repr__(self):
        return "<%s %s>" % (self.kind, self.shape)

    @property
    def ours(self):
        return self.kind in EXPR_KINDS


class World:
    """One model of NV variables with values; builds operands of any kind from a seed, so the
    same seed gives the same value in any form."""

    def __init__(self, data):
        self.data = data
        self.m = Model()
        pool = self.m.addMVar(NV)
        self.m.update()
        self.vars = list(pool._vararr)
        seed = data.draw(st.integers(0, 2 ** 32 - 1), label="value seed")
        # Nonzero small integers: sums stay exact; an expression of value 0 is still possible.
        values = np.random.default_rng(seed).integers(1, 4, NV) * np.random.default_rng(seed + 1).choice([-1, 1], NV)
        self.X = values.astype(float)
        self.m._set_solution(X=self.X)

    def close(self):
        self.m.dispose()

    # -------------------------------------------------------------- values of our objects
    def value_of_var(self, v):
        return np.float64(self.X[v._colno])

    def value(self, obj):
        """The value of any object as NumPy sees it (float arrays for ours)."""
        if isinstance(obj, MVar):
            return self.X[self.cols(obj)].reshape(obj.shape)
        if isinstance(obj, (MLinExpr, MQuadExpr)):
            return np.asarray(obj.getValue(), dtype=float)
        if isinstance(obj, MNLExpr):
            return np.array([self.evaluate(e) for e in obj._nlearr.flat], dtype=float).reshape(obj.shape)
        if sp.issparse(obj):
            return obj.toarray()
        return obj

    def evaluate(self, nlexpr):
        with np.errstate(all="ignore"):
            try:
                return nlexpr._root._evaluate(self.value_of_var)
            except ZeroDivisionError:   # NumPy's quotient is not finite there: not compared
                return np.nan

    @staticmethod
    def cols(mvar):
        return np.array([v._colno for v in mvar._vararr.flat], dtype=np.intp)

    # -------------------------------------------------------------- builders
    def mvar_of(self, rng, shape):
        size = int(np.prod(shape))
        idx = rng.permutation(NV)[:size] if size <= NV else rng.integers(0, NV, size)
        x = MVar.fromlist([self.vars[i] for i in idx])
        return x.reshape(shape) if shape != (size,) else x

    def build(self, kind, shape, seed, full=False):
        """An Operand of `kind` and `shape`; `full` turns compact kinds into their full twin
        (the same value)."""
        rng = np.random.default_rng(seed)
        size = int(np.prod(shape))
        if kind == "mvar":
            x = self.mvar_of(rng, shape)
            return Operand(kind, x, self.X[self.cols(x)].reshape(shape), shape)
        if kind in ("lin_compact", "lin_full"):
            e, value = self.linear(rng, shape)
            if kind == "lin_full" or full or not MLinExpr._allows_compact(shape):
                e = e._to_full()
            return Operand(kind, e, value, shape)
        if kind in ("quad_compact", "quad_full"):
            compact = kind == "quad_compact" and not full and MQuadExpr._allows_compact(shape)
            ndle, value = self.linear(rng, shape)
            if not compact:
                ndle = ndle._to_full()
            parts, qvalue = [], np.zeros(size)
            cells = np.empty(size, dtype=object)
            for k in range(size):
                xa, xb = rng.integers(0, NV, rng.integers(1, 3)), rng.integers(0, NV, rng.integers(1, 3))
                Q = rng.integers(-2, 3, (len(xa), len(xb))).astype(float)
                qvalue[k] = self.X[xa] @ Q @ self.X[xb]
                if compact:
                    parts.append((MVar.fromlist([self.vars[i] for i in xa]), sp.coo_matrix(Q),
                                  MVar.fromlist([self.vars[i] for i in xb])))
                else:
                    q = QuadExpr()
                    for (r, c), coeff in np.ndenumerate(Q):
                        if coeff:
                            q += float(coeff) * self.vars[xa[r]] * self.vars[xb[c]]
                    cells[k] = q
            if compact:
                q = MQuadExpr(quadparts=parts, ndle=ndle)
            else:
                q = MQuadExpr(qearr=cells.reshape(shape), ndle=ndle)
            return Operand(kind, q, value + qvalue.reshape(shape), shape)
        if kind == "nl":
            e, value = self.linear(rng, shape)
            return Operand(kind, MNLExpr._from_mlinexpr(e._to_full()), value, shape)
        return self.constant(rng, kind, shape)

    def linear(self, rng, shape):
        """A compact b + A_1 @ x_1 + ... of `shape` (any shape) and its value."""
        size = int(np.prod(shape))
        b = rng.integers(-3, 4, shape).astype(float)
        e = MLinExpr(matmulparts=[], b=b)
        value = b.reshape(-1).copy()
        for _ in range(rng.integers(0, 3) if size else 0):
            x = self.mvar_of(rng, (int(rng.integers(1, 4)),))
            A = rng.integers(-2, 3, (size, x.size)).astype(float)
            e._add_matmul_part(A, x)
            value = value + A @ self.X[self.cols(x)]
        return e, value.reshape(shape)

    @staticmethod
    def constant(rng, kind, shape):
        if kind in SCALAR_KINDS:
            v = int(rng.integers(-3, 4)) or 2
            c = {"py_int": v, "py_float": v / 2, "np_float64": np.float64(v / 2), "np_int64": np.int64(v)}[kind]
            return Operand(kind, c, c, ())
        if kind == "array_float":       # (NumPy's arithmetic makes 0-d arrays scalars: asarray)
            c = np.asarray(rng.integers(-6, 7, shape) / 2.0)
        elif kind == "array_int":
            c = np.asarray(rng.integers(-3, 4, shape))
        elif kind == "array_bool":
            c = np.asarray(rng.random(shape) < 0.5)
        else:
            dense = rng.integers(-3, 4, shape) * (rng.random(shape) < 0.6)
            c = getattr(sp, kind)(dense.astype(float))
        return Operand(kind, c, c.toarray() if sp.issparse(c) else c, shape)


@contextlib.contextmanager
def world(data):
    EXAMPLE[0] += 1
    w = World(data)
    try:
        yield w
    finally:
        w.close()


@contextlib.contextmanager
def full_form_only():
    """Both expression classes keep no compact form while the block runs."""
    saved = MLinExpr.__dict__["_keep_compact"], MQuadExpr.__dict__["_keep_compact"]
    MLinExpr._keep_compact = MQuadExpr._keep_compact = 0
    try:
        yield
    finally:
        MLinExpr._keep_compact, MQuadExpr._keep_compact = saved


# ------------------------------------------------------------------ strategies

LENGTHS = st.sampled_from([1, 2, 3, 0])   # shrinks towards one element; zero-length axes often


def shapes(max_dims=3):
    return st.lists(LENGTHS, min_size=0, max_size=max_dims).map(tuple)


@st.composite
def broadcast_partner(draw, shape):
    """A shape that broadcasts with `shape` (mostly), or an unrelated one (a NumPy refusal,
    sometimes)."""
    style = draw(st.integers(0, 9))
    if style == 0:
        return draw(shapes())
    if style == 1:
        # An empty broadcast of a non-empty operand: a zero-length axis against length 1
        # (or a new leading one).
        ones = [i for i, n in enumerate(shape) if n == 1]
        if ones:
            i = draw(st.sampled_from(ones))
            return shape[:i] + (0,) + shape[i + 1:]
        return ((0,) + shape)[:3]
    keep = draw(st.integers(0, len(shape)))
    tail = []
    for n in shape[len(shape) - keep:]:
        # An axis of length 1 meets any length (zero included); any axis meets length 1.
        pick = draw(st.integers(0, 3))
        tail.append(draw(LENGTHS) if n == 1 and pick < 2 else 1 if pick == 3 else n)
    lead = draw(st.lists(LENGTHS, max_size=max(0, 2 - len(tail)))) if keep == len(shape) else []
    return tuple(lead + tail)


def shape_for(kind, shape):
    """The shape a kind can take in the place of `shape`: scalars are (); SciPy's sparse
    containers are two-dimensional (another number of dimensions is made 2-D)."""
    if kind in SCALAR_KINDS:
        return ()
    if kind in SPARSE_KINDS and len(shape) != 2:
        return (shape + (1, 1))[:2] if len(shape) < 2 else shape[-2:]
    return shape


def draw_operand(w, kind, shape, label):
    seed = w.data.draw(st.integers(0, 2 ** 32 - 1), label=label + " seed")
    o = w.build(kind, shape_for(kind, shape), seed)
    o.seed = seed
    return o


def twin(w, o):
    """The full-form twin of an operand (the same object for kinds without a compact form)."""
    if o.kind in ("lin_compact", "quad_compact"):
        return w.build(o.kind, o.shape, o.seed, full=True).obj
    if o.kind in ("lin_full", "quad_full", "nl"):
        return w.build(o.kind, o.shape, o.seed).obj
    return o.obj


# ------------------------------------------------------------------ checks

REFUSALS = (ValueError, TypeError, IndexError, QuovraError)


def empty_refusal(exc, want, nonlinear=False, assignment=False, operands=()):
    """Whether a refusal is one the classes make on purpose: item assignment of an empty
    selection (`assignment`) and every operator of a nonlinear result (`nonlinear`) iterate
    without NumPy's zero-size permission, so NumPy's own ValueError for zero-sized iteration
    comes through where NumPy's result `want` has no elements; and the conversion of a
    quadratic expression without elements into nonlinear trees is refused the same way,
    whatever the result's size."""
    if not (isinstance(exc, ValueError) and ("zero-sized" in str(exc) or "size 0 inputs" in str(exc))):
        return False
    if (nonlinear or assignment) and want is not None and np.size(want) == 0:
        return True
    return nonlinear and any(o.kind in QUAD_KINDS and np.size(o.value) == 0 for o in operands)


def numpy_result(fn):
    """(value, None) or (None, exception) of fn() on NumPy values."""
    with np.errstate(all="ignore"):
        try:
            return np.asarray(fn()), None
        except Exception as exc:   # NumPy's refusal
            return None, exc


def ours(fn):
    """fn(), a call of ours: an error that is not a refusal is marked for the gates."""
    try:
        return fn()
    except REFUSALS:
        raise
    except Exception as exc:
        exc.from_ours = True
        raise


def run_ours(fn):
    try:
        return ours(fn), None
    except REFUSALS as exc:
        return None, exc


def check_result(w, got, want, want_class):
    """(a) shape, (b) value, (d) class; and the stored terms give the value getValue gives."""
    note("got %r" % (got,))
    assert type(got).__name__ == want_class, (type(got).__name__, want_class)
    assert tuple(got.shape) == want.shape
    value = w.value(got)
    assert value.shape == want.shape
    assert_values(value, want)
    if isinstance(got, (MLinExpr, MQuadExpr)):
        if got._is_compact:
            assert type(got)._allows_compact(got.shape)
        const, L, Q = terms(got)
        with np.errstate(all="ignore"):
            from_terms = const + L @ w.X + np.einsum("...i,...ij,...j->...", w.X, Q, w.X)
        assert_values(from_terms, value)


def assert_values(value, want):
    """Values equal to NumPy's where NumPy's are finite (x / 0 is not compared: infinite
    coefficients and the trees' quotients differ from NumPy's there)."""
    finite = np.isfinite(want)
    np.testing.assert_allclose(value[finite], want[finite], **TOL)


def same_result(w, got, twin_got):
    """(e) the full-form twin's result: same class, shape and value, full form."""
    assert type(twin_got) is type(got) and tuple(twin_got.shape) == tuple(got.shape)
    if isinstance(twin_got, (MLinExpr, MQuadExpr)):
        assert not twin_got._is_compact
    assert_values(w.value(twin_got), w.value(got))


def expect(w, ours_fn, numpy_fn, want_class, twin_fn=None, operands=()):
    """Runs our operation and NumPy's on the values; checks (a)-(e). Returns our result."""
    nonlinear = want_class == "MNLExpr"
    want, refusal = numpy_result(numpy_fn)
    got, exc = run_ours(ours_fn)
    if refusal is not None:
        note("NumPy refuses: %r" % (refusal,))
        assert exc is not None, "NumPy refuses (%r); we gave %r" % (refusal, got)
        return None
    if exc is not None:
        if empty_refusal(exc, want, nonlinear, operands=operands):
            return None
        raise exc
    check_result(w, got, want, want_class)
    if twin_fn is not None:
        with full_form_only():
            twin_got, exc = run_ours(twin_fn)
        if exc is not None:
            if empty_refusal(exc, want, nonlinear, operands=operands):
                return got
            raise exc
        same_result(w, got, twin_got)
    return got


# ------------------------------------------------------------------ stored terms and loaded rows

def lin_rows(le):
    le._flatten()
    row = np.zeros(NV)
    np.add.at(row, np.array([v._colno for v in le._vars], dtype=np.intp), np.array(le._coeffs, dtype=float))
    return le._const, row


def terms(obj):
    """The stored terms of an object as (constant, linear, quadratic) arrays of shapes
    s, s + (NV,), s + (NV, NV)."""
    if isinstance(obj, MVar):
        shape = obj.shape
        L = onehot(World.cols(obj)).reshape(shape + (NV,))
        return np.zeros(shape), L, np.zeros(shape + (NV, NV))
    if isinstance(obj, MLinExpr):
        shape = tuple(obj.shape)
        size = int(np.prod(shape))
        if obj._is_compact:
            const = np.array(obj._const, dtype=float).reshape(-1)
            L = np.zeros((size, NV))
            for A, x in obj._matmulparts:
                L += A @ onehot(World.cols(x))
        else:
            rows = [lin_rows(le) for le in obj._learr.flat]
            const = np.array([c for c, _ in rows], dtype=float)
            L = np.array([r for _, r in rows]).reshape(size, NV)
        return const.reshape(shape), L.reshape(shape + (NV,)), np.zeros(shape + (NV, NV))
    if isinstance(obj, MQuadExpr):
        const, L, _ = terms(obj._ndle)
        shape = const.shape
        Q = np.zeros((int(np.prod(shape)), NV, NV))
        if obj._is_compact:
            for x, P, y in obj._quadparts:
                Q[0] += onehot(World.cols(x)).T @ P.toarray() @ onehot(World.cols(y))
        else:
            L = L.reshape(-1, NV).copy()
            for k, qe in enumerate(obj._qearr.flat):
                qe._flatten()
                for c, a, b in zip(qe._qcoeffs, qe._qvars1, qe._qvars2):
                    Q[k, a._colno, b._colno] += c
                lc, lr = lin_rows(qe._lin)
                const = const + 0.0
                const.reshape(-1)[k] += lc
                L[k] += lr
            L = L.reshape(shape + (NV,))
        return const, L, Q.reshape(shape + (NV, NV))
    value = np.asarray(obj.toarray() if sp.issparse(obj) else obj, dtype=float)
    return value, np.zeros(value.shape + (NV,)), np.zeros(value.shape + (NV, NV))


SENSES = {"<=": (operator.le, QVR.LESS_EQUAL, QVR.GREATER_EQUAL),
          ">=": (operator.ge, QVR.GREATER_EQUAL, QVR.LESS_EQUAL),
          "==": (operator.eq, QVR.EQUAL, QVR.EQUAL)}
SENSE_CHAR = {QVR.LESS_EQUAL: "<", QVR.GREATER_EQUAL: ">", QVR.EQUAL: "="}


def loaded_rows(w, handles):
    """(constants moved to the right-hand side, linear rows, quadratic rows, senses) of the
    committed constraints of a handle, element by element, as the library holds them."""
    w.m.update()
    quad = hasattr(handles, "_qconstrarr")
    elems = list((handles._qconstrarr if quad else handles._constrarr).flat)
    rhs, L, Q, senses = [], [], [], []
    for c in elems:
        if quad:
            r = c._qconstrno
            L.append([_standin.get_qclcoeff(w.m, r, j) for j in range(NV)])
            Q.append([[_standin.get_qcoeff(w.m, r, i, j) for j in range(NV)] for i in range(NV)])
            rhs.append(_standin.raw_get(c, "QCRHS"))
            senses.append(_standin.raw_get(c, "QCSense"))
        else:
            r = c._rowno
            L.append([_standin.get_coeff(w.m, r, j) for j in range(NV)])
            Q.append(np.zeros((NV, NV)))
            rhs.append(_standin.raw_get(c, "RHS"))
            senses.append(_standin.raw_get(c, "Sense"))
    shape = tuple(handles.shape)
    return (np.array(rhs, dtype=float).reshape(shape), np.array(L, dtype=float).reshape(shape + (NV,)),
            np.array(Q, dtype=float).reshape(shape + (NV, NV)), "".join(senses))


def check_rows(w, lhs, rhs, sense, handles):
    """(g) the rows loaded for lhs (sense) rhs equal the terms of lhs - rhs, broadcast."""
    c1, L1, Q1 = terms(lhs)
    c2, L2, Q2 = terms(rhs)
    shape = np.broadcast_shapes(c1.shape, c2.shape)
    want_rhs = np.broadcast_to(c2 - c1, shape)
    want_L = np.broadcast_to(L1, shape + (NV,)) - np.broadcast_to(L2, shape + (NV,))
    want_Q = np.broadcast_to(Q1, shape + (NV, NV)) - np.broadcast_to(Q2, shape + (NV, NV))
    got_rhs, got_L, got_Q, senses = loaded_rows(w, handles)
    assert tuple(handles.shape) == shape
    assert senses == SENSE_CHAR[sense] * int(np.prod(shape))
    np.testing.assert_allclose(got_rhs, want_rhs, **TOL)
    np.testing.assert_allclose(got_L, want_L, **TOL)
    sym = lambda M: M + np.swapaxes(M, -1, -2)   # x_i x_j and x_j x_i are one term
    np.testing.assert_allclose(sym(got_Q), sym(want_Q), **TOL)


# ------------------------------------------------------------------ the properties

ELEMENTWISE = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}


def binary_class(op, a, b):
    """The result class of a op b by the operands' degrees."""
    da, db = degree(a.kind), degree(b.kind)
    if op in "+-":
        return kind_of_degree(max(da, db))
    if op in "*@":
        return kind_of_degree(da + db)
    return kind_of_degree(da if db == 0 else 3)


# Kinds that may be compact come twice: their roads are the most numerous.
WEIGHTED_EXPR_KINDS = EXPR_KINDS + ("mvar", "lin_compact", "quad_compact")


def binary_kinds(op):
    """Operand kinds of each side. A sparse operand stands for its dense array in the
    element-wise operators (the classes densify it). On the left, a sparse container's own
    operator comes first, and how it treats an operand of ours varies across SciPy versions
    (older ones fail inside their element-wise product): sparse left operands take part in
    `@` only."""
    left = WEIGHTED_EXPR_KINDS + ARRAY_KINDS + SCALAR_KINDS + (SPARSE_KINDS if op == "@" else ())
    return left, WEIGHTED_EXPR_KINDS + CONST_KINDS


@st.composite
def matmul_shapes(draw):
    """Shapes of a product: 1-D and 2-D operands (the classes' products stop at two
    dimensions, as the product constructors say), matching inner lengths mostly."""
    n, k, p = draw(LENGTHS), draw(LENGTHS), draw(LENGTHS)
    left = draw(st.sampled_from([(k,), (n, k)]))
    right = draw(st.sampled_from([(k,), (k, p)]))
    if draw(st.integers(0, 9)) == 0:
        right = tuple(draw(LENGTHS) for _ in right)
    return left, right


def nonzero(o):
    return not np.any(np.asarray(o.value) == 0)


@settings(PROFILE)
@given(data=st.data())
def binary_operators_match_numpy(data):
    op = data.draw(st.sampled_from(["+", "-", "*", "/", "@"]), label="op")
    left_kinds, right_kinds = binary_kinds(op)
    ka = data.draw(st.sampled_from(left_kinds), label="left kind")
    kb = data.draw(st.sampled_from(right_kinds if ka in EXPR_KINDS else WEIGHTED_EXPR_KINDS), label="right kind")
    if "nl" in (ka, kb) and (ka in SPARSE_KINDS or kb in SPARSE_KINDS):
        return   # nonlinear expressions take no sparse operand (not among their operand kinds)
    if op == "@":
        sa, sb = data.draw(matmul_shapes(), label="shapes")
    else:
        sa = data.draw(shapes(), label="left shape")
        sb = data.draw(broadcast_partner(sa), label="right shape")
    with world(data) as w:
        a = draw_operand(w, ka, sa, "left")
        b = draw_operand(w, kb, sb, "right")
        note("%r %s %r" % (a, op, b))
        if op == "/" and not b.ours and not nonzero(b):
            return   # 1/0 gives infinite coefficients, whose sums are NaN where NumPy's is infinite
        fn = operator.matmul if op == "@" else ELEMENTWISE[op]
        ta, tb = twin(w, a), twin(w, b)
        load = data.draw(st.integers(0, 3), label="load as constraint") == 0
        with gated(Case(op, [a, b])):
            got = expect(w, lambda: fn(a.obj, b.obj), lambda: fn(a.value, b.value), binary_class(op, a, b),
                         lambda: fn(ta, tb), [a, b])
            if load and isinstance(got, (MLinExpr, MQuadExpr)) and got.size <= 12:
                # (g) the result's rows, as the model loads them.
                check_rows(w, got, 0.0, QVR.LESS_EQUAL, ours(lambda: w.m.addConstr(got <= 0)))


@settings(PROFILE)
@given(data=st.data())
def unary_operators_powers_and_sums_match_numpy(data):
    kind = data.draw(st.sampled_from(EXPR_KINDS), label="kind")
    shape = data.draw(shapes(), label="shape")
    op = data.draw(st.sampled_from(["neg", "pos", "pow", "sum", "T"]), label="op")
    with world(data) as w:
        a = draw_operand(w, kind, shape, "operand")
        ta = twin(w, a)
        note("%s %r" % (op, a))
        with gated(Case(op, [a])):
            unary(w, data, op, a, ta)


def unary(w, data, op, a, ta):
    kind = a.kind
    if op == "neg":
        expect(w, lambda: -a.obj, lambda: -a.value, kind_of_degree(degree(kind)), lambda: -ta)
    elif op == "pos":
        if kind == "nl":
            return   # nonlinear expressions have unary minus only
        got = expect(w, lambda: +a.obj, lambda: +a.value, type(a.obj).__name__, lambda: +ta)
        assert kind != "mvar" or got is a.obj
    elif op == "pow":
        exponent = data.draw(st.sampled_from([2, 2.0, np.float64(2.0), np.array(2.0), np.array([2.0]),
                                              np.array([[2.0]])]), label="exponent")
        expect(w, lambda: a.obj ** exponent, lambda: a.value ** exponent, kind_of_degree(2 * degree(kind)),
               lambda: ta ** exponent)
    elif op == "sum":
        axis = data.draw(st.one_of(st.none(), st.integers(-4, 3),
                                   st.lists(st.integers(-3, 3), max_size=3).map(tuple)), label="axis")

        # The classes refuse an axis NumPy refuses with their own error (QuovraError
        # "Invalid axis specifications"). NumPy takes axis 0 and -1 of a 0-d array (a
        # legacy leniency); the classes refuse them as any other axis a 0-d array lacks.
        def numpy_sum():
            if a.shape == () and isinstance(axis, int):
                raise ValueError("axis %d of a 0-d array" % axis)
            return np.sum(a.value, axis=axis)

        expect(w, lambda: a.obj.sum(axis), numpy_sum, kind_of_degree(degree(kind)), lambda: ta.sum(axis))
    elif kind == "mvar":   # only matrix variables have a transpose
        expect(w, lambda: a.obj.T, lambda: a.value.T, "MVar")


# -------------------------------------------------------------- indexing

@st.composite
def indices(draw, shape, unique=False):
    """An index NumPy takes (mostly) for `shape`: basic (integers, slices, None, Ellipsis),
    advanced (an integer array on one axis) or a boolean mask. `unique`: no position twice
    (item assignment clears the selection and adds the value into it, so a position named
    twice receives the value twice, where NumPy's last write wins)."""
    style = draw(st.sampled_from(["basic", "advanced", "mask"]))
    if style == "mask":
        if not shape or draw(st.booleans()):
            return np.asarray(draw(st.lists(st.booleans(), min_size=int(np.prod(shape)),
                                            max_size=int(np.prod(shape))))).reshape(shape)
        return np.array(draw(st.lists(st.booleans(), min_size=shape[0], max_size=shape[0])), dtype=bool)
    entries = []
    for n in shape[:draw(st.integers(0, len(shape)))]:
        choice = draw(st.sampled_from(["int", "slice", "array"] if style == "advanced" else ["int", "slice"]))
        if choice == "int":
            entries.append(draw(st.integers(-n - 1, n)))          # one past either end: IndexError
        elif choice == "slice":
            entries.append(slice(draw(st.none() | st.integers(-4, 4)), draw(st.none() | st.integers(-4, 4)),
                                 draw(st.sampled_from([None, 1, 2, -1]))))
        else:
            picks = draw(st.lists(st.integers(-n, max(n - 1, 0)), max_size=3))
            if unique:
                picks = list({p % n: p for p in picks}.values()) if n else picks
            entries.append(np.array(picks, dtype=np.intp))
    if draw(st.integers(0, 4)) == 0:
        entries.insert(draw(st.integers(0, len(entries))), None)
    if draw(st.integers(0, 4)) == 0:
        entries.insert(draw(st.integers(0, len(entries))), Ellipsis)
    return tuple(entries)


INDEXED_KINDS = ("mvar", "lin_compact", "lin_full", "quad_compact", "quad_full", "nl")


@settings(PROFILE)
@given(data=st.data())
def indexing_matches_numpy(data):
    kind = data.draw(st.sampled_from(INDEXED_KINDS), label="kind")
    shape = data.draw(shapes(), label="shape")
    with world(data) as w:
        a = draw_operand(w, kind, shape, "operand")
        idx = data.draw(indices(a.shape), label="index")
        note("%r[%r]" % (a, idx))
        want_class = {"mvar": "MVar", "nl": "MNLExpr"}.get(kind, kind_of_degree(degree(kind)))
        ta = twin(w, a)
        with gated(Case("[]", [a])):
            expect(w, lambda: a.obj[idx], lambda: a.value[idx], want_class, lambda: ta[idx])


# -------------------------------------------------------------- in-place operators and item assignment

INPLACE = {"+=": operator.iadd, "-=": operator.isub, "*=": operator.imul, "/=": operator.itruediv}
TARGET_KINDS = ("lin_compact", "lin_full", "quad_compact", "quad_full", "nl")


def inplace_operand_kinds(op, target):
    """Operands an in-place operator takes without changing the target's class (a target
    never changes class: `+=` of a quadratic operand into a linear target gives a new object,
    as Python's fallback to `+` does). `*=` and `/=` take constants (an expression factor
    raises the degree) except into nonlinear targets."""
    if op in ("*=", "/=") and target != "nl":
        return ARRAY_KINDS + SCALAR_KINDS + ("csr_matrix",)
    if target == "nl":
        return EXPR_KINDS + ARRAY_KINDS + SCALAR_KINDS
    ok = LIN_KINDS + ARRAY_KINDS + SCALAR_KINDS + ("csr_matrix", "csr_array")
    return ok + QUAD_KINDS if target in QUAD_KINDS else ok


@settings(PROFILE)
@given(data=st.data())
def inplace_operators_match_numpy(data):
    op = data.draw(st.sampled_from(sorted(INPLACE)), label="op")
    tkind = data.draw(st.sampled_from(TARGET_KINDS), label="target kind")
    form = data.draw(st.sampled_from(["whole", "view", "overlap"]), label="form")
    if form == "overlap" and op in ("*=", "/=") and tkind != "nl":
        return   # a factor taken from the target itself is not a constant
    if form == "overlap":   # room for two selections that share elements at other positions
        shape = (data.draw(st.sampled_from([2, 3]), label="first length"),) + data.draw(shapes(2), label="rest")
    else:
        shape = data.draw(shapes(), label="target shape")
    with world(data) as w:
        t = draw_operand(w, tkind, shape, "target")
        if form == "overlap":
            # The operand is part of the target itself (shares its elements).
            idx, oidx = data.draw(overlapping(shape), label="target and operand indices")
            o = Operand(tkind, None, None, shape)
            note("%r[%r] %s target[%r]" % (t, idx, op, oidx))
            numpy_fn = lambda: apply_inplace(vt, idx, op, vt[oidx])
            ours_fn = lambda: apply_inplace(t.obj, idx, op, t.obj[oidx])
        else:
            idx = data.draw(indices(shape, unique=True), label="target index") if form == "view" else ()
            okind = data.draw(st.sampled_from(inplace_operand_kinds(op, tkind)), label="operand kind")
            view_shape = np.empty(shape)[idx].shape if _valid(shape, idx) else shape
            o = draw_operand(w, okind, data.draw(broadcast_partner(view_shape), label="operand shape"), "operand")
            if op == "/=" and not o.ours and not nonzero(o):
                return
            note("%r[%r] %s %r" % (t, idx, op, o))
            numpy_fn = lambda: apply_inplace(vt, idx, op, o.value)
            if whole(idx) and rebinds(op, t, o):   # the statement is then t op= o
                numpy_fn = lambda: INPLACE_TO_BINARY[op](vt, o.value)
            ours_fn = lambda: apply_inplace(t.obj, idx, op, o.obj)
        vt = np.array(t.value, dtype=float)
        with gated(Case(op, [t, o], form)):
            selection = np.empty(shape)[idx] if _valid(shape, idx) else None
            inplace_result(w, op, form, t, o, numpy_fn, ours_fn, selection)


def inplace_result(w, op, form, t, o, numpy_fn, ours_fn, selection):
    before = w.value(t.obj)
    want, refusal = numpy_result(numpy_fn)
    got, exc = run_ours(ours_fn)
    if refusal is not None:
        assert exc is not None, "NumPy refuses (%r); we gave %r" % (refusal, got)
        if form == "whole":   # a refused operator changes nothing
            np.testing.assert_allclose(w.value(t.obj), before, equal_nan=True, **TOL)
        return
    if exc is not None:
        if empty_refusal(exc, selection, t.kind == "nl", form != "whole"):
            return
        raise exc
    check_result(w, got, want, type(t.obj).__name__)
    if form == "whole":
        # (f): the object itself, equal to the out-of-place result on a fresh copy; the
        # operand keeps its value. A quadratic target declines a matrix variable for `+=`
        # (Python's fallback to `+` binds the name to a new object), as it is specified.
        assert got is t.obj or rebinds(op, t, o)
        fresh = w.build(o.kind, o.shape, o.seed)
        np.testing.assert_allclose(w.value(o.obj), w.value(fresh.obj), equal_nan=True, **TOL)
        fresh = w.build(t.kind, t.shape, t.seed)
        oop = ours(lambda: INPLACE_TO_BINARY[op](fresh.obj, o.obj))
        assert_values(w.value(oop), want)
        with full_form_only():
            tt, to = twin(w, t), twin(w, o)
            r, exc = run_ours(lambda: INPLACE[op](tt, to))
        if exc is not None:
            if empty_refusal(exc, selection, t.kind == "nl"):
                return
            raise exc
        assert r is tt or got is not t.obj
        same_result(w, got, r)


@st.composite
def overlapping(draw, shape):
    """A target selection and an operand selection of one array that share elements at
    other positions: t += t[j], t[a:a+k] += t[b:b+k], t += t[::-1], or two free indices."""
    n = shape[0]
    pattern = draw(st.sampled_from(["element", "shifted", "reversed", "free"]))
    if pattern == "element":
        return (), (draw(st.integers(-n, n - 1)),)
    if pattern == "shifted":
        k = draw(st.integers(1, n - 1))
        a, b = draw(st.integers(0, n - k)), draw(st.integers(0, n - k))
        return (slice(a, a + k),), (slice(b, b + k),)
    if pattern == "reversed":
        return (), (slice(None, None, -1),)
    return draw(indices(shape, unique=True)), draw(indices(shape))


def rebinds(op, t, o):
    """Whether the in-place operator declines the operand, so that Python's fallback to the
    plain operator binds the name to a new object (of the broadcast shape): a quadratic
    target declines a matrix variable for `+=`, as it is specified."""
    return t.kind in QUAD_KINDS and o.kind == "mvar" and op == "+="


INPLACE_TO_BINARY = {"+=": operator.add, "-=": operator.sub, "*=": operator.mul, "/=": operator.truediv}


def _valid(shape, idx):
    try:
        np.empty(shape)[idx]
        return True
    except Exception:
        return False


def whole(idx):
    return isinstance(idx, tuple) and idx == ()


def apply_inplace(target, idx, op, operand):
    """target[idx] op= operand as a statement (Python's get, in-place operator, set), or
    target op= operand for the empty index; returns the target. On a NumPy array the
    selection is taken as a view also where NumPy would give a scalar (every axis indexed
    by an integer), as the classes give a 0-d expression sharing the element: an operand
    that would widen it is then refused by both."""
    if whole(idx):
        return INPLACE[op](target, operand)
    get = idx if isinstance(idx, tuple) else (idx,)
    if isinstance(target, np.ndarray) and not any(i is Ellipsis for i in get):
        get = get + (Ellipsis,)
    target[idx] = INPLACE[op](target[get], operand)
    return target


def setitem_value_kinds(target):
    """What item assignment takes: a target keeps its class, so a linear target takes linear
    and constant values, a quadratic one quadratic values too; a nonlinear one anything."""
    base = ("mvar", "lin_compact", "lin_full") + ARRAY_KINDS + SCALAR_KINDS
    if target in QUAD_KINDS:
        return base + QUAD_KINDS
    if target == "nl":
        return base + QUAD_KINDS + ("nl",)
    return base


@settings(PROFILE)
@given(data=st.data())
def item_assignment_matches_numpy(data):
    tkind = data.draw(st.sampled_from(TARGET_KINDS), label="target kind")
    shape = data.draw(shapes(), label="target shape")
    with world(data) as w:
        t = draw_operand(w, tkind, shape, "target")
        idx = data.draw(indices(shape, unique=True), label="index")
        okind = data.draw(st.sampled_from(setitem_value_kinds(tkind)), label="value kind")
        view_shape = np.empty(shape)[idx].shape if _valid(shape, idx) else shape
        # The value broadcasts to the selection as NumPy's iterator broadcasts: NumPy's item
        # assignment also drops leading axes of length 1 of a value with more dimensions than
        # the selection, which the classes refuse; so the value has no more dimensions.
        vshape = data.draw(broadcast_partner(view_shape), label="value shape")
        o = draw_operand(w, okind, vshape[max(0, len(vshape) - len(view_shape)):], "value")
        note("%r[%r] = %r" % (t, idx, o))
        vt = np.array(t.value, dtype=float)

        def assign(target, value):
            target[idx] = value
            return target

        with gated(Case("[]=", [t, o])):
            want, refusal = numpy_result(lambda: assign(vt, o.value))
            got, exc = run_ours(lambda: assign(t.obj, o.obj))
            if refusal is not None:
                assert exc is not None, "NumPy refuses (%r); we gave %r" % (refusal, got)
                return
            if exc is not None:
                if empty_refusal(exc, np.empty(shape)[idx] if _valid(shape, idx) else None, assignment=True):
                    return
                raise exc
            check_result(w, got, want, type(t.obj).__name__)


# -------------------------------------------------------------- stacking

STACK_KINDS = EXPR_KINDS + ARRAY_KINDS


def stack_class(ops):
    """The first class of MVar (all matrix variables), MLinExpr, MQuadExpr, MNLExpr that
    holds every input."""
    if all(o.kind == "mvar" for o in ops):
        return "MVar"
    return kind_of_degree(max(degree(o.kind) for o in ops))


@settings(PROFILE)
@given(data=st.data())
def stacking_matches_numpy(data):
    routine = data.draw(st.sampled_from(["vstack", "hstack", "concatenate"]), label="routine")
    n = data.draw(st.integers(1, 3), label="count")
    # Stacking takes matrix objects and NumPy arrays; scalars and sparse matrices are refused
    # (any other input is refused), where NumPy would take a scalar as an array.
    ks = [data.draw(st.sampled_from(STACK_KINDS), label="kind %d" % i) for i in range(n)]
    first = data.draw(shapes(), label="shape")
    shapes_ = [first] + [data.draw(stack_partner(first, routine), label="shape %d" % i) for i in range(1, n)]
    axis = data.draw(st.integers(-3, 2), label="axis") if routine == "concatenate" else None
    with world(data) as w:
        ops = [draw_operand(w, k, s, "operand %d" % i) for i, (k, s) in enumerate(zip(ks, shapes_))]
        note("%s(%r, axis=%r)" % (routine, ops, axis))
        fn = {"vstack": (vstack, np.vstack), "hstack": (hstack, np.hstack),
              "concatenate": (lambda t: concatenate(t, axis), lambda t: np.concatenate(t, axis))}[routine]
        twins = [twin(w, o) for o in ops]
        values = [np.asarray(o.value, dtype=float) for o in ops]
        with gated(Case(routine, ops)):
            expect(w, lambda: fn[0](tuple(o.obj for o in ops)), lambda: fn[1](values),
                   stack_class(ops), lambda: fn[0](tuple(twins)), ops)


@st.composite
def stack_partner(draw, shape, routine):
    """The shape of another input: the first one with the stacking axis' length changed
    (mostly), or an unrelated one."""
    if draw(st.integers(0, 5)) == 0 or not shape:
        return draw(shapes())
    s = list(shape)
    ax = 0 if routine == "vstack" else (len(s) - 1 if len(s) == 1 else 1) if routine == "hstack" else \
        draw(st.integers(0, len(s) - 1))
    s[min(ax, len(s) - 1)] = draw(LENGTHS)
    return tuple(s)


# -------------------------------------------------------------- comparisons loaded as constraints

# The model takes numbers and arrays as constant sides (no sparse matrices).
CONSTRAINT_KINDS = ("mvar", "lin_compact", "lin_full", "quad_compact", "quad_full") + ARRAY_KINDS + SCALAR_KINDS


@settings(PROFILE)
@given(data=st.data())
def comparisons_load_the_rows_numpy_broadcasts(data):
    sense = data.draw(st.sampled_from(sorted(SENSES)), label="sense")
    ka = data.draw(st.sampled_from(CONSTRAINT_KINDS), label="left kind")
    kb = data.draw(st.sampled_from(CONSTRAINT_KINDS if ka in EXPR_KINDS else CONSTRAINT_KINDS[:5]),
                   label="right kind")
    sa = data.draw(shapes(2), label="left shape")
    sb = data.draw(broadcast_partner(sa), label="right shape")
    with world(data) as w:
        a = draw_operand(w, ka, sa, "left")
        b = draw_operand(w, kb, sb, "right")
        note("%r %s %r" % (a, sense, b))
        with gated(Case(sense, [a, b])):
            loaded_constraint(w, sense, a, b)


@settings(PROFILE)
@given(data=st.data())
def nonlinear_equality_defines_constraints(data):
    # y == f(x) for a matrix variable y of the expression's shape (either side first) adds
    # one general constraint per element; the other comparisons are refused.
    shape = data.draw(shapes(2), label="shape")
    with world(data) as w:
        f = draw_operand(w, "nl", shape, "expression")
        y = draw_operand(w, "mvar", shape, "variables")
        note("%r == %r" % (f, y))
        with gated(Case("==", [f, y])):
            handles = ours(lambda: w.m.addConstr(f.obj == y.obj if data.draw(st.booleans()) else y.obj == f.obj))
            assert type(handles).__name__ == "MGenConstr" and tuple(handles.shape) == shape
            assert w.m._nlconstrs[-1][0] is y.obj and w.m._nlconstrs[-1][1] is f.obj
            for compare in (operator.le, operator.ge):
                with pytest.raises(QuovraError):
                    compare(f.obj, y.obj)


def loaded_constraint(w, sense, a, b):
    compare, same, mirrored = SENSES[sense]
    tc = ours(lambda: compare(a.obj, b.obj))
    assert isinstance(tc, TempConstr)
    if tc._lhs is a.obj:
        lhs, rhs, want_sense = a.obj, b.obj, same
    else:
        assert tc._lhs is b.obj
        lhs, rhs, want_sense = b.obj, a.obj, mirrored
    assert tc._sense == want_sense
    count = len(w.m.getConstrs()) + len(w.m.getQConstrs())
    try:
        np.broadcast_shapes(np.shape(a.value), np.shape(b.value))
    except ValueError:
        # NumPy refuses: so does the model, and it keeps no constraint.
        with pytest.raises(REFUSALS):
            ours(lambda: w.m.addConstr(tc))
        w.m.update()
        assert len(w.m.getConstrs()) + len(w.m.getQConstrs()) == count
        return
    handles = ours(lambda: w.m.addConstr(tc))
    check_rows(w, lhs, rhs, want_sense, handles)


def test_binary_operators_match_numpy():
    run_property(binary_operators_match_numpy)


def test_unary_operators_powers_and_sums_match_numpy():
    run_property(unary_operators_powers_and_sums_match_numpy)


def test_indexing_matches_numpy():
    run_property(indexing_matches_numpy)


def test_inplace_operators_match_numpy():
    run_property(inplace_operators_match_numpy)


def test_item_assignment_matches_numpy():
    run_property(item_assignment_matches_numpy)


def test_stacking_matches_numpy():
    run_property(stacking_matches_numpy)


def test_comparisons_load_the_rows_numpy_broadcasts():
    run_property(comparisons_load_the_rows_numpy_broadcasts)


def test_nonlinear_equality_defines_constraints():
    run_property(nonlinear_equality_defines_constraints)
