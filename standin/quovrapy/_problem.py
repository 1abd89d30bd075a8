"""quovrapy._problem - the Model class (platform stand-in).

Owns: Model, which creates and removes elements in the stand-in library and keeps the
element handles' index attributes in step with it (the library is the one source of
truth: indices are re-read after update() and remove()). Handles are made, refreshed and
given raw attribute values in native bulk calls, never in a Python loop per element.
Constraints and the objective are loaded into the library (every row's coefficients,
sense and right-hand side; quovrapy._rows reads the expressions) and recorded, not solved.
Does not own: the handles and expressions (quovrapy._nucleus) and the matrix classes
(quovrapy._tensorkit), which are looked up only when a call needs them, so that loading
this module never imports a system module.
"""

from quovrapy import _rows
from quovrapy import _standin_native as _native
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import (GenConstr, GenExpr, LinExpr, NLExpr, QConstr, QuadExpr, SOS, Var, Constr,
                               quovra, _isnum)
from quovrapy._qvr import (QVR, OBJTYPE_MODEL, OBJTYPE_VAR, OBJTYPE_CONSTR, OBJTYPE_SOS, OBJTYPE_QCONSTR,
                           OBJTYPE_GENCONSTR)

_INDEX_ATTR = {OBJTYPE_VAR: "_colno", OBJTYPE_CONSTR: "_rowno", OBJTYPE_SOS: "_sosno", OBJTYPE_QCONSTR: "_qconstrno",
               OBJTYPE_GENCONSTR: "_genconstrno"}


_matrix_class = _rows.matrix_class
_isinstance_of = _rows.isinstance_of


def _is_core(x):
    return isinstance(x, (Var, LinExpr, QuadExpr, NLExpr))


def _shape_of(x):
    """None for a scalar side, else the shape of an array or matrix object."""
    if _isnum(x) or _is_core(x):
        return None
    shape = getattr(x, "shape", None)
    return None if shape is None else tuple(shape)


def _clamp(x):
    x = float(x)
    if x >= QVR.INFINITY:
        return QVR.INFINITY
    if x <= -QVR.INFINITY:
        return -QVR.INFINITY
    return x


def _clamped(values, shape):
    """float64 values broadcast to shape, flat, clamped to +-INFINITY as _clamp does."""
    import numpy as np
    arr = np.broadcast_to(np.asarray(values, dtype=float), shape).ravel()
    return np.clip(arr, -QVR.INFINITY, QVR.INFINITY)


class Model:
    """A model in the stand-in library. Model(cmodel=..., env=...) takes over a C model."""

    _typename = "Model"

    def __init__(self, name="", env=None, cmodel=None):
        if cmodel is None:
            if env is None:
                env = quovra._getdefaultenv()
            status, cmodel = _native.newmodel(env._cenv, name if name else None)
            if status:
                raise QuovraError(status, _native.env_errormsg(env._cenv))
        self._env = env
        self._cmodel = cmodel
        self._handles = {kind: {} for kind in _INDEX_ATTR}  # kind -> {element id: handle}
        self._nlconstrs = []   # (resvar, expr, name) of every addGenConstrNL call
        self._constrs = []     # (result, tempconstr, name) of every addConstr call
        self._sos = []         # (handle, sostype, vars, weights) of every addSOS call

    def __repr__(self):
        return "<Model %r>" % (self._cmodel,)

    # -- helpers
    def _check(self, status, what):
        # The stand-in's control calls leave no last error text, so the model's text would
        # belong to some earlier failure: name the step instead.
        if status:
            raise QuovraError(status, "%s failed with status %d" % (what, status))

    def _new_elements(self, kind, shape, names=None):
        """A list of new handles of one kind for `shape` (row-major). names: None, a base
        name (element names "base[i,j]", the base alone for shape ()) or one per element."""
        status, handles = _native.add_handles(self._cmodel, kind, self._handles[kind], shape, names)
        self._check(status, "Adding elements")
        return handles

    def _set_raw_all(self, handles, name, code, values, skip):
        """Raw attribute values, one per handle, leaving those equal to skip alone."""
        self._check(_native.raw_set_cells(self._cmodel, handles, name, code, values, skip), "Setting %s" % name)

    def _raw_set(self, handle, name, code, value):
        self._check(_native.raw_set(self._cmodel, handle._typeenum, handle._id, name, code, value),
                    "Setting %s" % name)

    def _object_array(self, shape, handles):
        import numpy as np
        return np.fromiter(handles, dtype=object, count=len(handles)).reshape(shape)

    # -- variables
    def addVar(self, lb=0.0, ub=QVR.INFINITY, obj=0.0, vtype="C", name=""):
        v = self._new_elements(OBJTYPE_VAR, (), name or None)[0]
        self._set_var_attrs(v, lb, ub, obj, vtype)
        return v

    def _set_var_attrs(self, v, lb, ub, obj, vtype):
        # Only values that differ from the library's defaults cost a call.
        lb, ub, obj = _clamp(lb), _clamp(ub), float(obj)
        if lb != 0.0:
            self._raw_set(v, "LB", "d", lb)
        if ub != QVR.INFINITY:
            self._raw_set(v, "UB", "d", ub)
        if obj != 0.0:
            self._raw_set(v, "Obj", "d", obj)
        if vtype != "C":
            self._raw_set(v, "VType", "c", vtype)

    def addMVar(self, shape, lb=0.0, ub=QVR.INFINITY, obj=0.0, vtype="C", name=""):
        import numpy as np
        from quovrapy._auxfns import _broadcast_shapes
        from quovrapy._tensorkit import MVar
        shape = _broadcast_shapes(shape)
        lbs, ubs = _clamped(lb, shape), _clamped(ub, shape)
        objs = np.broadcast_to(np.asarray(obj, dtype=float), shape).ravel()
        # A single type code equal to the default needs no per-element list.
        vtypes = None if isinstance(vtype, str) and vtype == "C" else \
            np.broadcast_to(np.asarray(vtype, dtype=object), shape).ravel().tolist()
        if not isinstance(name, str):
            name = np.broadcast_to(np.asarray(name, dtype=object), shape).ravel().tolist()
        handles = self._new_elements(OBJTYPE_VAR, shape, name or None)
        # Only values that differ from the library's defaults cost a call.
        self._set_raw_all(handles, "LB", "d", lbs, 0.0)
        self._set_raw_all(handles, "UB", "d", ubs, QVR.INFINITY)
        self._set_raw_all(handles, "Obj", "d", objs, 0.0)
        if vtypes is not None:
            self._set_raw_all(handles, "VType", "c", vtypes, "C")
        return MVar(self._object_array(shape, handles))

    # -- constraints
    def addConstr(self, tempconstr, name=""):
        lhs, sense, rhs = tempconstr._lhs, tempconstr._sense, tempconstr._rhs
        if sense == QVR.EQUAL:
            for res, expr in ((lhs, rhs), (rhs, lhs)):
                is_var = isinstance(res, Var) or _isinstance_of(res, "MVar")
                if is_var and isinstance(expr, GenExpr) and not isinstance(expr, NLExpr) \
                        and hasattr(expr, "_addAsConstr"):
                    return expr._addAsConstr(self, res, name)
                if is_var and isinstance(expr, NLExpr):
                    return self.addGenConstrNL(res, expr, name)
        quad = any(isinstance(s, QuadExpr) or _isinstance_of(s, "MQuadExpr") for s in (lhs, rhs))
        shape, has_quad, arrays = _rows.constraint_rows(lhs, rhs)
        kind = OBJTYPE_QCONSTR if quad or has_quad else OBJTYPE_CONSTR
        handles = self._new_elements(kind, shape, name or None)
        self._load_rows(kind, handles, sense, arrays)
        if _shape_of(lhs) is None and _shape_of(rhs) is None:
            result = handles[0]
        else:
            cls = _matrix_class("MQConstr" if kind == OBJTYPE_QCONSTR else "MConstr")
            arr = self._object_array(shape, handles)
            result = cls(arr) if cls is not None else arr
        self._constrs.append((result, tempconstr, name))
        return result

    def _load_rows(self, kind, handles, sense, arrays):
        """Every row into the library in one call; on a refusal the new elements go again."""
        rhs, colids, beg, ind, val, quad = arrays
        status = _native.load_rows(self._cmodel, kind, handles, sense, rhs, colids, beg, ind, val,
                                   quad if kind == OBJTYPE_QCONSTR else None)
        if status:
            message = _native.model_errormsg(self._cmodel)
            self.remove(handles)
            raise QuovraError(status, message)

    def setObjective(self, expr, sense=None):
        """Replaces the objective with a single expression (number, Var, LinExpr, QuadExpr
        or a one-element matrix expression); sense QVR.MINIMIZE or QVR.MAXIMIZE, None keeps
        the model's."""
        constant, colids, ind, val, qind1, qind2, qval = _rows.objective_terms(expr)
        status = _native.set_objective(self._cmodel, 0 if sense is None else int(sense), constant, colids, ind,
                                       val, qind1, qind2, qval)
        if status:
            raise QuovraError(status, _native.model_errormsg(self._cmodel))

    def addGenConstrNL(self, resvar, expr, name=""):
        """resvar == expr: a Var and an NLExpr or one-element matrix expression, or an MVar
        and a matrix nonlinear expression of its shape. Recorded once accepted."""
        is_mnl = isinstance(expr, GenExpr) and not isinstance(expr, NLExpr) and hasattr(expr, "shape")
        if isinstance(resvar, Var) and (isinstance(expr, NLExpr) or (is_mnl and getattr(expr, "size", 0) == 1)):
            result = self._new_elements(OBJTYPE_GENCONSTR, (), name or None)[0]
        elif _isinstance_of(resvar, "MVar") and is_mnl and tuple(resvar.shape) == tuple(expr.shape):
            shape = tuple(expr.shape)
            handles = self._new_elements(OBJTYPE_GENCONSTR, shape, name or None)
            result = _matrix_class("MGenConstr")(self._object_array(shape, handles))
        else:
            raise QuovraError(QVR.ERROR_INVALID_ARGUMENT,
                              "Invalid arguments to addGenConstrNL: %s and %s"
                              % (type(resvar).__name__, type(expr).__name__))
        self._nlconstrs.append((resvar, expr, name))
        return result

    def addSOS(self, sostype, vars, wts=None):
        """An SOS constraint of type 1 or 2 over variables of this model (recorded, not solved)."""
        vars = list(vars)
        wts = list(range(1, len(vars) + 1)) if wts is None else [float(w) for w in wts]
        if sostype not in (1, 2) or len(wts) != len(vars):
            raise QuovraError(QVR.ERROR_INVALID_ARGUMENT, "Invalid arguments to addSOS")
        for v in vars:
            if not isinstance(v, Var) or not self._owns(v) or v._colno <= -2:
                raise QuovraError(QVR.ERROR_NOT_IN_MODEL, "Variable not in model")
        h = self._new_elements(OBJTYPE_SOS, ())[0]
        self._sos.append((h, sostype, vars, wts))
        return h

    # -- update and removal
    def update(self):
        self._check(_native.update(self._cmodel), "Model update")
        for kind, store in self._handles.items():
            if store:
                _native.refresh_handles(self._cmodel, kind, store)

    def remove(self, obj):
        """Removes an element handle, a matrix handle or a list of them."""
        if isinstance(obj, (Var, Constr, QConstr, GenConstr, SOS)):
            kind = obj._typeenum
            if obj._id is None or obj._cmodel != self._cmodel:
                raise QuovraError(QVR.ERROR_NOT_IN_MODEL, "Element not in model")
            self._check(_native.remove(self._cmodel, kind, obj._id), "Removing %r" % (obj,))
            idx = _native.index(self._cmodel, kind, obj._id)
            setattr(obj, _INDEX_ATTR[kind], -2 if idx <= -2 else idx)
        elif isinstance(obj, (list, tuple)):
            for o in obj:
                self.remove(o)
        elif hasattr(obj, "tolist"):
            self.remove(obj.tolist())
        else:
            raise QuovraError(QVR.ERROR_INVALID_ARGUMENT, "Cannot remove %s" % type(obj).__name__)

    # -- element lists (handles of a loaded model are made on first request)
    def _committed(self, kind):
        status, handles = _native.committed_handles(self._cmodel, kind, self._handles[kind])
        self._check(status, "Listing elements")
        return handles

    def getVars(self):
        return self._committed(OBJTYPE_VAR)

    def getConstrs(self):
        return self._committed(OBJTYPE_CONSTR)

    def getQConstrs(self):
        return self._committed(OBJTYPE_QCONSTR)

    def getGenConstrs(self):
        return self._committed(OBJTYPE_GENCONSTR)

    def _owns(self, obj):
        cm = getattr(obj, "_cmodel", None)
        return cm is not None and cm == self._cmodel

    # -- solution and state, for tests
    def _set_solution(self, X=None, Pi=None, QCPi=None, ObjVal=None):
        """Values indexed by element index (after update()); marks a solution present."""
        for kind, name, values in ((OBJTYPE_VAR, "X", X), (OBJTYPE_CONSTR, "Pi", Pi), (OBJTYPE_QCONSTR, "QCPi", QCPi)):
            if values is not None:
                self._check(_native.raw_setdbl_all(self._cmodel, kind, name, list(values)), "Setting %s" % name)
        if ObjVal is not None:
            self._check(_native.raw_set(self._cmodel, OBJTYPE_MODEL, 0, "ObjVal", "d", ObjVal), "Setting ObjVal")
        self._check(_native.set_has_solution(self._cmodel, True), "Setting the solution")

    def _clear_solution(self):
        self._check(_native.set_has_solution(self._cmodel, False), "Clearing the solution")

    def _set_busy(self, flag):
        self._check(_native.set_busy(self._cmodel, bool(flag)), "Setting the busy state")

    def dispose(self):
        cm, self._cmodel = self._cmodel, None
        if cm is not None:
            _native.freemodel(cm)

    def __del__(self):
        try:
            self.dispose()
        except Exception:
            pass
