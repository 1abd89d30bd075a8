# Argument checks of quovrapy._bulkio: every check with its class and exact text, the order
# in which they run, and the access-range test over the column arrays.
import array

import numpy as np
import pytest

from quovrapy import _bulkio
from quovrapy._qvr import QVR

MAXINT = QVR.MAXINT
F8 = np.arange(3, dtype=np.float64)

# (overrides of the valid small model, exception class, exact message)
LOAD_FAULTS = [
    (dict(numvars=MAXINT + 1), ValueError, f"'numvars' cannot be greater than {MAXINT}"),
    (dict(numconstrs=MAXINT + 1), ValueError, f"'numconstrs' cannot be greater than {MAXINT}"),
    # numvars == MAXINT passes its own test and fails later at a length
    (dict(numvars=MAXINT, obj=None, lb=None, ub=None, vtype=None), ValueError,
     f"'vbeg' array must have length {MAXINT}"),
    (dict(obj=[1.0, 2.0, 3.0]), TypeError, "'obj' (type <class 'list'>) cannot be cast to a view"),
    (dict(obj=F8.astype(np.float32)), ValueError, "'obj' array must be float64 data type"),
    (dict(lb=np.zeros((3, 1), np.float32)), ValueError, "'lb' array must be float64 data type"),
    (dict(lb=np.zeros((3, 1))), ValueError, "'lb' array must be 1 dimensional"),
    (dict(lb=np.float64(0.0)), ValueError, "'lb' array must be 1 dimensional"),
    (dict(ub=np.arange(6.0)[::2]), ValueError, "'ub' array must be C-contiguous"),
    (dict(ub=F8[::-1]), ValueError, "'ub' array must be C-contiguous"),
    (dict(ub=np.zeros(4)), ValueError, "'ub' array must have length 3"),
    (dict(vtype="CIB"), TypeError, "'vtype' (type <class 'str'>) must have type 'bytes'"),
    (dict(vtype=b"CI"), ValueError, "'vtype' must have length 3"),
    (dict(rhs=None), TypeError, "'rhs' (type <class 'NoneType'>) cannot be cast to a view"),
    (dict(rhs=np.zeros(2, ">f8")), ValueError, "'rhs' array must be float64 data type"),
    (dict(rhs=array.array("d", [1.0])), ValueError, "'rhs' array must have length 2"),
    (dict(vbeg=np.zeros(3, np.int64)), ValueError, "'vbeg' array must be uint64 data type"),
    (dict(vlen=np.zeros(3, np.int64)), ValueError, "'vlen' array must be int32 data type"),
    (dict(vlen=np.zeros(2, np.int32)), ValueError, "'vlen' array must have length 3"),
    (dict(sense="<="), TypeError, "'sense' (type <class 'str'>) must have type 'bytes'"),
    (dict(sense=None), TypeError, "'sense' (type <class 'NoneType'>) must have type 'bytes'"),
    (dict(sense=b"<=>"), ValueError, "'sense' must have length 2"),
    (dict(vind=np.zeros(3)), ValueError, "'vind' array must be int32 data type"),
    (dict(vval=np.zeros(3, np.float32)), ValueError, "'vval' array must be float64 data type"),
    (dict(vval=np.zeros(2)), ValueError, "'vind' and 'vval' must be the same length"),
    # the first failing argument in check order is the one reported
    (dict(rhs=None, obj=[0]), TypeError, "'obj' (type <class 'list'>) cannot be cast to a view"),
    (dict(sense="x", vlen=None), TypeError, "'vlen' (type <class 'NoneType'>) cannot be cast to a view"),
]


@pytest.mark.parametrize("over, exc, text", LOAD_FAULTS)
def test_load_check_reports_first_fault(small, over, exc, text):
    with pytest.raises(exc) as e:
        _bulkio._load_model_check_args(**{**small, **over})
    assert str(e.value) == text


class Meta(type):
    def __str__(cls):
        return "<meta>"


class Unviewable(metaclass=Meta):
    pass


# The type's own str() runs Python code while the buffer layer's error is being reported.
@pytest.mark.parametrize("obj, typetext", [([1.0, 2.0, 3.0], "<class 'list'>"), (Unviewable(), "<meta>")])
def test_unviewable_argument_is_chained_to_the_buffer_error(small, obj, typetext):
    with pytest.raises(TypeError) as e:
        _bulkio._load_model_check_args(**{**small, "obj": obj})
    assert str(e.value) == f"'obj' (type {typetext}) cannot be cast to a view"
    assert type(e.value.__cause__) is TypeError


def test_maxint_is_read_at_each_call(small, monkeypatch):
    monkeypatch.setattr(QVR, "MAXINT", 2)
    with pytest.raises(ValueError) as e:
        _bulkio._load_model_check_args(**small)
    assert str(e.value) == "'numvars' cannot be greater than 2"


def test_numeric_counts_are_compared_as_python_objects(small):
    # a non-number count fails the comparison itself, with Python's own error
    with pytest.raises(TypeError, match="'>'"):
        _bulkio._load_model_check_args(**{**small, "numvars": None})


@pytest.mark.parametrize("over", [
    dict(),
    dict(obj=None, lb=None, ub=None, vtype=None, modelname=None),
    dict(sense=bytearray(b"<="), rhs=array.array("d", [1.0, 2.0]), obj=memoryview(F8)),
    # modelname, objsense and objcon are never examined
    dict(modelname=object(), objsense="x", objcon=None),
], ids=["all", "optional-none", "other-buffers", "unexamined"])
def test_load_check_accepts(small, over):
    assert _bulkio._load_model_check_args(**{**small, **over}) is None


def test_one_element_slice_counts_as_contiguous():
    sliced = np.arange(4.0)[::-2][:1]
    args = dict(numvars=1, numconstrs=1, sense=b"=", rhs=sliced, vbeg=np.zeros(1, np.uint64),
                vlen=np.zeros(1, np.int32), vind=np.zeros(0, np.int32), vval=np.zeros(0),
                modelname=None, objsense=1, objcon=0.0, obj=None, lb=None, ub=None, vtype=None)
    assert _bulkio._load_model_check_args(**args) is None


def test_load_check_is_keyword_only(small):
    with pytest.raises(TypeError, match=r"^_load_model_check_args\(\) takes 0 positional arguments but 15 were given$"):
        _bulkio._load_model_check_args(*small.values())


def columns(vbeg, vlen, nnz):
    """check-args keywords of a model with the given columns over nnz nonzeros, 1 constraint."""
    n = len(vbeg)
    return dict(numvars=n, numconstrs=1, sense=b"<", rhs=np.zeros(1),
                vbeg=np.array(vbeg, dtype=np.uint64), vlen=np.array(vlen, dtype=np.int32),
                vind=np.zeros(nnz, np.int32), vval=np.zeros(nnz), modelname=None, objsense=1,
                objcon=0.0, obj=None, lb=None, ub=None, vtype=None)


@pytest.mark.parametrize("vbeg, vlen, nnz, ok", [
    ([], [], 0, True),                      # no columns: the range is (0, -1)
    ([0, 3], [3, 2], 5, True),              # last column ends at 4
    ([0, 3], [3, 3], 5, False),             # ... or at 5, past vind
    ([0, 5], [5, 0], 5, True),              # empty column starting at len(vind)
    ([0, 6], [5, 0], 5, False),             # ... one further
    ([2**63, 0], [0, 1], 5, False),         # reads as a negative start
    ([2**64 - 1], [1], 5, False),           # -1: negative start though its end is in range
    ([2**63 - 1], [2], 5, False),           # its end does not fit in 64 bits
    ([2**63 - 2], [1], 5, False),           # largest start whose end still fits
])
def test_access_range(vbeg, vlen, nnz, ok):
    args = columns(vbeg, vlen, nnz)
    if ok:
        assert _bulkio._load_model_check_args(**args) is None
    else:
        with pytest.raises(ValueError) as e:
            _bulkio._load_model_check_args(**args)
        assert str(e.value) == "Out of bounds access on 'vind' and/or 'vval'"


I4 = np.zeros(2, np.int32)
QP_FAULTS = [
    (dict(numqnz=MAXINT + 1), ValueError, f"'numqnz' cannot be greater than {MAXINT}"),
    (dict(qcol=I4.astype(np.int64)), ValueError, "'qcol' array must be int32 data type"),
    (dict(qrow=None), TypeError, "'qrow' (type <class 'NoneType'>) cannot be cast to a view"),
    (dict(qrow=np.zeros(3, np.int32)), ValueError, "'qrow' array must have length 2"),
    (dict(qval=np.zeros(2, np.float32)), ValueError, "'qval' array must be float64 data type"),
    (dict(qval=np.zeros(1)), ValueError, "'qval' array must have length 2"),
    # the column array is looked at before the row array
    (dict(qrow=[0, 1], qcol=[0, 1]), TypeError, "'qcol' (type <class 'list'>) cannot be cast to a view"),
]


@pytest.mark.parametrize("over, exc, text", QP_FAULTS)
def test_qp_check_reports_first_fault(over, exc, text):
    args = dict(numqnz=2, qrow=I4, qcol=I4, qval=np.zeros(2))
    with pytest.raises(exc) as e:
        _bulkio._add_qp_terms_check_args(**{**args, **over})
    assert str(e.value) == text


def test_qp_check_takes_positional_arguments():
    assert _bulkio._add_qp_terms_check_args(0, I4[:0], array.array("i"), np.zeros(0)) is None


def test_check_platform():
    assert _bulkio._check_platform() is None
