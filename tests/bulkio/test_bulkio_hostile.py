# Hostile callers of the bulk loader: counts whose __index__ / __float__ run Python code after
# the checks passed (rewriting the buffers the library will read, disposing the environment
# or model), counts that compare as one number and convert to another, model names the
# library would cut short, and the chained error of an argument that is no buffer.
import numpy as np
import pytest

from quovrapy import _bulkio, _standin
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import Env
from quovrapy._problem import Model
from quovrapy._qvr import QVR

from bulkio_data import SMALL_A, csc_args


class Count:
    """A count that compares as `value` (so the checks pass it) and whose integer conversion
    runs `effect` and gives `converts_to`. An int subclass would convert without running
    Python code."""

    def __init__(self, value, effect=None, converts_to=None):
        self.value, self.effect = value, effect
        self.converts_to = value if converts_to is None else converts_to

    def __eq__(self, other):
        return other == self.value

    def __ne__(self, other):
        return other != self.value

    def __gt__(self, other):
        return self.value > other

    def __str__(self):
        return str(self.value)

    def __index__(self):
        if self.effect:
            self.effect()
        return self.converts_to


class Constant:
    """An objective constant whose float conversion runs `effect`."""

    def __init__(self, effect):
        self.effect = effect

    def __float__(self):
        self.effect()
        return 0.0


@pytest.fixture
def args():
    return csc_args(SMALL_A, bytearray(b"<="), [4.0, 5.0], modelname=bytearray(b"small"))


def load(env, args, **over):
    return _bulkio._load_model_memoryview(env=env, **{**args, **over})


def rewrite_column_start(a):
    a["vbeg"][2] = 10**6              # the last column now starts far beyond vind


def lengthen_column(a):
    a["vlen"][2] = 1000


def nul_in_name(a):
    a["modelname"][2] = 0


# (what the conversion of numvars does after the checks passed, error, text)
@pytest.mark.parametrize("effect, exc, text", [
    (rewrite_column_start, ValueError, "Out of bounds access on 'vind' and/or 'vval'"),
    (lengthen_column, ValueError, "Out of bounds access on 'vind' and/or 'vval'"),
    (nul_in_name, ValueError, "embedded null character in modelname"),
], ids=["vbeg", "vlen", "modelname"])
def test_buffers_rewritten_after_the_checks_are_judged_again(env, args, effect, exc, text):
    n = args["numvars"]
    with pytest.raises(exc, match=text):
        # the checks compare numvars as a Python object; the call converts it afterwards
        load(env, args, numvars=Count(n, lambda: effect(args)))
    assert _standin.calls("QVRXloadmodel") == 0


# (argument, the object that disposes the environment when converted)
@pytest.mark.parametrize("name, make", [
    ("numconstrs", lambda e, n: Count(n, e.dispose)),
    ("objsense", lambda e, n: Count(1, e.dispose)),
    ("objcon", lambda e, n: Constant(e.dispose)),
], ids=["numconstrs", "objsense", "objcon"])
def test_environment_disposed_by_a_conversion_is_not_handed_over(args, name, make):
    env = Env()
    value = make(env, args.get(name, 0))
    with pytest.raises(QuovraError) as e:
        load(env, args, **{name: value})
    assert env._cenv is None
    assert e.value.errno == QVR.ERROR_NULL_ARGUMENT  # read again: no handle, never the freed one


def test_model_disposed_by_the_term_count_is_not_handed_over(env, args):
    model = load(env, args)
    with pytest.raises(QuovraError) as e:
        _bulkio._add_qp_terms_memoryview(model=model, numqnz=Count(1, model.dispose), qrow=np.zeros(1, np.int32),
                                         qcol=np.zeros(1, np.int32), qval=np.ones(1))
    assert model._cmodel is None and e.value.errno == QVR.ERROR_NULL_ARGUMENT


# Counts that pass the checks as Python objects but convert to more than the arrays hold.
@pytest.mark.parametrize("over, text", [
    (dict(numvars=Count(3, converts_to=4)), "'vbeg' array must have length 3"),
    (dict(numconstrs=Count(2, converts_to=3)), "'rhs' array must have length 2"),
])
def test_counts_that_convert_to_more_than_they_compare_are_refused(env, args, over, text):
    with pytest.raises(ValueError, match=text):
        load(env, args, **over)
    assert _standin.calls("QVRXloadmodel") == 0


def test_qp_count_that_converts_to_more_than_it_compares_is_refused(env, args):
    model = load(env, args)
    with pytest.raises(ValueError, match="'qcol' array must have length 1"):
        _bulkio._add_qp_terms_memoryview(model=model, numqnz=Count(1, converts_to=5), qrow=np.zeros(1, np.int32),
                                         qcol=np.zeros(1, np.int32), qval=np.ones(1))
    assert _standin.calls("QVRaddqpterms") == 0


@pytest.mark.parametrize("name", [b"a\0b", bytearray(b"\0")])
@pytest.mark.parametrize("check", [True, False])
def test_model_name_with_nul_is_refused_before_the_library(env, args, name, check):
    with pytest.raises(ValueError, match="embedded null character in modelname"):
        load(env, args, modelname=name, check=check)
    assert _standin.calls("QVRXloadmodel") == 0


# The most common mistake with the module: a list or None where a buffer belongs.
@pytest.mark.parametrize("call", [
    lambda a: _bulkio._load_model_check_args(**a, objsense=1, objcon=0.0, obj=[1.0] * 3, lb=None, ub=None, vtype=None),
    lambda a: _bulkio._add_qp_terms_check_args(1, [0], [0], [1.0]),
    lambda a: load(Env(), a, rhs=[4.0, 5.0], check=False),
    lambda a: _bulkio._add_qp_terms_memoryview(model=Model(), numqnz=1, qrow=None, qcol=[0], qval=None, check=False),
], ids=["load-check", "qp-check", "load-unchecked", "qp-unchecked"])
def test_unviewable_argument_error_holds_its_cause_like_python(causecheck, args, call):
    causecheck(call, args)
