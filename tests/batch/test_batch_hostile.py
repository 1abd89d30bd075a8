# Hostile users of Batch: a subclass whose __setattr__ disposes the batch while __init__
# stores a new handle, and threads reading a batch that another thread reopens and releases.
# Every handle the library hands out must be freed exactly once.
import pytest

from quovrapy import _standin
from quovrapy._batch import Batch
from quovrapy._errkit import QuovraError
from quovrapy._qvr import QVR

FREED = (0, "Batch has already been freed")


class DisposesBeforeStoring(Batch):
    def __setattr__(self, name, value):
        if name == "_cbatch" and value is not None and self._cbatch is not None:
            self.dispose()  # frees the old handle, then the new one is stored
        Batch.__setattr__(self, name, value)


class DisposesAfterStoring(Batch):
    def __setattr__(self, name, value):
        Batch.__setattr__(self, name, value)
        if name == "_cbatch" and value is not None and self.__dict__.get("_armed"):
            self.dispose()  # frees the handle just stored


def reopen(cls):
    _standin.define_batch("first", QVR.BATCH_CREATED)
    _standin.define_batch("second", QVR.BATCH_COMPLETED)
    b = cls("first")
    b._armed = True
    _standin.reset_counters()
    try:
        b.__init__("second")
        return b, None
    except QuovraError as e:
        return b, e.args


# (subclass, the batch open afterwards, what __init__ raised)
@pytest.mark.parametrize("cls, open_on, raised", [
    (DisposesBeforeStoring, "second", None),
    (DisposesAfterStoring, None, FREED),
], ids=["before", "after"])
def test_reinit_whose_store_disposes_the_batch_frees_each_handle_once(cls, open_on, raised):
    b, error = reopen(cls)
    assert error == raised
    assert (b.BatchID if b._cbatch is not None else None) == open_on
    assert _standin.calls("QVRgetbatchenv") == (1 if open_on else 0)  # never for a freed handle
    b.dispose()
    assert _standin.calls("QVRfreebatch") == 2 and _standin.live_batches() == 0


def test_threads_reading_a_batch_another_thread_reopens_and_releases(alongside):
    _standin.define_batch("job", QVR.BATCH_COMPLETED, json="{}")
    b = Batch("job")
    seen, bad = [], []

    def read():
        try:
            seen.append(b.BatchStatus)
            b.getJSONSolution()
            dir(b)
        except Exception as e:  # a released batch refuses; nothing else may happen
            if not (isinstance(e, QuovraError) and e.args == FREED):
                bad.append(e)

    with alongside(read):
        for k in range(300):
            b.__init__("job") if k % 3 else b.dispose()
    b.dispose()
    assert bad == [] and set(seen) <= {QVR.BATCH_COMPLETED}
    assert _standin.live_batches() == 0 and _standin.outstanding_allocs() == 0
    assert _standin.calls("QVRfreebatch") == _standin.calls("QVRgetbatch")
