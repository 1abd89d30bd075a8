# Fixtures of the Batch tests: a clean batch service per test and a helper that seeds a
# job and opens a handle on it (disposed at the end). Not the shared platform fixtures.
import pytest

from quovrapy import _standin
from quovrapy._batch import Batch
from quovrapy._qvr import QVR


@pytest.fixture(autouse=True)
def clean_service():
    _standin.reset()
    yield


@pytest.fixture
def job():
    """job(batch_id="job-1", status=SUBMITTED, **define_kwargs) -> an open Batch."""
    opened = []

    def make(batch_id="job-1", status=QVR.BATCH_SUBMITTED, **kw):
        _standin.define_batch(batch_id, status, **kw)
        b = Batch(batch_id)
        opened.append(b)
        return b

    yield make
    _standin.reset()  # drop faults a test may have left armed
    for b in opened:
        b.dispose()
