# Fixture of the Batch tests: seeds a job in the stand-in batch service and opens a handle
# on it (disposed at the end). The reset around each test comes from tests/conftest.py.
import pytest

from quovrapy import _standin
from quovrapy._batch import Batch
from quovrapy._qvr import QVR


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
