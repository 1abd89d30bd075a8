# Tests of the job operations of a Batch (abort, retry, discard, update) against the
# stand-in batch service, and of its JSON solution as text and as file. The handle's
# own behaviour (attributes, release, equality): test_handle.py.
import json

import pytest

from quovrapy import _standin
from quovrapy._batch import Batch
from quovrapy._errkit import QuovraError
from quovrapy._qvr import QVR

SOLUTION = {"SolutionInfo": {"Status": 2, "ObjVal": 1.5}, "Vars": [{"VarName": "x", "X": 0.5}],
            "Note": "Lösung ✓"}


@pytest.mark.parametrize("start, op, end", [
    (QVR.BATCH_CREATED, "abort", QVR.BATCH_ABORTED),
    (QVR.BATCH_SUBMITTED, "abort", QVR.BATCH_ABORTED),
    (QVR.BATCH_ABORTED, "retry", QVR.BATCH_SUBMITTED),
    (QVR.BATCH_FAILED, "retry", QVR.BATCH_SUBMITTED),
])
def test_operation_changes_state_seen_after_update(job, start, op, end):
    b = job("j", start)
    assert getattr(b, op)() is None
    assert _standin.batch_status("j") == end
    assert b.BatchStatus == start  # the local copy changes only with update()
    b.update()
    assert b.BatchStatus == end


@pytest.mark.parametrize("start, op", [
    (QVR.BATCH_COMPLETED, "abort"),
    (QVR.BATCH_FAILED, "abort"),
    (QVR.BATCH_SUBMITTED, "retry"),
    (QVR.BATCH_COMPLETED, "retry"),
])
def test_operation_refused_in_wrong_state(job, start, op):
    b = job("j", start)
    with pytest.raises(QuovraError) as e:
        getattr(b, op)()
    assert e.value.args == (QVR.ERROR_BATCH_STATE, b)
    assert _standin.batch_status("j") == start


@pytest.mark.parametrize("op, function", [
    (lambda b: b.abort(), "QVRabortbatch"),
    (lambda b: b.retry(), "QVRretrybatch"),
    (lambda b: b.discard(), "QVRdiscardbatch"),
    (lambda b: b.update(), "QVRupdatebatch"),
    (lambda b: b.getJSONSolution(), "QVRgetbatchjsonsolution"),
    (lambda b: b.writeJSONSolution("out.json"), "QVRwritebatchjsonsolution"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_library_failure_raises_with_status_and_self(job, op, function, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    b = job("j", QVR.BATCH_FAILED, json="{}")  # a state in which retry would succeed
    _standin.fail_next(function, 991, "service refused")
    with pytest.raises(QuovraError) as e:
        op(b)
    assert e.value.args == (991, b)
    assert _standin.batch_status("j") == QVR.BATCH_FAILED
    assert not (tmp_path / "out.json").exists()


def test_update_refreshes_every_attribute(job):
    b = job("j", QVR.BATCH_SUBMITTED)
    _standin.define_batch("j", QVR.BATCH_FAILED, error_code=17, error_message="out of memory")
    assert (b.BatchStatus, b.BatchErrorCode, b.BatchErrorMessage) == (QVR.BATCH_SUBMITTED, 0, "")
    b.update()
    assert (b.BatchStatus, b.BatchErrorCode, b.BatchErrorMessage) == (QVR.BATCH_FAILED, 17, "out of memory")


def test_discard_removes_the_job_data(job):
    b = job("j", QVR.BATCH_COMPLETED, json="{}")
    b.discard()
    assert _standin.batch_status("j") == -2
    for use in (b.update, b.getJSONSolution, b.abort):
        with pytest.raises(QuovraError) as e:
            use()
        assert e.value.args == (QVR.ERROR_DATA_NOT_AVAILABLE, b)
    with pytest.raises(AttributeError, match="discarded"):
        b.BatchStatus
    with pytest.raises(QuovraError) as e:
        Batch("j")
    assert e.value.args[0] == QVR.ERROR_DATA_NOT_AVAILABLE


def test_json_solution_text_is_returned_and_freed(job):
    text = json.dumps(SOLUTION, ensure_ascii=False)
    b = job("j", QVR.BATCH_COMPLETED, json=text)
    assert json.loads(b.getJSONSolution()) == SOLUTION
    assert _standin.outstanding_allocs() == 0 and _standin.calls("QVRfree") == 1


def test_json_invalid_utf8_raises_after_freeing(job):
    b = job("j", QVR.BATCH_COMPLETED, json=b'{"x": "\xff\xfe"}')
    with pytest.raises(UnicodeDecodeError):
        b.getJSONSolution()
    assert _standin.outstanding_allocs() == 0 and _standin.calls("QVRfree") == 1


def test_json_of_unfinished_job_is_refused_and_nothing_freed(job):
    b = job("j", QVR.BATCH_SUBMITTED, json="{}")
    with pytest.raises(QuovraError) as e:
        b.getJSONSolution()
    assert e.value.args == (QVR.ERROR_BATCH_STATE, b)
    assert _standin.calls("QVRfree") == 0


@pytest.mark.parametrize("null_text", [False, True])
def test_json_empty_and_null_text_read_as_empty(job, null_text):
    b = job("j", QVR.BATCH_COMPLETED, json="")
    if null_text:
        _standin.fail_next("QVRgetbatchjsonsolution", 0, "")  # status 0, text left NULL
    assert b.getJSONSolution() == ""
    assert _standin.outstanding_allocs() == 0


@pytest.mark.parametrize("as_name", [str, lambda p: str(p).encode(), lambda p: bytearray(str(p).encode())],
                         ids=["str", "bytes", "bytearray"])
def test_write_json_solution_file(job, tmp_path, as_name):
    raw = json.dumps(SOLUTION, ensure_ascii=False).encode()
    b = job("j", QVR.BATCH_COMPLETED, json=raw)
    target = tmp_path / "sol.json"
    assert b.writeJSONSolution(as_name(target)) is None
    assert target.read_bytes() == raw


def test_write_json_to_unwritable_path_fails(job, tmp_path):
    b = job("j", QVR.BATCH_COMPLETED, json="{}")
    with pytest.raises(QuovraError) as e:
        b.writeJSONSolution(str(tmp_path / "no-such-dir" / "sol.json"))
    assert e.value.args == (QVR.ERROR_FILE_WRITE, b)


def test_write_json_file_name_with_nul_is_refused(job, tmp_path):
    b = job("j", QVR.BATCH_COMPLETED, json="{}")
    with pytest.raises(ValueError):
        b.writeJSONSolution(str(tmp_path / "a.json") + "\0.txt")
    assert list(tmp_path.iterdir()) == []
    assert _standin.calls("QVRwritebatchjsonsolution") == 0


def test_write_json_file_name_of_wrong_type(job):
    b = job("j", QVR.BATCH_COMPLETED, json="{}")
    with pytest.raises(TypeError):
        b.writeJSONSolution(12)
    assert _standin.calls("QVRwritebatchjsonsolution") == 0
