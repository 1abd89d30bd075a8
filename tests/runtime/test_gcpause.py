"""The collector pause around element loops that create objects (rt::GcPause)."""
import gc
import sys

import numpy as np
import pytest

import refcheck

import quovrapy._rtprobe as probe


@pytest.fixture
def collector():
    """Restores the collector state the test found."""
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("enabled_before", [True, False], ids=["collector on", "collector off"])
@pytest.mark.parametrize("fail_at", [-1, 4], ids=["success", "error mid-loop"])
def test_loop_runs_paused_and_restores_the_previous_state(collector, enabled_before, fail_at):
    (gc.enable if enabled_before else gc.disable)()
    arr = np.empty((3, 4), object)[:, ::2]
    if fail_at < 0:
        assert probe.make_lists(arr, fail_at) is False  # what the loop saw
        assert [c[0] for c in arr.flat] == list(range(6))
    else:
        with pytest.raises(ValueError, match="^requested failure$"):
            probe.make_lists(arr, fail_at)
        assert [c[0] if c is not None else None for c in arr.flat] == [0, 1, 2, 3, None, None]
    assert gc.isenabled() is enabled_before


def test_objects_made_while_paused_are_still_collected(collector):
    gc.enable()
    arr = np.empty(10, object)
    probe.make_lists(arr, -1)
    assert all(c[1] is c for c in arr)  # each one a reference cycle
    gc.collect()
    arr[...] = None
    assert gc.collect() >= 10


@pytest.mark.parametrize("fail_at", [-1, 3], ids=["success", "error mid-loop"])
def test_repeated_loops_leave_nothing_behind(collector, fail_at):
    gc.enable()
    arr = np.empty((4, 5), object)[:, ::2]

    def live_objects_after_one_loop():
        try:
            probe.make_lists(arr, fail_at)
        except ValueError:
            pass
        gc.collect()
        return len(gc.get_objects())

    live_objects_after_one_loop()
    refs = sys.getrefcount(arr)
    with refcheck.only_new_objects():
        counts = [live_objects_after_one_loop() for _ in range(20)]
    assert max(counts) == min(counts)
    assert sys.getrefcount(arr) == refs
