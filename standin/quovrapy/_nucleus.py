"""quovrapy._nucleus - the package's core objects (platform stand-in).

Owns: LinExpr and QuadExpr (general rules here; stored fields, the merge of pending
additions and the arithmetic with numbers, Var, LinExpr and QuadExpr in the native layout
bases), the general rules of Var's operators (the element handles Var/Constr/QConstr/
GenConstr/SOS are native types of quovrapy._standin_native, offered here), GenExpr, NLExpr
and its expression trees (_ExprTree; nodes, builders and constructors in the native bases
of quovrapy._standin_trees), TempConstr, Env, tupledict and the package object quovra. The
Python rules are complete: the native paths take the common operands and call them for all
others, and the tests hold the native paths against them.
Does not own: the model (quovrapy._problem), QuovraError (quovrapy._errkit) and
_isscalar (quovrapy._auxfns), which are re-exported here as the same objects.

Pending additions: `add()` of a whole expression does not merge at once. It chains
(previous chain, multiplier, flat snapshot) into the LinExpr's fourth field (the
QuadExpr's fifth for quadratic operands). The chain is never mutated, so an expression
that shares it keeps its own value. Every method that reads the value flattens first;
code that reads the stored fields directly must call `_flatten()` when the field is not None.
The merge is native; `_flatten_general` is its Python reference.

No class here defines a sequence or array protocol, so NumPy keeps each object as one cell.
"""
import numbers

from quovrapy import _standin_native as _native
from quovrapy import _standin_trees as _trees
from quovrapy._auxfns import _isscalar
from quovrapy._errkit import QuovraError
from quovrapy._qvr import QVR

_Real = numbers.Real
_INF = QVR.INFINITY

Var = _native.Var
Constr = _native.Constr
QConstr = _native.QConstr
GenConstr = _native.GenConstr
SOS = _native.SOS


def _isnum(x):
    # Fast paths first: the system calls the arithmetic per array element.
    t = type(x)
    return t is float or t is int or isinstance(x, _Real)


def _termname(v):
    name = getattr(v, "_name", None)
    return name if name else "C%d" % getattr(v, "_colno", -1)


def _var_value(v):
    cm = v._cmodel
    if cm is None or v._colno < 0:
        raise QuovraError(QVR.ERROR_NOT_IN_MODEL, "Variable not in model")
    status, value = _native.getdblattrelement(cm, "X", v._colno)
    if status:
        # A disposed model is gone from the library, which keeps no message for it.
        if _native.model_valid(cm):
            message = _native.model_errormsg(cm)
        else:
            message = "The model of this variable was disposed"
        raise QuovraError(status, message)
    return value


class TempConstr:
    """A comparison awaiting Model.addConstr: (lhs, sense, rhs), kept as given."""

    __slots__ = ("_lhs", "_sense", "_rhs")

    def __init__(self, lhs, sense, rhs):
        self._lhs = lhs
        self._sense = sense
        self._rhs = rhs

    def __repr__(self):
        return "<TempConstr: %r %s %r>" % (self._lhs, self._sense, self._rhs)


class GenExpr:
    """Base class of general (nonlinear) expressions."""

    __slots__ = ()  # NLExpr objects carry no __dict__ (subclasses without __slots__ do)


def _is_core(x):
    return isinstance(x, (Var, LinExpr, QuadExpr, NLExpr))


# ---------------------------------------------------------------------------------- LinExpr

def _new_linexpr(const, coeffs, vars_):
    le = _le_new(LinExpr)
    le._const = const
    le._coeffs = coeffs
    le._vars = vars_
    return le


def _linprod(ac, acoef, avars, bc, bcoef, bvars):
    """(ac + acoef.avars) * (bc + bcoef.bvars); a LinExpr when one factor has no terms."""
    if not acoef:
        return _new_linexpr(ac * bc, [c * ac for c in bcoef], list(bvars))
    if not bcoef:
        return _new_linexpr(ac * bc, [c * bc for c in acoef], list(avars))
    q = QuadExpr()
    qc, q1, q2 = q._qcoeffs, q._qvars1, q._qvars2
    for ca, va in zip(acoef, avars):
        for cb, vb in zip(bcoef, bvars):
            qc.append(ca * cb)
            q1.append(va)
            q2.append(vb)
    lin = q._lin
    lin._const = ac * bc
    if bc != 0.0:
        lin._coeffs.extend([c * bc for c in acoef])
        lin._vars.extend(avars)
    if ac != 0.0:
        lin._coeffs.extend([c * ac for c in bcoef])
        lin._vars.extend(bvars)
    return q


def _lin_parts(le):
    """Flat (const, coeffs, vars) of a Var or LinExpr; the lists must not be mutated."""
    if isinstance(le, Var):
        return 0.0, [1.0], [le]
    le._flatten()
    return le._const, le._coeffs, le._vars


class LinExpr(_native.LinExprBase):
    """A linear expression: constant + sum of coefficient * variable."""

    __slots__ = ()

    # Construction, add(), copy(), _mul(), _flatten() and the operators with Python floats
    # and ints, Var, LinExpr and QuadExpr run in the native base (per-element speed); the
    # methods below hold the general rules it falls back to for every other operand.
    def _init_general(self, arg1=None, arg2=None):
        if arg1 is None and arg2 is None:
            return
        if arg2 is None:
            if isinstance(arg1, Var):
                self._coeffs.append(1.0)
                self._vars.append(arg1)
            elif isinstance(arg1, LinExpr):
                arg1._flatten()
                self._const = arg1._const
                self._coeffs = list(arg1._coeffs)
                self._vars = list(arg1._vars)
            elif _isnum(arg1):
                self._const = float(arg1)
            else:
                raise TypeError("cannot build a LinExpr from %s" % type(arg1).__name__)
            return
        if isinstance(arg2, Var):
            self._coeffs.append(float(arg1))
            self._vars.append(arg2)
            return
        coeffs = arg1.tolist() if hasattr(arg1, "tolist") else arg1
        coeffs = [float(c) for c in coeffs]
        vars_ = list(arg2)
        if len(coeffs) != len(vars_):
            raise ValueError("LinExpr: %d coefficients for %d variables" % (len(coeffs), len(vars_)))
        for v in vars_:
            if not isinstance(v, Var):
                raise TypeError("LinExpr: expected Var terms, got %s" % type(v).__name__)
        self._coeffs = coeffs
        self._vars = vars_

    # -- pending additions
    def _snapshot(self):
        self._flatten()
        return _new_linexpr(self._const, list(self._coeffs), list(self._vars))

    def _flatten_general(self):
        """Python reference of the native _flatten()."""
        chain = self._fourth
        if chain is None:
            return
        items = []
        while chain is not None:
            chain, mult, snap = chain
            items.append((mult, snap))
        const = self._const
        coeffs = list(self._coeffs)
        vars_ = list(self._vars)
        for mult, snap in reversed(items):
            const += mult * snap._const
            coeffs.extend(snap._coeffs if mult == 1.0 else [c * mult for c in snap._coeffs])
            vars_.extend(snap._vars)
        self._const = const
        self._coeffs = coeffs
        self._vars = vars_
        self._fourth = None

    def _add_general(self, expr, mult=1.0):
        if _isnum(expr):
            self._const += float(mult) * expr
        elif isinstance(expr, Var):
            self._coeffs.append(float(mult))
            self._vars.append(expr)
        elif isinstance(expr, LinExpr):
            self._fourth = (self._fourth, float(mult), expr._snapshot())
        else:
            raise TypeError("cannot add %s to a LinExpr" % type(expr).__name__)

    def addTerms(self, coeffs, vars):
        if isinstance(vars, Var):
            coeffs, vars = [coeffs], [vars]
        self._coeffs.extend([float(c) for c in coeffs])
        self._vars.extend(vars)

    def addConstant(self, c):
        self._const += float(c)

    def _normalize(self):
        self._flatten()
        pos = {}
        coeffs = []
        vars_ = []
        for c, v in zip(self._coeffs, self._vars):
            k = id(v)
            j = pos.get(k)
            if j is None:
                pos[k] = len(coeffs)
                coeffs.append(c)
                vars_.append(v)
            else:
                coeffs[j] += c
        keep = [i for i, c in enumerate(coeffs) if c != 0.0]
        self._coeffs = [coeffs[i] for i in keep]
        self._vars = [vars_[i] for i in keep]

    def clear(self):
        self._const = 0.0
        self._coeffs = []
        self._vars = []
        self._fourth = None

    def getConstant(self):
        self._flatten()
        return self._const

    def size(self):
        self._flatten()
        return len(self._coeffs)

    def getCoeff(self, i):
        self._flatten()
        return self._coeffs[i]

    def getVar(self, i):
        self._flatten()
        return self._vars[i]

    def getValue(self):
        self._flatten()
        total = self._const
        for c, v in zip(self._coeffs, self._vars):
            total += c * _var_value(v)
        return total

    def _parts_text(self):
        self._flatten()
        return ["%r %s" % (c, _termname(v)) for c, v in zip(self._coeffs, self._vars)]

    def __str__(self):
        parts = self._parts_text()
        if self._const != 0.0 or not parts:
            parts.append(repr(self._const))
        return " + ".join(parts)

    def __repr__(self):
        return "<LinExpr: %s>" % self

    # -- arithmetic; anything that is not a number or a scalar core object is declined
    def _add(self, other):
        if _isnum(other):
            if self._fourth is not None:
                self._flatten()
            return _new_linexpr(self._const + other, self._coeffs[:], self._vars[:])
        if isinstance(other, (Var, LinExpr)):
            oc, ocoef, ovars = _lin_parts(other)
            r = self.copy()
            r._const += oc
            r._coeffs.extend(ocoef)
            r._vars.extend(ovars)
            return r
        if isinstance(other, QuadExpr):
            return other.__add__(self)
        return NotImplemented

    _radd = _add

    def _sub(self, other):
        if _isnum(other):
            r = self.copy()
            r._const -= other
            return r
        if isinstance(other, (Var, LinExpr)):
            oc, ocoef, ovars = _lin_parts(other)
            r = self.copy()
            r._const -= oc
            r._coeffs.extend([-c for c in ocoef])
            r._vars.extend(ovars)
            return r
        if isinstance(other, QuadExpr):
            return (-other).__add__(self)
        return NotImplemented

    def _rsub(self, other):
        if _isnum(other):
            r = -self
            r._const += other
            return r
        return NotImplemented

    def __pos__(self):
        return self.copy()

    def _mulop(self, other):
        if _isnum(other):
            if self._fourth is not None:
                self._flatten()
            c = float(other)
            return _new_linexpr(self._const * c, [x * c for x in self._coeffs], self._vars[:])
        if isinstance(other, (Var, LinExpr)):
            ac, acoef, avars = _lin_parts(self)
            bc, bcoef, bvars = _lin_parts(other)
            return _linprod(ac, acoef, avars, bc, bcoef, bvars)
        if isinstance(other, QuadExpr) and self.size() == 0:
            return other * self._const
        return NotImplemented

    _rmulop = _mulop

    def _truediv(self, other):
        if _isnum(other):
            return self * (1.0 / other)
        return _nl_binary(_ExprTree._from_divide, self, other)

    def _rtruediv(self, other):
        return _nl_binary(_ExprTree._from_divide, other, self)

    def __pow__(self, other):
        if _isnum(other) and other == 2:
            return self * self
        return _nl_binary(_ExprTree._from_pow, self, other)

    def __rpow__(self, other):
        return _nl_binary(_ExprTree._from_pow, other, self)

    def __eq__(self, other):
        return _compare(self, QVR.EQUAL, other)

    def __le__(self, other):
        return _compare(self, QVR.LESS_EQUAL, other)

    def __ge__(self, other):
        return _compare(self, QVR.GREATER_EQUAL, other)

    def __ne__(self, other):
        return NotImplemented

    __hash__ = object.__hash__


_le_new = LinExpr.__new__


def _compare(lhs, sense, rhs):
    if _isnum(rhs) or _is_core(rhs):
        return TempConstr(lhs, sense, rhs)
    return NotImplemented


# --------------------------------------------------------------------------------- QuadExpr

class QuadExpr(_native.QuadExprBase):
    """A quadratic expression: a linear part + sum of coefficient * var1 * var2."""

    __slots__ = ()

    # Construction without arguments or from a QuadExpr, copy(), _mul(), add(), _flatten()
    # and the operators with Python floats and ints, Var, LinExpr and QuadExpr run in the
    # native base; the methods below hold the general rules.
    def _init_general(self, expr=None):
        if expr is None:
            return
        if isinstance(expr, QuadExpr):
            expr._flatten()
            self._lin = expr._lin.copy()
            self._qcoeffs = list(expr._qcoeffs)
            self._qvars1 = list(expr._qvars1)
            self._qvars2 = list(expr._qvars2)
        elif isinstance(expr, (Var, LinExpr)) or _isnum(expr):
            self._lin = LinExpr(expr)
        else:
            raise TypeError("cannot build a QuadExpr from %s" % type(expr).__name__)

    # -- pending additions
    def _snapshot(self):
        return self.copy()

    def _flatten_general(self):
        """Python reference of the native _flatten()."""
        self._lin._flatten_general()
        chain = self._fifth
        if chain is None:
            return
        items = []
        while chain is not None:
            chain, mult, snap = chain
            items.append((mult, snap))
        lin = self._lin
        qc = list(self._qcoeffs)
        q1 = list(self._qvars1)
        q2 = list(self._qvars2)
        lc = lin._const
        lcoef = list(lin._coeffs)
        lvars = list(lin._vars)
        for mult, snap in reversed(items):
            qc.extend(snap._qcoeffs if mult == 1.0 else [c * mult for c in snap._qcoeffs])
            q1.extend(snap._qvars1)
            q2.extend(snap._qvars2)
            sl = snap._lin
            lc += mult * sl._const
            lcoef.extend(sl._coeffs if mult == 1.0 else [c * mult for c in sl._coeffs])
            lvars.extend(sl._vars)
        lin._const = lc
        lin._coeffs = lcoef
        lin._vars = lvars
        self._qcoeffs = qc
        self._qvars1 = q1
        self._qvars2 = q2
        self._fifth = None

    def _add_general(self, expr, mult=1.0):
        if isinstance(expr, QuadExpr):
            self._fifth = (self._fifth, float(mult), expr._snapshot())
        elif _isnum(expr) or isinstance(expr, (Var, LinExpr)):
            self._lin.add(expr, mult)
        else:
            raise TypeError("cannot add %s to a QuadExpr" % type(expr).__name__)

    def _normalize(self):
        self._flatten()
        self._lin._normalize()
        pos = {}
        qc, q1, q2 = [], [], []
        for c, a, b in zip(self._qcoeffs, self._qvars1, self._qvars2):
            ia, ib = id(a), id(b)
            k = (ia, ib) if ia <= ib else (ib, ia)
            j = pos.get(k)
            if j is None:
                pos[k] = len(qc)
                qc.append(c)
                q1.append(a)
                q2.append(b)
            else:
                qc[j] += c
        keep = [i for i, c in enumerate(qc) if c != 0.0]
        self._qcoeffs = [qc[i] for i in keep]
        self._qvars1 = [q1[i] for i in keep]
        self._qvars2 = [q2[i] for i in keep]

    def clear(self):
        self._lin.clear()
        self._qcoeffs = []
        self._qvars1 = []
        self._qvars2 = []
        self._fifth = None

    def getLinExpr(self):
        self._flatten()
        return self._lin

    def size(self):
        self._flatten()
        return len(self._qcoeffs)

    def getCoeff(self, i):
        self._flatten()
        return self._qcoeffs[i]

    def getVar1(self, i):
        self._flatten()
        return self._qvars1[i]

    def getVar2(self, i):
        self._flatten()
        return self._qvars2[i]

    def getValue(self):
        self._flatten()
        total = self._lin.getValue()
        for c, a, b in zip(self._qcoeffs, self._qvars1, self._qvars2):
            total += c * _var_value(a) * _var_value(b)
        return total

    def __str__(self):
        self._flatten()
        parts = ["%r %s*%s" % (c, _termname(a), _termname(b))
                 for c, a, b in zip(self._qcoeffs, self._qvars1, self._qvars2)]
        parts.extend(self._lin._parts_text())
        const = self._lin._const
        if const != 0.0 or not parts:
            parts.append(repr(const))
        return " + ".join(parts)

    def __repr__(self):
        return "<QuadExpr: %s>" % self

    # -- arithmetic
    def _add(self, other):
        if _isnum(other):
            r = self.copy()
            r._lin._const += other
            return r
        if isinstance(other, (Var, LinExpr)):
            oc, ocoef, ovars = _lin_parts(other)
            r = self.copy()
            lin = r._lin
            lin._const += oc
            lin._coeffs.extend(ocoef)
            lin._vars.extend(ovars)
            return r
        if isinstance(other, QuadExpr):
            other._flatten()
            r = self.copy()
            r._qcoeffs.extend(other._qcoeffs)
            r._qvars1.extend(other._qvars1)
            r._qvars2.extend(other._qvars2)
            lin, ol = r._lin, other._lin
            lin._const += ol._const
            lin._coeffs.extend(ol._coeffs)
            lin._vars.extend(ol._vars)
            return r
        return NotImplemented

    _radd = _add

    def _sub(self, other):
        if _isnum(other) or isinstance(other, (Var, LinExpr, QuadExpr)):
            return self.__add__(-other)
        return NotImplemented

    def _rsub(self, other):
        if _isnum(other):
            return (-self).__add__(other)
        return NotImplemented

    def _neg(self):
        """Python reference of the native negation."""
        return self * -1.0

    def __pos__(self):
        return self.copy()

    def _mulop(self, other):
        if _isnum(other):
            q = self.copy()
            q._mul(other)
            return q
        if isinstance(other, LinExpr) and other.size() == 0:
            return self * other._const
        return NotImplemented

    _rmulop = _mulop

    def _truediv(self, other):
        if _isnum(other):
            return self * (1.0 / other)
        return _nl_binary(_ExprTree._from_divide, self, other)

    def _rtruediv(self, other):
        return _nl_binary(_ExprTree._from_divide, other, self)

    def __pow__(self, other):
        return _nl_binary(_ExprTree._from_pow, self, other)

    def __rpow__(self, other):
        return _nl_binary(_ExprTree._from_pow, other, self)

    def __eq__(self, other):
        return _compare(self, QVR.EQUAL, other)

    def __le__(self, other):
        return _compare(self, QVR.LESS_EQUAL, other)

    def __ge__(self, other):
        return _compare(self, QVR.GREATER_EQUAL, other)

    def __ne__(self, other):
        return NotImplemented

    __hash__ = object.__hash__



# ---------------------------------------------------------------------------- element handles

class _VarRules:
    """The general rules of Var's operators, called as functions with the Var first. The
    native Var runs the operators with Python floats and ints, Var, LinExpr and QuadExpr
    itself and calls these for every other operand (and for ==, <=, >=, **)."""

    def _add(self, other):
        if type(other) is float or _isnum(other):
            return _new_linexpr(float(other), [1.0], [self])
        if isinstance(other, Var):
            return _new_linexpr(0.0, [1.0, 1.0], [self, other])
        if isinstance(other, (LinExpr, QuadExpr)):
            return other.__add__(self)
        return NotImplemented

    _radd = _add

    def _sub(self, other):
        if _isnum(other):
            return _new_linexpr(-float(other), [1.0], [self])
        if isinstance(other, Var):
            return _new_linexpr(0.0, [1.0, -1.0], [self, other])
        if isinstance(other, (LinExpr, QuadExpr)):
            return (-other).__add__(self)
        return NotImplemented

    def _rsub(self, other):
        if _isnum(other):
            return _new_linexpr(float(other), [-1.0], [self])
        return NotImplemented

    def _neg(self):
        return _new_linexpr(0.0, [-1.0], [self])

    def _pos(self):
        return _new_linexpr(0.0, [1.0], [self])

    def _mulop(self, other):
        if type(other) is float or _isnum(other):
            return LinExpr(other, self)
        if isinstance(other, Var):
            q = QuadExpr()
            q._qcoeffs.append(1.0)
            q._qvars1.append(self)
            q._qvars2.append(other)
            return q
        if isinstance(other, LinExpr):
            bc, bcoef, bvars = _lin_parts(other)
            return _linprod(0.0, [1.0], [self], bc, bcoef, bvars)
        return NotImplemented

    _rmulop = _mulop

    def _truediv(self, other):
        if _isnum(other):
            return _new_linexpr(0.0, [1.0 / other], [self])
        return _nl_binary(_ExprTree._from_divide, self, other)

    def _rtruediv(self, other):
        return _nl_binary(_ExprTree._from_divide, other, self)

    def _pow(self, other):
        if _isnum(other) and other == 2:
            return self * self
        return _nl_binary(_ExprTree._from_pow, self, other)

    def _rpow(self, other):
        return _nl_binary(_ExprTree._from_pow, other, self)

    def _eq(self, other):
        if _isnum(other) or isinstance(other, (Var, LinExpr, QuadExpr, GenExpr)):
            return TempConstr(self, QVR.EQUAL, other)
        return NotImplemented

    def _le(self, other):
        return _compare(self, QVR.LESS_EQUAL, other)

    def _ge(self, other):
        return _compare(self, QVR.GREATER_EQUAL, other)


_native._register(LinExpr, QuadExpr, _VarRules)


# --------------------------------------------------------------------------- expression trees

class _ExprTree(_trees.ExprTreeBase):
    """An expression tree node, fixed once built. `op` is one of "var", "const", "plus",
    "minus", "multiply", "divide", "pow", "square", "uminus"; `children` holds the exact
    child trees passed in, `value` the float of a constant leaf, `var` the variable of a
    variable leaf. The builders (`_from_var` ... `_from_uminus`) and `_from_linexpr` are
    native (the matrix module calls them per element); the term iterators below are the
    general rules, and `_from_linexpr` joins the terms of `_linexpr_terms` as
    `_join_terms` does."""

    __slots__ = ()

    @staticmethod
    def _linexpr_terms(le):
        le = le.copy()
        for c, v in zip(le._coeffs, le._vars):
            if c == 1.0:
                yield _ExprTree._from_var(v)
            else:
                yield _ExprTree._from_multiply(_ExprTree._from_constant(c), _ExprTree._from_var(v))
        if le._const != 0.0:
            yield _ExprTree._from_constant(le._const)

    @staticmethod
    def _quadexpr_terms(qe):
        qe = qe.copy()
        for c, a, b in zip(qe._qcoeffs, qe._qvars1, qe._qvars2):
            if c == 1.0:
                yield _ExprTree._from_multiply(_ExprTree._from_var(a), _ExprTree._from_var(b))
            else:
                yield _ExprTree._from_multiply(
                    _ExprTree._from_multiply(_ExprTree._from_constant(c), _ExprTree._from_var(a)),
                    _ExprTree._from_var(b))

    def _structure(self):
        """Nested tuples describing the tree, for comparing shapes in tests."""
        if self.op == "var":
            return ("var", self.var)
        if self.op == "const":
            return ("const", self.value)
        return (self.op,) + tuple(c._structure() for c in self.children)

    def _evaluate(self, x_of):
        """Value of the tree, with x_of(var) giving each variable's value."""
        op = self.op
        if op == "var":
            return x_of(self.var)
        if op == "const":
            return self.value
        vals = [c._evaluate(x_of) for c in self.children]
        if op == "plus":
            return sum(vals, 0.0)
        if op == "minus":
            return vals[0] - vals[1]
        if op == "multiply":
            return vals[0] * vals[1]
        if op == "divide":
            return vals[0] / vals[1]
        if op == "pow":
            return vals[0] ** vals[1]
        if op == "square":
            return vals[0] * vals[0]
        return -vals[0]

    def _text(self):
        op = self.op
        if op == "var":
            return _termname(self.var)
        if op == "const":
            return repr(self.value)
        if op == "square":
            return "(%s)^2" % self.children[0]._text()
        if op == "uminus":
            return "-(%s)" % self.children[0]._text()
        sym = {"plus": " + ", "minus": " - ", "multiply": " * ", "divide": " / ", "pow": " ^ "}[op]
        if not self.children:
            return "0.0"
        return "(" + sym.join(c._text() for c in self.children) + ")"

    def __repr__(self):
        return "<_ExprTree %s>" % self._text()


def _join_terms(terms):
    if not terms:
        return _ExprTree._from_constant(0.0)
    if len(terms) == 1:
        return terms[0]
    return _ExprTree._from_plus(*terms)


def _coerce(value):
    """One tree for a number or scalar core object; None for anything else."""
    if isinstance(value, NLExpr):
        return value._root
    if isinstance(value, Var):
        return _ExprTree._from_var(value)
    if isinstance(value, LinExpr):
        return _ExprTree._from_linexpr(value)
    if isinstance(value, QuadExpr):
        terms = list(_ExprTree._linexpr_terms(value.getLinExpr()))
        terms.extend(_ExprTree._quadexpr_terms(value))
        return _join_terms(terms)
    if _isnum(value):
        return _ExprTree._from_constant(value)
    return None


def _nl_binary(builder, a, b):
    ta = _coerce(a)
    tb = _coerce(b)
    if ta is None or tb is None:
        return NotImplemented
    return NLExpr(builder(ta, tb))


class NLExpr(_trees.NLExprBase, GenExpr):
    """A scalar nonlinear expression; its tree is in `_root` (a constant 0 when built without
    one). Construction, `copy()`, `_from_var`, `_from_constant` and `_from_plus` are native."""

    __slots__ = ()

    @staticmethod
    def _coerce_to_exprtree(value):
        tree = _coerce(value)
        if tree is None:
            raise TypeError("cannot convert %s to an expression tree" % type(value).__name__)
        return tree

    def __str__(self):
        return self._root._text()

    def __repr__(self):
        return "<NLExpr: %s>" % self._root._text()

    def __add__(self, other):
        return _nl_binary(_ExprTree._from_plus, self, other)

    def __radd__(self, other):
        return _nl_binary(_ExprTree._from_plus, other, self)

    def __sub__(self, other):
        return _nl_binary(_ExprTree._from_minus, self, other)

    def __rsub__(self, other):
        return _nl_binary(_ExprTree._from_minus, other, self)

    def __mul__(self, other):
        return _nl_binary(_ExprTree._from_multiply, self, other)

    def __rmul__(self, other):
        return _nl_binary(_ExprTree._from_multiply, other, self)

    def __truediv__(self, other):
        return _nl_binary(_ExprTree._from_divide, self, other)

    def __rtruediv__(self, other):
        return _nl_binary(_ExprTree._from_divide, other, self)

    def __pow__(self, other):
        return _nl_binary(_ExprTree._from_pow, self, other)

    def __rpow__(self, other):
        return _nl_binary(_ExprTree._from_pow, other, self)

    def __neg__(self):
        return NLExpr(_ExprTree._from_uminus(self._root))

    def __eq__(self, other):
        return _compare(self, QVR.EQUAL, other)

    def __le__(self, other):
        return _compare(self, QVR.LESS_EQUAL, other)

    def __ge__(self, other):
        return _compare(self, QVR.GREATER_EQUAL, other)

    def __ne__(self, other):
        return NotImplemented

    __hash__ = object.__hash__


_trees._register(_ExprTree, NLExpr, LinExpr, Var)


# --------------------------------------------------------------------------- environment, misc

class Env:
    """A solver environment; `_cenv` is its wrapped library handle."""

    def __init__(self):
        status, cenv = _native.newenv()
        if status:
            raise QuovraError(status, "cannot create an environment")
        self._cenv = cenv

    def dispose(self):
        cenv, self._cenv = self._cenv, None
        if cenv is not None:
            _native.freeenv(cenv)

    def __del__(self):
        try:
            self.dispose()
        except Exception:
            pass

    def __repr__(self):
        return "<Env %r>" % (self._cenv,)


class _Quovra:
    """The package object: holds the process-wide default environment."""

    def __init__(self):
        self._defaultenv = None

    def _getdefaultenv(self):
        env = self._defaultenv
        if env is None or env._cenv is None:
            env = self._defaultenv = Env()
        return env


quovra = _Quovra()


class tupledict(dict):
    """A dict keyed by tuples (key order kept)."""
