"""quovrapy._standin - test controls of the platform stand-in.

Owns: the Python face of the library's control functions: reset, fault injection, call
counters, raw attribute values (bypassing the settable flag, the busy and solution states
and the infinity mapping), model state, the loaded constraint terms, and the batch registry.
Does not own: the library (standin/lib) or its native binding (quovrapy._standin_native).
Not part of the package's interface: only tests and the demo use it.
"""
from quovrapy import _standin_native as _native
from quovrapy._errkit import QuovraError
from quovrapy._qvr import QVR, OBJTYPE_MODEL

_TYPE_CODES = ("d", "i", "c", "s")
_attr_types = {}  # lower-case attribute name -> raw type code, learnt on first access


def _fail(status, what):
    raise QuovraError(status, "%s failed with status %d" % (what, status))


def _cmodel_of(obj):
    cm = getattr(obj, "_cmodel", obj)
    if cm is None:
        raise QuovraError(QVR.ERROR_NULL_ARGUMENT, "%r belongs to no model" % (obj,))
    return cm


def _target(obj):
    """(model handle, kind, element id) of a Model, an element handle or a model CPointer."""
    kind = getattr(obj, "_typeenum", None)
    if kind is None:
        return _cmodel_of(obj), OBJTYPE_MODEL, 0
    if obj._id is None:
        raise QuovraError(QVR.ERROR_NOT_IN_MODEL, "%r was not made by a model" % (obj,))
    return _cmodel_of(obj), kind, obj._id


# -- library state
def reset():
    """Clears the batch registry, armed faults and call counters (models stay)."""
    _native.reset()


def fail_next(function, status, message=""):
    """The next call of that library function returns `status` with no effect and
    leaves `message` as the last error text."""
    st = _native.fail_next(function, status, message)
    if st:
        _fail(st, "fail_next(%r)" % (function,))


def fail_always(function, status, message=""):
    st = _native.fail_always(function, status, message)
    if st:
        _fail(st, "fail_always(%r)" % (function,))


def clear_faults():
    _native.clear_faults()


def calls(function):
    """Calls of that library function since the last reset, failed ones included."""
    n = _native.calls(function)
    if n < 0:
        raise ValueError("no library function named %r" % (function,))
    return n


def reset_counters():
    _native.reset_counters()


def outstanding_allocs():
    """JSON texts handed out by the library and not yet released."""
    return _native.outstanding_allocs()


def live_batches():
    return _native.live_batches()


# -- raw attribute values
def _raw_type(cm, kind, eid, name):
    key = name.lower()
    code = _attr_types.get(key)
    if code is not None:
        return code
    for code in _TYPE_CODES:
        st, _ = _native.raw_get(cm, kind, eid, name, code)
        if st != QVR.ERROR_ATTR_TYPE_MISMATCH:
            if st:
                _fail(st, "raw access to %r" % (name,))
            _attr_types[key] = code
            return code
    _fail(QVR.ERROR_ATTR_TYPE_MISMATCH, "raw access to %r" % (name,))


def raw_get(obj, name):
    """The stored value of attribute `name` of a Model or an element handle (an unset
    string is None)."""
    cm, kind, eid = _target(obj)
    st, value = _native.raw_get(cm, kind, eid, name, _raw_type(cm, kind, eid, name))
    if st:
        _fail(st, "raw_get(%r)" % (name,))
    return value


def raw_set(obj, name, value):
    """Stores `value` exactly (None unsets a string)."""
    cm, kind, eid = _target(obj)
    st = _native.raw_set(cm, kind, eid, name, _raw_type(cm, kind, eid, name), value)
    if st:
        _fail(st, "raw_set(%r)" % (name,))


# -- model state
def set_busy(model, flag):
    st = _native.set_busy(_cmodel_of(model), bool(flag))
    if st:
        _fail(st, "set_busy")


def set_has_solution(model, flag):
    st = _native.set_has_solution(_cmodel_of(model), bool(flag))
    if st:
        _fail(st, "set_has_solution")


def is_busy(model):
    return _native.is_busy(_cmodel_of(model)) == 1


def has_solution(model):
    return _native.has_solution(_cmodel_of(model)) == 1


def prefetch_count(model, name):
    return _native.prefetch_count(_cmodel_of(model), name)


def get_coeff(model, row, col):
    """The coefficient of committed variable `col` in committed linear constraint `row`
    (the loaded terms summed; 0.0 where none is stored)."""
    st, value = _native.get_coeff(_cmodel_of(model), row, col)
    if st:
        _fail(st, "get_coeff")
    return value


def get_qcoeff(model, qrow, col1, col2):
    """The coefficient of the term col1 * col2 (in that order) in committed quadratic
    constraint `qrow`, summed as get_coeff sums."""
    st, value = _native.get_qcoeff(_cmodel_of(model), qrow, col1, col2)
    if st:
        _fail(st, "get_qcoeff")
    return value


def get_qclcoeff(model, qrow, col):
    """The linear coefficient of `col` in committed quadratic constraint `qrow`."""
    st, value = _native.get_qcoeff(_cmodel_of(model), qrow, col)
    if st:
        _fail(st, "get_qclcoeff")
    return value


def qterms(model):
    """Committed quadratic objective terms as (row, col, value) tuples."""
    st, terms = _native.qterms(_cmodel_of(model))
    if st:
        _fail(st, "qterms")
    return terms


def pending_qterms(model):
    """Number of queued (not yet updated) quadratic objective terms."""
    return _native.pending_qterm_count(_cmodel_of(model))


def model_errormsg(model):
    return _native.model_errormsg(_cmodel_of(model))


def env_errormsg(env):
    return _native.env_errormsg(getattr(env, "_cenv", env))


def model_valid(model):
    return _native.model_valid(_cmodel_of(model))


# -- batch registry
def define_batch(batch_id, status, error_code=0, error_message="", json=None):
    """Defines (or redefines) a batch; json is None, str or bytes (taken exactly)."""
    st = _native.batch_define(batch_id, status, error_code, error_message, json)
    if st:
        _fail(st, "define_batch(%r)" % (batch_id,))


def set_batch_status(batch_id, status):
    st = _native.batch_set_status(batch_id, status)
    if st:
        _fail(st, "set_batch_status(%r)" % (batch_id,))


def set_batch_error(batch_id, code, message):
    st = _native.batch_set_error(batch_id, code, message)
    if st:
        _fail(st, "set_batch_error(%r)" % (batch_id,))


def set_batch_json(batch_id, json):
    st = _native.batch_set_json(batch_id, json)
    if st:
        _fail(st, "set_batch_json(%r)" % (batch_id,))


def batch_status(batch_id):
    """The registry status; -1 for an unknown id, -2 for a discarded batch."""
    return _native.batch_status(batch_id)
