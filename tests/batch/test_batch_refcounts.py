# Reference counts of Batch: every member, on its success and error paths, leaves its
# arguments, results, live objects and the library's JSON texts as it found them.
import pytest

from quovrapy import _standin
from quovrapy._batch import Batch
from quovrapy._errkit import QuovraError
from quovrapy._nucleus import Env
from quovrapy._qvr import QVR


@pytest.fixture
def done():
    _standin.define_batch("done", QVR.BATCH_COMPLETED, json='{"x": 1}')
    _standin.define_batch("open", QVR.BATCH_SUBMITTED)
    b = Batch("done")
    yield b
    b.dispose()


# (call, arguments from the fixture batch b and a path, exception of the error path or None)
CALLS = [
    ("open", Batch, lambda b, p: ("done",), None),
    ("open with env", Batch, lambda b, p: ("done", b._uenv), None),
    ("open unknown", Batch, lambda b, p: ("missing",), QuovraError),
    ("reopen", Batch.__init__, lambda b, p: (b, "done"), None),
    ("read", getattr, lambda b, p: (b, "BatchStatus"), None),
    ("read text", getattr, lambda b, p: (b, "BatchID"), None),
    ("read unknown", getattr, lambda b, p: (b, "Nope"), AttributeError),
    ("write", setattr, lambda b, p: (b, "BatchStatus", 1), AttributeError),
    ("write private", setattr, lambda b, p: (b, "_mine", 1), None),
    ("json", Batch.getJSONSolution, lambda b, p: (b,), None),
    ("json file", Batch.writeJSONSolution, lambda b, p: (b, str(p / "sol.json")), None),
    ("abort finished", Batch.abort, lambda b, p: (b,), QuovraError),
    ("update", Batch.update, lambda b, p: (b,), None),
    ("dir", dir, lambda b, p: (b,), None),
    ("repr", repr, lambda b, p: (b,), None),
    ("equal", Batch.__eq__, lambda b, p: (b, b), None),
    ("open and close", lambda: Batch("done").close(), lambda b, p: (), None),
    ("with block", lambda: Batch("done").__enter__().__exit__(None, None, None), lambda b, p: (), None),
]


@pytest.mark.parametrize("what, call, make_args, raises", CALLS, ids=[c[0] for c in CALLS])
def test_references_stay_flat(done, tmp_path, refcheck, what, call, make_args, raises):
    refcheck(call, *make_args(done, tmp_path), raises=raises, types=(Batch, Env))


def test_released_batch_references_stay_flat(done, refcheck):
    done.dispose()
    refcheck(getattr, done, "BatchStatus", raises=QuovraError)
    refcheck(Batch.getJSONSolution, done, raises=QuovraError)
    refcheck(Batch.dispose, done)
