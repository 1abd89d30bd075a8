"""quovrapy._rows - the sides of constraints and objectives as rows of terms (platform stand-in).

Owns: reading what Model.addConstr and Model.setObjective are given into rows, one per
element in row-major order, each a constant, linear terms and quadratic terms over library
variable ids; the broadcasting of two sides to one shape; the arrays the library's row and
objective loaders take. Numbers and numeric NumPy arrays give constants; Var, LinExpr and
QuadExpr (alone or in object arrays) are read from their stored fields natively; an MVar
gives one term per element; a compact MLinExpr's parts (`_matmulparts`, `_const`) and a
compact MQuadExpr's parts (`_quadparts`) are read as CSR/COO data, with no object per
element (a part of SciPy's CSR, CSC, BSR or COO classes judged before anything reads it,
its kind told by its class); a full one's `_learr`/`_qearr` cells natively.
Does not own: the elements and the library calls (quovrapy._problem), the native readers
and the merge of term blocks (quovrapy._standin_native: expr_terms, var_ids, stack_terms).
NumPy (and SciPy, to convert a part of another kind) are imported when a function runs,
never at load.
"""
import numbers
import sys

from quovrapy import _standin_native as _native
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import LinExpr, QuadExpr, Var
from quovrapy._qvr import QVR

_INT32_MAX = 2 ** 31 - 1


def matrix_class(name):
    """A class of the matrix module, or None while that module is not loaded (then no
    object of it can exist either)."""
    mod = sys.modules.get("quovrapy._tensorkit")
    return getattr(mod, name, None) if mod is not None else None


def isinstance_of(obj, name):
    cls = matrix_class(name)
    return cls is not None and isinstance(obj, cls)


class Terms:
    """Terms of n rows in CSR layout over id tables: row r's terms are the positions
    beg[r] .. beg[r+1]-1 of `val` and of each index array in `inds`; term p is
    factor * val[p] times the variables with ids tables[k][inds[k][p]], one per table (one
    table: linear terms; two: quadratic). An index array None stands for p itself (a table
    with one entry per term). `part`: the stored part the terms were read from, whose index
    arrays stack_terms judges (None: terms made here)."""

    __slots__ = ("beg", "inds", "val", "tables", "factor", "part")

    def __init__(self, beg, inds, val, tables, factor=1.0, part=None):
        self.beg, self.inds, self.val, self.tables, self.factor = beg, inds, val, tables, factor
        self.part = part

    @property
    def rows(self):
        return len(self.beg) - 1

    def select(self, sel):
        """The rows sel[0], sel[1], ... (repeats allowed)."""
        import numpy as np
        beg = np.asarray(self.beg, dtype=np.int64)
        counts = (beg[1:] - beg[:-1])[sel]
        new_beg = np.zeros(len(sel) + 1, dtype=np.int64)
        np.cumsum(counts, out=new_beg[1:])
        pos = np.repeat(beg[:-1][sel] - new_beg[:-1], counts) + np.arange(new_beg[-1])
        inds = tuple(pos if ind is None else np.asarray(ind)[pos] for ind in self.inds)
        return Terms(new_beg, inds, np.asarray(self.val)[pos], self.tables, self.factor, self.part)

    def scaled(self, factor):
        return Terms(self.beg, self.inds, self.val, self.tables, self.factor * factor, self.part)


def _loadable_as_is(b):
    import numpy as np
    arrays = [b.beg, b.val] + list(b.inds)
    return (b.factor == 1.0 and all(isinstance(a, np.ndarray) and a.flags.c_contiguous for a in arrays)
            and all(i.dtype == np.int32 for i in b.inds) and b.val.dtype == np.float64 and b.beg[0] == 0)


def stack(blocks, rows, bases):
    """(beg, inds, val) of every block's terms, row by row, blocks in order; tables k of the
    blocks follow each other from bases[k] on in one column table."""
    import numpy as np
    if len(blocks) == 1 and not any(bases) and _loadable_as_is(blocks[0]):
        b = blocks[0]   # a single CSR part, as the library takes it: nothing to copy
        return np.asarray(b.beg, dtype=np.int64), b.inds, b.val
    spec = [(b.beg, b.inds, np.ascontiguousarray(b.val, dtype=np.float64), tuple(len(t) for t in b.tables),
             float(b.factor)) for b in blocks]
    try:
        beg, inds, val = _native.stack_terms(rows, spec, tuple(bases))
    except ValueError:
        _judge_parts(blocks)   # a stored part's index outside its table: that part's error
        raise
    return (np.frombuffer(beg, dtype=np.int64), tuple(np.frombuffer(i, dtype=np.int32) for i in inds),
            np.frombuffer(val, dtype=np.float64))


def _judge_parts(blocks):
    """Raises the QuovraError of the first stored part among the blocks with an index
    outside its table (in its rows' entries); nothing when none has one."""
    for b in blocks:
        if b.part is not None:
            for ind, table in zip(b.inds, b.tables):
                if ind is not None:
                    _judged(b.part, b.beg, ind, len(ind), len(b.beg) - 1, len(table), True)


class Rows:
    """The rows of one side: `shape`, a float64 constant per element (row-major), and lists
    of linear and quadratic Terms blocks whose values add up."""

    __slots__ = ("shape", "const", "lin", "quad")

    def __init__(self, shape, const, lin=(), quad=()):
        self.shape, self.const, self.lin, self.quad = tuple(shape), const, list(lin), list(quad)
        for block in self.lin + self.quad:
            if block.rows != len(const):
                raise ValueError("an expression part has %d rows for %d elements" % (block.rows, len(const)))

    def plus(self, other):
        return Rows(self.shape, self.const + other.const, self.lin + other.lin, self.quad + other.quad)

    def broadcast_to(self, shape):
        import numpy as np
        shape = tuple(shape)
        if shape == self.shape:
            return self
        sel = np.broadcast_to(np.arange(len(self.const)).reshape(self.shape), shape).ravel()
        return Rows(shape, self.const[sel], [b.select(sel) for b in self.lin], [b.select(sel) for b in self.quad])


# ---------------------------------------------------------------- a stored part's arrays

def _part_kind(A):
    """'csr', 'csc', 'bsr' or 'coo' for a part of SciPy's classes of that format (matrix or
    array, subclasses too), None for anything else: the class decides, never the `format`
    text, which a subclass or an instance can change. While SciPy is not loaded no such
    part exists."""
    sp = sys.modules.get("scipy.sparse")
    for kind in ("csr", "csc", "bsr", "coo") if sp is not None else ():
        if isinstance(A, (getattr(sp, kind + "_matrix"), getattr(sp, kind + "_array"))):
            return kind
    return None


def _broken(A, text, errno=QVR.ERROR_INVALID_ARGUMENT):
    return QuovraError(errno, "Stored part %s: %s" % (type(A).__name__, text))


def _judged(A, indptr, indices, stored, lines, bound, read_indices):
    """The entries a part's index arrays name, judged natively (judge_part)."""
    try:
        return _native.judge_part(indptr, indices, stored, lines, bound, read_indices)
    except IndexError as e:
        raise _broken(A, str(e), QVR.ERROR_INDEX_OUT_OF_RANGE) from None
    except (TypeError, ValueError) as e:
        raise _broken(A, str(e)) from None


def _checked_arrays(A, kind, read_indices):
    """(shape, arrays) of a part of `kind`, each array read once and judged as SciPy's
    compiled conversions trust it: for CSR, CSC and BSR (data, indices, indptr), the
    pointers from 0, never decreasing, within the stored entries (those past the last
    pointer are dropped), every index within the shape (BSR: blocks of values that tile
    it); for COO (data, row, col), of one length, every coordinate within the shape. The
    indices of a part handed on as it is (not `read_indices`) are left to the library and
    to stack_terms, which judge every index they are given (`stack`: as the part's error)."""
    import numpy as np
    shape = tuple(A.shape)
    if len(shape) != 2 or min(shape) < 0:   # integers: judge_part takes no other
        raise _broken(A, "shape %r is not a matrix's" % (shape,))
    data = np.asarray(A.data)
    if kind == "coo":
        row, col = A.row, A.col
        if data.ndim != 1:
            raise _broken(A, "values are not a one-dimensional array")
        _judged(A, None, row, len(data), 0, shape[0], read_indices)
        _judged(A, None, col, len(data), 0, shape[1], read_indices)
        return shape, (data, row, col)
    indices, indptr = A.indices, A.indptr
    if kind == "bsr":
        if data.ndim != 3 or 0 in data.shape[1:] or shape[0] % data.shape[1] or shape[1] % data.shape[2]:
            raise _broken(A, "values are not blocks that tile its shape")
        lines, bound = shape[0] // data.shape[1], shape[1] // data.shape[2]
    elif data.ndim != 1:
        raise _broken(A, "values are not a one-dimensional array")
    else:
        lines, bound = shape if kind == "csr" else shape[::-1]
    end = _judged(A, indptr, indices, len(data), lines, bound, read_indices)
    if end < len(data):
        data, indices = data[:end], indices[:end]
    return shape, (data, indices, indptr)


def _part_arrays(A, form):
    """(shape, arrays) of a stored part in `form`: "csr" (data, indices, indptr) or "coo"
    (data, row, col). A part of SciPy's CSR, CSC, BSR or COO classes is judged before
    anything reads it, and one of another kind converted by SciPy from the judged arrays
    alone (its compiled conversions trust them); SciPy converts the other kinds (DIA,
    LIL, DOK, dense) with Python and NumPy, and the result is judged."""
    kind = _part_kind(A)
    if kind is None:
        import scipy.sparse as sp
        A, kind = (sp.csr_matrix if form == "csr" else sp.coo_matrix)(A), form
    shape, arrays = _checked_arrays(A, kind, kind != form)
    if kind == form:
        return shape, arrays
    import scipy.sparse as sp
    data, a, b = arrays
    plain = sp.coo_matrix((data, (a, b)), shape=shape) if kind == "coo" else \
        getattr(sp, kind + "_matrix")((data, a, b), shape=shape)
    if form == "csr":
        plain = plain.tocsr()
        return shape, (plain.data, plain.indices, plain.indptr)
    plain = plain.tocoo()
    return shape, (plain.data, plain.row, plain.col)


# ---------------------------------------------------------------- reading one side

def _unsupported(x):
    return QuovraError(QVR.ERROR_INVALID_ARGUMENT, "Unsupported operand in a constraint or objective: %s"
                       % type(x).__name__)


def _ids(vararr):
    import numpy as np
    return np.frombuffer(_native.var_ids(np.ravel(vararr)), dtype=np.int64)


def _identity(ids):
    """One term 1.0 * variable per row."""
    import numpy as np
    n = len(ids)
    return Terms(np.arange(n + 1, dtype=np.int64), (None,), np.ones(n), (ids,))


def _cells(arr, shape):
    """Rows of an object array of Var, LinExpr, QuadExpr or numbers, read natively."""
    import numpy as np
    parts = [np.frombuffer(b, dtype=np.float64 if k in (0, 3, 7) else np.int64)
             for k, b in enumerate(_native.expr_terms(np.ravel(arr)))]
    const, lin_beg, lin_ids, lin_val, quad_beg, quad_ids1, quad_ids2, quad_val = parts
    lin = Terms(lin_beg, (None,), lin_val, (lin_ids,))
    quad = Terms(quad_beg, (None, None), quad_val, (quad_ids1, quad_ids2))
    return Rows(shape, const, [lin] if len(lin_ids) else [], [quad] if len(quad_ids1) else [])


def _one_cell(x):
    import numpy as np
    arr = np.empty(1, dtype=object)
    arr[0] = x
    return _cells(arr, ())


def _csr_terms(A, x, rows):
    """The terms of the part A @ x in an expression of `rows` elements; None when A stores
    no entry (x's ids are not read)."""
    shape, (data, indices, indptr) = _part_arrays(A, "csr")
    if not len(data):
        return None
    ids = _ids(x._vararr)
    if shape != (rows, len(ids)):
        raise _broken(A, "shape %r over %d variables in %d elements" % (shape, len(ids), rows))
    return Terms(indptr, (indices,), data, (ids,), part=A)


def _mlinexpr_rows(e):
    import numpy as np
    if e._matmulparts is None:
        return _cells(e._learr, e._learr.shape)
    const = np.asarray(e._const, dtype=np.float64)
    terms = [_csr_terms(A, x, const.size) for A, x in e._matmulparts]
    return Rows(const.shape, const.ravel(), [t for t in terms if t is not None])


def _same_elements(a, b):
    """Whether two arrays are views of the same elements in the same layout."""
    return a is b or (a.shape == b.shape and a.strides == b.strides
                      and a.__array_interface__["data"][0] == b.__array_interface__["data"][0])


def _quadparts_terms(parts, size):
    """The bilinear parts (x, Q, y) of a compact quadratic expression: every stored entry
    (r, c, v) of Q is the term v * x[r] * y[c] of its single element."""
    import numpy as np
    blocks = []
    for x, Q, y in parts:
        if size != 1:
            raise ValueError("quadratic parts in an expression of %d elements" % size)
        shape, (data, row, col) = _part_arrays(Q, "coo")
        left = _ids(x._vararr)
        right = left if _same_elements(x._vararr, y._vararr) else _ids(y._vararr)   # x @ Q @ x: one table
        if shape != (len(left), len(right)):
            raise _broken(Q, "shape %r over %d and %d variables" % (shape, len(left), len(right)))
        blocks.append(Terms(np.array([0, len(data)], dtype=np.int64), (row, col), data, (left, right), part=Q))
    return blocks


def rows_of(x):
    """The Rows of one side of a constraint, or of an objective."""
    import numpy as np
    if isinstance(x, numbers.Real):
        return Rows((), np.array([float(x)]))
    if isinstance(x, np.ndarray):
        if x.dtype.kind in "biuf":
            return Rows(x.shape, np.array(x, dtype=np.float64).ravel())
        if x.dtype.kind == "O":
            return _cells(x, x.shape)
        raise _unsupported(x)
    if isinstance(x, (Var, LinExpr, QuadExpr)):
        return _one_cell(x)
    if isinstance_of(x, "MVar"):
        vararr = x._vararr
        return Rows(vararr.shape, np.zeros(vararr.size), [_identity(_ids(vararr))])
    if isinstance_of(x, "MLinExpr"):
        return _mlinexpr_rows(x)
    if isinstance_of(x, "MQuadExpr"):
        rows = _mlinexpr_rows(x._ndle)
        if x._quadparts is not None:
            return Rows(rows.shape, rows.const, rows.lin, _quadparts_terms(x._quadparts, len(rows.const)))
        return rows.plus(_cells(x._qearr, rows.shape))
    raise _unsupported(x)


# ---------------------------------------------------------------- what the library loads

def _columns(rows, lin, quad):
    """(colids, beg, ind, val, qbeg, qind1, qind2, qval) over one column table: the linear
    terms' tables, then the quadratic terms' first tables, then their second tables (when
    the second tables are the first ones, as in x @ Q @ x, they are not repeated)."""
    import numpy as np
    nlin = sum(len(b.tables[0]) for b in lin)
    nfirst = sum(len(b.tables[0]) for b in quad)
    shared = bool(quad) and all(b.tables[1] is b.tables[0] for b in quad)
    tables = [b.tables[0] for b in lin] + [b.tables[0] for b in quad]
    if not shared:
        tables += [b.tables[1] for b in quad]
    colids = np.concatenate(tables).astype(np.int64, copy=False) if tables else np.zeros(0, dtype=np.int64)
    if len(colids) > _INT32_MAX:
        raise QuovraError(QVR.ERROR_INVALID_ARGUMENT, "Too many terms in one call: %d" % len(colids))
    beg, (ind,), val = stack(lin, rows, (0,))
    qbeg, (qind1, qind2), qval = stack(quad, rows, (nlin, nlin if shared else nlin + nfirst))
    return colids, beg, ind, val, qbeg, qind1, qind2, qval


def constraint_rows(lhs, rhs):
    """(shape, quadratic, arrays) of `lhs sense rhs` as rows `lhs - rhs sense 0`, the
    constants moved to the right-hand side (clamped to the library's infinity); arrays are
    load_rows's arguments from rhs on: rhs, colids, beg, ind, val, (qbeg, qind1, qind2, qval)."""
    import numpy as np
    left, right = rows_of(lhs), rows_of(rhs)
    shape = tuple(np.broadcast_shapes(left.shape, right.shape))
    left, right = left.broadcast_to(shape), right.broadcast_to(shape)
    values = np.clip(right.const - left.const, -QVR.INFINITY, QVR.INFINITY)
    lin = left.lin + [b.scaled(-1.0) for b in right.lin]
    quad = left.quad + [b.scaled(-1.0) for b in right.quad]
    colids, beg, ind, val, qbeg, qind1, qind2, qval = _columns(len(values), lin, quad)
    return shape, bool(quad), (values, colids, beg, ind, val, (qbeg, qind1, qind2, qval))


def objective_terms(expr):
    """(constant, colids, ind, val, qind1, qind2, qval) of a single expression."""
    rows = rows_of(expr)
    if len(rows.const) != 1:
        raise QuovraError(QVR.ERROR_INVALID_ARGUMENT, "The objective must be a single expression, not %d"
                          % len(rows.const))
    colids, _, ind, val, _, qind1, qind2, qval = _columns(1, rows.lin, rows.quad)
    return float(rows.const[0]), colids, ind, val, qind1, qind2, qval
