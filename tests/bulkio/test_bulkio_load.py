# Bulk loads and quadratic terms of quovrapy._bulkio against what the stand-in library
# stored; function metadata; the failure path; the guards that keep unchecked calls inside
# the caller's buffers.
import ctypes
import inspect

import numpy as np
import pytest
import scipy.sparse as sp

from quovrapy import _bulkio, _standin
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import Env
from quovrapy._problem import Model
from quovrapy._qvr import QVR

from bulkio_data import SMALL_A, csc_args, stored_matrix, stored_qterms

LOAD_KWDEFAULTS = dict(modelname=None, objsense=QVR.MINIMIZE, objcon=0.0, obj=None, lb=None, ub=None,
                       vtype=None, check=True)


def load(env, args, **over):
    return _bulkio._load_model_memoryview(env=env, **{**args, **over})


def var_values(model, name):
    return [_standin.raw_get(v, name) for v in model.getVars()]


def constr_values(model, name):
    return [_standin.raw_get(c, name) for c in model.getConstrs()]


# ---------------------------------------------------------------- metadata
def test_signatures_and_defaults():
    load_sig = inspect.signature(_bulkio._load_model_memoryview)
    assert all(p.kind is p.KEYWORD_ONLY for p in load_sig.parameters.values())
    assert list(load_sig.parameters)[:9] == ["env", "numvars", "numconstrs", "sense", "rhs", "vbeg", "vlen",
                                             "vind", "vval"]
    assert _bulkio._load_model_memoryview.__kwdefaults__ == LOAD_KWDEFAULTS
    assert _bulkio._add_qp_terms_memoryview.__kwdefaults__ == {"check": True}
    assert str(inspect.signature(_bulkio._add_qp_terms_memoryview)) == "(*, model, numqnz, qrow, qcol, qval, check=True)"
    assert str(inspect.signature(_bulkio._add_qp_terms_check_args)) == "(numqnz, qrow, qcol, qval)"
    assert _bulkio._load_model_check_args.__kwdefaults__ is None
    assert _bulkio._load_model_memoryview.__doc__.startswith(
        "Python memoryview interface to QVRloadmodel. Intended for internal")
    assert _bulkio._add_qp_terms_memoryview.__doc__.startswith(
        "Python memoryview interface to QVRaddqpterms. Intended for internal")


def test_objsense_default_is_read_once_at_import(run_fresh):
    out = run_fresh("""
from quovrapy._qvr import QVR
QVR.MINIMIZE = 7
from quovrapy import _bulkio
QVR.MINIMIZE = 8
print(_bulkio._load_model_memoryview.__kwdefaults__['objsense'])
""")
    assert out.strip() == "7"


# ---------------------------------------------------------------- loads
def test_load_with_every_array(env, small):
    m = load(env, small, objsense=QVR.MAXIMIZE, objcon=2.5)
    assert isinstance(m, Model)
    assert [_standin.raw_get(m, k) for k in ("NumVars", "NumConstrs", "NumNZs", "ModelSense", "ObjCon",
                                              "ModelName")] == [3, 2, 3, QVR.MAXIMIZE, 2.5, "small"]
    assert var_values(m, "Obj") == [1.0, 2.0, 3.0]
    assert var_values(m, "LB") == [0.0, 0.0, 0.0]
    assert var_values(m, "UB") == [10.0, 10.0, 10.0]
    assert var_values(m, "VType") == ["C", "I", "B"]
    assert constr_values(m, "RHS") == [4.0, 5.0]
    assert constr_values(m, "Sense") == ["<", "="]
    np.testing.assert_array_equal(stored_matrix(m, SMALL_A.shape), SMALL_A)


@pytest.mark.parametrize("check", [True, False])
def test_load_without_optional_arrays_gets_library_defaults(env, check):
    A = sp.random(6, 9, density=0.4, random_state=3, format="csc")
    args = csc_args(A, b"<>=<>=", np.arange(6.0))
    m = load(env, args, check=check)
    assert _standin.raw_get(m, "ModelSense") == QVR.MINIMIZE
    assert _standin.raw_get(m, "ObjCon") == 0.0
    assert var_values(m, "Obj") == [0.0] * 9
    assert var_values(m, "LB") == [0.0] * 9
    assert var_values(m, "UB") == [QVR.INFINITY] * 9
    assert constr_values(m, "Sense") == list("<>=<>=")
    assert constr_values(m, "RHS") == list(np.arange(6.0))
    np.testing.assert_array_equal(stored_matrix(m, A.shape), A.toarray())


def test_empty_model(env):
    args = csc_args(np.zeros((0, 0)), b"", [])
    m = load(env, args)
    assert (_standin.raw_get(m, "NumVars"), _standin.raw_get(m, "NumConstrs")) == (0, 0)


def test_model_is_built_with_cmodel_and_env_keywords(env, small, monkeypatch):
    seen = []

    class Recorder(Model):
        def __init__(self, *args, **kw):
            seen.append((args, kw))
            super().__init__(*args, **kw)

    monkeypatch.setattr(_bulkio, "Model", Recorder)
    m = load(env, small)
    [(args, kw)] = seen
    assert args == () and sorted(kw) == ["cmodel", "env"] and kw["env"] is env
    assert kw["cmodel"] == m._cmodel


# ---------------------------------------------------------------- failures
def test_library_failure_raises_with_env_message_and_releases_buffers(env, small):
    sense = bytearray(b"<x")                 # the library refuses the code 'x'
    with pytest.raises(QuovraError) as e:
        load(env, small, sense=sense)
    assert e.value.errno == QVR.ERROR_INVALID_ARGUMENT
    assert e.value.message == _standin.env_errormsg(env) != ""
    sense.extend(b"!")                       # no export of it is left behind


def test_injected_load_failure(env, small):
    # the injected text is stored as the environment's last error only
    _standin.fail_next("QVRXloadmodel", QVR.INTERNAL, "load refused")
    with pytest.raises(QuovraError) as e:
        load(env, small)
    assert (e.value.errno, e.value.message) == (QVR.INTERNAL, "load refused")


@pytest.mark.parametrize("bad_env", [None, "env", object()])
@pytest.mark.parametrize("check", [True, False])
def test_env_must_be_an_env(small, bad_env, check):
    with pytest.raises(TypeError) as e:
        _bulkio._load_model_memoryview(env=bad_env, **{**small, "rhs": None}, check=check)
    assert str(e.value) == "'env' must be an Env object"


def test_wrapped_handle_is_not_an_env(env, small):
    with pytest.raises(TypeError, match="'env' must be an Env object"):
        load(env._cenv, small)


class TouchyEnv(Env):
    @property
    def _cenv(self):
        raise AssertionError("handle read")


def test_checks_run_before_the_env_handle_is_read(small):
    with pytest.raises(ValueError, match="'rhs' array must be float64 data type"):
        load(TouchyEnv.__new__(TouchyEnv), small, rhs=np.zeros(2, np.float32))


# Unchecked, a format or item size the checks refuse still never reaches the library; ctypes
# arrays carry a byte-order prefix ("<d", "<i") that the checks refuse.
@pytest.mark.parametrize("over", [
    dict(rhs=np.zeros(2, np.float32)),
    dict(vbeg=np.zeros(3, np.int64)),
    dict(rhs=(ctypes.c_double * 2)()),
    dict(vlen=(ctypes.c_int32 * 3)(2, 0, 1)),
])
def test_unchecked_buffer_the_checks_refuse_is_refused(env, small, over):
    with pytest.raises(ValueError) as checked:
        load(env, small, **over)
    with pytest.raises(ValueError) as unchecked:
        load(env, small, check=False, **over)
    assert "data type" in str(checked.value) and str(unchecked.value) == str(checked.value)
    assert _standin.calls("QVRXloadmodel") == 0


def test_check_function_is_looked_up_at_call_time(env, small, monkeypatch):
    seen = []
    monkeypatch.setattr(_bulkio, "_load_model_check_args", lambda **kw: seen.append(kw) or "ignored")
    load(env, small, check=0)
    assert seen == []
    load(env, small)
    [kw] = seen
    assert kw.keys() == small.keys() and all(kw[k] is small[k] for k in small)


def test_count_beyond_c_int_overflows_unchecked(env, small):
    with pytest.raises(OverflowError, match="^signed integer is greater than maximum$"):
        load(env, small, numvars=2**31, check=False)


# Without the checks: a missing required array or one shorter than its count would make the
# library read outside the caller's memory; these are refused with the checks' own texts.
UNCHECKED_FAULTS = [
    (dict(rhs=None), TypeError, "'rhs' (type <class 'NoneType'>) cannot be cast to a view"),
    (dict(vbeg=None), TypeError, "'vbeg' (type <class 'NoneType'>) cannot be cast to a view"),
    (dict(vlen=None), TypeError, "'vlen' (type <class 'NoneType'>) cannot be cast to a view"),
    (dict(vind=None), TypeError, "'vind' (type <class 'NoneType'>) cannot be cast to a view"),
    (dict(vval=None), TypeError, "'vval' (type <class 'NoneType'>) cannot be cast to a view"),
    (dict(sense=None), TypeError, "'sense' (type <class 'NoneType'>) must have type 'bytes'"),
    (dict(obj=np.zeros(2)), ValueError, "'obj' array must have length 3"),
    (dict(lb=np.zeros(0)), ValueError, "'lb' array must have length 3"),
    (dict(ub=np.zeros(2)), ValueError, "'ub' array must have length 3"),
    (dict(vtype=b"C"), ValueError, "'vtype' must have length 3"),
    (dict(rhs=np.zeros(1)), ValueError, "'rhs' array must have length 2"),
    (dict(vbeg=np.zeros(2, np.uint64)), ValueError, "'vbeg' array must have length 3"),
    (dict(vlen=np.zeros(2, np.int32)), ValueError, "'vlen' array must have length 3"),
    (dict(sense=b"<"), ValueError, "'sense' must have length 2"),
]


@pytest.mark.parametrize("over, exc, text", UNCHECKED_FAULTS)
def test_unchecked_load_guards(env, small, over, exc, text):
    with pytest.raises(exc) as e:
        load(env, small, check=False, **over)
    assert str(e.value) == text
    assert _standin.calls("QVRXloadmodel") == 0


def test_unchecked_load_accepts_longer_arrays(env, small):
    m = load(env, small, check=False, lb=np.arange(5.0), sense=b"<=>", vtype=b"CIBC")
    assert var_values(m, "LB") == [0.0, 1.0, 2.0]
    assert constr_values(m, "Sense") == ["<", "="]


# ---------------------------------------------------------------- quadratic terms
@pytest.fixture
def loaded(env, small):
    return load(env, small)


def qp(model, rows, cols, vals, **kw):
    return _bulkio._add_qp_terms_memoryview(
        model=model, numqnz=len(vals), qrow=np.array(rows, np.int32), qcol=np.array(cols, np.int32),
        qval=np.array(vals, np.float64), **kw)


@pytest.mark.parametrize("check", [True, False])
def test_qp_terms_are_queued_until_update(loaded, check):
    assert qp(loaded, [0, 1, 2], [2, 1, 0], [1.5, -2.0, 3.0], check=check) is None
    assert _standin.pending_qterms(loaded) == 3 and stored_qterms(loaded) == []
    loaded.update()
    assert stored_qterms(loaded) == [(0, 2, 1.5), (1, 1, -2.0), (2, 0, 3.0)]


def test_zero_qp_terms_still_call_the_library(loaded):
    qp(loaded, [], [], [])
    _bulkio._add_qp_terms_memoryview(model=loaded, numqnz=0, qrow=None, qcol=None, qval=None, check=False)
    assert _standin.calls("QVRaddqpterms") == 2


def test_qp_library_failure_raises_with_model_message(loaded):
    with pytest.raises(QuovraError) as e:
        qp(loaded, [0], [3], [1.0])           # variable 3 does not exist
    assert e.value.errno == QVR.ERROR_INDEX_OUT_OF_RANGE
    assert e.value.message == _standin.model_errormsg(loaded) != ""
    # an injected failure stores its text as the model's last error only
    _standin.fail_next("QVRaddqpterms", QVR.INTERNAL, "terms refused")
    with pytest.raises(QuovraError) as e:
        qp(loaded, [0], [0], [1.0])
    assert (e.value.errno, e.value.message) == (QVR.INTERNAL, "terms refused")


@pytest.mark.parametrize("check", [True, False])
@pytest.mark.parametrize("bad", [None, "model", Env])
def test_model_must_be_a_model(bad, check):
    with pytest.raises(TypeError) as e:
        _bulkio._add_qp_terms_memoryview(model=bad, numqnz=0, qrow=None, qcol=None, qval=None, check=check)
    assert str(e.value) == "'model' must be an Model object"


@pytest.mark.parametrize("over, exc, text", [
    (dict(qcol=None), TypeError, "'qcol' (type <class 'NoneType'>) cannot be cast to a view"),
    (dict(qrow=None, qval=None), TypeError, "'qrow' (type <class 'NoneType'>) cannot be cast to a view"),
    (dict(qval=np.zeros(1)), ValueError, "'qval' array must have length 2"),
    (dict(qrow=np.zeros(1, np.int32)), ValueError, "'qrow' array must have length 2"),
])
def test_unchecked_qp_guards(loaded, over, exc, text):
    args = dict(numqnz=2, qrow=np.zeros(2, np.int32), qcol=np.zeros(2, np.int32), qval=np.zeros(2))
    with pytest.raises(exc) as e:
        _bulkio._add_qp_terms_memoryview(model=loaded, check=False, **{**args, **over})
    assert str(e.value) == text
    assert _standin.calls("QVRaddqpterms") == 0
