# Tests of the Batch handle itself: opening, attribute reads and refused writes, equality,
# representation, dir(), release (dispose, close, with, finalisation) and the refusals
# of a released handle. Job operations and the JSON solution: test_jobs.py.
import gc
import sys

import pytest

from quovrapy import _standin
from quovrapy._batch import Batch
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import Env, quovra
from quovrapy._qvr import QVR

FREED = (0, "Batch has already been freed")
BATCH_FUNCTIONS = ["QVRgetbatch", "QVRgetbatchenv", "QVRgetbatchattrflags", "QVRgetbatchintattr",
                   "QVRgetbatchstrattr", "QVRgetnumbatchattributes", "QVRgetbatchattrname", "QVRabortbatch",
                   "QVRretrybatch", "QVRdiscardbatch", "QVRupdatebatch", "QVRfreebatch",
                   "QVRgetbatchjsonsolution", "QVRwritebatchjsonsolution", "QVRfree"]


def test_open_reads_the_jobs_attributes(job):
    b = job("job-7", QVR.BATCH_FAILED, error_code=42, error_message="solver crashed")
    assert (b.BatchID, b.BatchStatus, b.BatchErrorCode, b.BatchErrorMessage) == (
        "job-7", QVR.BATCH_FAILED, 42, "solver crashed")
    assert b._uenv is quovra._getdefaultenv()


@pytest.mark.parametrize("name", ["BatchStatus", "batchstatus", "BATCHSTATUS"])
def test_attribute_names_ignore_case(job, name):
    assert getattr(job(status=QVR.BATCH_COMPLETED), name) == QVR.BATCH_COMPLETED


def test_id_is_the_str_of_the_argument():
    _standin.define_batch("123", QVR.BATCH_CREATED)
    with Batch(123) as a, Batch("123") as b:
        assert a.BatchID == "123" and a == b


def test_explicit_env_is_kept_and_reports_errors():
    env = Env()
    _standin.define_batch("j", QVR.BATCH_CREATED)
    with Batch("j", env) as b:
        assert b._uenv is env
        with pytest.raises(AttributeError, match="(?i)foo"):
            b.Foo


@pytest.mark.parametrize("batch_id, fault, code", [
    ("unknown", None, QVR.ERROR_UNKNOWN_BATCH),
    ("known", ("QVRgetbatch", 977, "service down"), 977),
])
def test_failed_open_raises_with_env_and_leaves_released_object(batch_id, fault, code):
    _standin.define_batch("known", QVR.BATCH_CREATED)
    if fault:
        _standin.fail_next(*fault)
    b = Batch.__new__(Batch)
    with pytest.raises(QuovraError) as e:
        b.__init__(batch_id)
    assert e.value.args == (code, quovra._getdefaultenv())
    assert repr(b) == "<quovrapy.Batch, invalid or closed state>"
    b.dispose()
    del b
    gc.collect()
    assert _standin.calls("QVRfreebatch") == 0


def test_unknown_attribute_is_attribute_error_until_released(job):
    b = job()
    with pytest.raises(AttributeError, match="(?i)nosuchthing"):
        b.NoSuchThing
    assert not hasattr(b, "NoSuchThing")
    assert not hasattr(b, "_private_probe")  # "_" names not in the dict also ask the library
    b.dispose()
    with pytest.raises(QuovraError) as e:
        hasattr(b, "NoSuchThing")
    assert e.value.args == FREED


@pytest.mark.parametrize("function, attr", [
    ("QVRgetbatchattrflags", "BatchStatus"),
    ("QVRgetbatchintattr", "BatchErrorCode"),
    ("QVRgetbatchstrattr", "BatchErrorMessage"),
])
def test_failed_read_raises_attribute_error_with_env_message(job, function, attr):
    b = job()
    _standin.fail_next(function, 981, "read refused by the service")
    with pytest.raises(AttributeError, match="^read refused by the service$"):
        getattr(b, attr)


def test_read_of_unserved_type_is_internal_error(job):
    with pytest.raises(QuovraError) as e:
        job().BatchRuntime  # a double-valued batch attribute
    assert e.value.args == (QVR.INTERNAL, "Unexpected internal error")


def test_null_string_with_success_reads_as_empty(job):
    b = job()
    _standin.fail_next("QVRgetbatchstrattr", 0, "")  # status 0, out text left NULL
    assert b.BatchErrorMessage == ""


@pytest.mark.parametrize("name, exc, text", [
    ("BatchStatus", AttributeError, "Attribute 'BatchStatus' cannot be set"),
    ("batchSTATUS", AttributeError, "Attribute 'batchSTATUS' cannot be set"),
    ("BatchTag", QuovraError, "Unexpected internal error"),  # settable flag: still refused
    ("NoSuchThing", AttributeError, "nosuchthing"),  # the library's message
])
def test_batch_attributes_are_never_written(job, name, exc, text):
    b = job()
    with pytest.raises(exc) as e:
        setattr(b, name, 1)
    assert text in str(e.value)
    assert b.BatchStatus == QVR.BATCH_SUBMITTED and name not in vars(b)


def test_underscore_names_go_to_the_instance_dict_even_when_released(job):
    b = job()
    b._note = 1
    b.dispose()
    b._later = 2
    assert vars(b)["_note"] == 1 and b._later == 2
    with pytest.raises(QuovraError) as e:
        b.BatchStatus = 3
    assert e.value.args == FREED
    with pytest.raises(IndexError):
        setattr(b, "", 1)


def test_equality_by_batch_id_and_unhashable(job):
    a, a2, other = job("A"), job("A"), job("B")
    assert a == a2 and not (a != a2)
    assert a != other
    assert (a == "A") is False
    with pytest.raises(TypeError):
        {a}
    other.dispose()
    with pytest.raises(QuovraError):
        a == other


def test_repr_shows_id_then_released_state(job):
    b = job("job-xy")
    assert repr(b) == "<quovrapy.Batch, ID job-xy>"
    b.close()
    assert repr(b) == "<quovrapy.Batch, invalid or closed state>"


def test_dir_lists_library_class_and_instance_names(job):
    b = job()
    names = dir(b)
    assert names == sorted(set(names))
    assert {"BatchErrorCode", "BatchErrorMessage", "BatchID", "BatchStatus", "BatchTag",
            "abort", "getJSONSolution", "_cbatch", "_cenv", "_uenv"} <= set(names)
    assert "batchstatus" not in names


def test_dir_skips_a_name_the_library_fails_to_give(job):
    b = job()
    _standin.fail_next("QVRgetbatchattrname", 982, "")  # the first name: BatchErrorCode
    names = dir(b)
    assert "BatchErrorCode" not in names and "BatchErrorMessage" in names
    _standin.fail_next("QVRgetbatchattrname", 0, "")  # success with a NULL name
    assert "BatchErrorCode" not in dir(b)


def test_dir_of_released_batch_asks_the_library_nothing(job):
    b = job()
    b.dispose()
    _standin.reset_counters()
    names = dir(b)
    assert "_cbatch" in names and "dispose" in names and "BatchStatus" not in names
    assert [f for f in BATCH_FUNCTIONS if _standin.calls(f)] == []


def test_dispose_is_idempotent_and_frees_once(job):
    b = job()
    b.dispose()
    b.dispose()
    with b:
        pass
    assert _standin.calls("QVRfreebatch") == 1
    assert (b._cbatch, b._cenv, b._uenv) == (None, None, None)


def test_failed_free_still_releases_and_raises_with_self(job):
    b = job()
    _standin.fail_next("QVRfreebatch", 983, "free refused")
    with pytest.raises(QuovraError) as e:
        b.dispose()
    assert e.value.args == (983, b)
    assert (b._cbatch, b._cenv, b._uenv) == (None, None, None)
    b.dispose()
    assert _standin.calls("QVRfreebatch") == 1


def test_dispose_frees_batch_before_dropping_its_only_env():
    # The environment lives only through the batch; dropping it first would free the
    # library environment (and with it the batch handle) before QVRfreebatch runs.
    _standin.define_batch("j", QVR.BATCH_CREATED)
    b = Batch("j", Env())
    b.dispose()
    assert _standin.calls("QVRfreebatch") == 1


def test_with_block_closes_and_propagates(job):
    b = job()
    with pytest.raises(KeyError):
        with b as inside:
            assert inside is b
            raise KeyError("boom")
    assert b._cbatch is None and _standin.calls("QVRfreebatch") == 1


def test_finalisation_frees_the_handle(job):
    _standin.define_batch("j", QVR.BATCH_CREATED)
    b = Batch("j")
    del b
    gc.collect()
    assert _standin.calls("QVRfreebatch") == 1


def test_failed_free_in_finaliser_is_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    _standin.define_batch("j", QVR.BATCH_CREATED)
    b = Batch("j")
    _standin.fail_next("QVRfreebatch", 984, "free refused")
    del b
    gc.collect()
    assert len(seen) == 1 and isinstance(seen[0].exc_value, QuovraError)
    assert seen[0].exc_value.args[0] == 984


@pytest.mark.parametrize("use", [
    lambda b: b.BatchStatus,
    lambda b: setattr(b, "BatchStatus", 1),
    lambda b: b.abort(),
    lambda b: b.retry(),
    lambda b: b.discard(),
    lambda b: b.update(),
    lambda b: b.getJSONSolution(),
    lambda b: b.writeJSONSolution("never.json"),
], ids=["get", "set", "abort", "retry", "discard", "update", "json", "write"])
def test_released_handle_refuses_without_library_call(job, use, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    b = job(status=QVR.BATCH_COMPLETED, json="{}")
    b.dispose()
    _standin.reset_counters()
    with pytest.raises(QuovraError) as e:
        use(b)
    assert e.value.args == FREED
    assert [f for f in BATCH_FUNCTIONS if _standin.calls(f)] == []
    assert not (tmp_path / "never.json").exists()


def test_reinit_frees_the_first_handle(job):
    b = job("first")
    _standin.define_batch("second", QVR.BATCH_COMPLETED)
    b.__init__("second")
    assert b.BatchID == "second" and _standin.calls("QVRfreebatch") == 1
    with pytest.raises(QuovraError):
        b.__init__("missing")  # a failed reopen keeps the open handle as it was
    assert b.BatchID == "second" and _standin.calls("QVRfreebatch") == 1


def test_instance_without_cbatch_does_not_recurse():
    b = object.__new__(Batch)  # __new__ skipped: _cbatch was never set
    with pytest.raises(QuovraError) as e:
        b.BatchStatus
    assert e.value.args == FREED
    assert repr(b) == "<quovrapy.Batch, invalid or closed state>"
    b.dispose()


@pytest.mark.parametrize("name", ["batchstatus\0x", "BatchID\0"])
def test_attribute_names_with_nul_are_refused(job, name):
    b = job()
    _standin.reset_counters()
    with pytest.raises(ValueError):
        getattr(b, name)
    with pytest.raises(ValueError):
        setattr(b, name, 1)
    assert _standin.calls("QVRgetbatchattrflags") == 0


def test_batch_id_with_nul_is_refused_before_the_library():
    _standin.define_batch("a", QVR.BATCH_CREATED)
    with pytest.raises(ValueError):
        Batch("a\0b")
    assert _standin.calls("QVRgetbatch") == 0


def test_docstrings():
    doc = Batch.__doc__
    assert "Quovra batch object" in doc
    for line in ["abort(): Abort the execution of the batch request.",
                 "discard(): Discard all related information to the batch from the Jobhub.",
                 "dispose(): Free local resources associated with the object.",
                 "getJSONSolution(): Get the solution of the batch request in JSON format.",
                 "update(): Refresh all local attributes from the Jobhub.",
                 "Last error code for the batch object.", "Last error string for the batch object.",
                 "ID of the associated batch request.", "Batch object status."]:
        assert line in doc
    assert Batch.close.__doc__.startswith("ROUTINE:")
    assert Batch.close.__doc__.endswith("Synonymous to Batch.dispose()")
    for m in ["dispose", "abort", "retry", "discard", "update", "getJSONSolution", "writeJSONSolution"]:
        d = getattr(Batch, m).__doc__
        assert all(s in d for s in ("ROUTINE:", "PURPOSE:", "ARGUMENTS:", "RETURN VALUE:", "EXAMPLE:")), m
    assert "NOTES:" in Batch.dispose.__doc__


@pytest.mark.parametrize("helper, use", [
    ("_stringtobytes", lambda b: b.BatchStatus),
    ("_stringtobytes", lambda b: setattr(b, "BatchStatus", 1)),
    ("_stringtobytes", lambda b: b.writeJSONSolution("never.json")),
    ("_bytestostring", lambda b: dir(b)),
], ids=["get", "set", "write", "dir"])
def test_batch_released_by_a_helper_mid_call_never_reaches_the_library(monkeypatch, tmp_path, helper, use):
    # The helpers are Python code run between reading the handle and the library call;
    # the handle (and the only reference to its environment) may be gone when they return.
    import quovrapy._batch as batch_module
    monkeypatch.chdir(tmp_path)
    _standin.define_batch("j", QVR.BATCH_COMPLETED, json="{}")
    b = Batch("j", Env())
    real = getattr(batch_module, helper)

    def releasing(value):
        if b._cbatch is not None:
            b.dispose()
            _standin.reset_counters()
        return real(value)

    monkeypatch.setattr(batch_module, helper, releasing)
    try:
        use(b)
    except QuovraError as e:
        assert e.args == FREED
    assert b._cbatch is None
    assert [f for f in BATCH_FUNCTIONS if _standin.calls(f)] == []
    assert not (tmp_path / "never.json").exists()


def test_reinit_that_cannot_store_the_new_handle_keeps_the_old_one():
    class Stubborn(Batch):
        def __setattr__(self, name, value):
            if name == "_cbatch" and value is not None and self._cbatch is not None:
                raise RuntimeError("refused")
            Batch.__setattr__(self, name, value)

    _standin.define_batch("first", QVR.BATCH_CREATED)
    _standin.define_batch("second", QVR.BATCH_CREATED)
    b = Stubborn("first")
    with pytest.raises(RuntimeError):
        b.__init__("second")
    assert b.BatchID == "first"
    b.dispose()  # frees the first handle, which must still be live
    assert _standin.calls("QVRfreebatch") == 2
