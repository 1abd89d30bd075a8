"""The reference-count and memory loop of the native entry points: a call, whether it returns
or raises, must leave the watched objects' reference counts, the number of live objects and
the memory traced to the calling test file where they were."""
import gc
import sys
import tracemalloc


def run(call):
    try:
        call()
    except Exception:
        pass


def blocks_allocated_in(snapshot, filename):
    """Live blocks whose most recent Python frame is in `filename`: what native code called
    from there allocated (allocations of NumPy's or SciPy's own Python code are theirs)."""
    return sum(stat.count for stat in snapshot.filter_traces([tracemalloc.Filter(True, filename)]).statistics("filename"))


def assert_leaves_nothing_behind(call, watched, filename, rounds=600):
    for _ in range(5):
        run(call)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    live = len(gc.get_objects())
    tracemalloc.start()
    try:
        # Two equal batches: caches and free lists settle in the first, a leak grows in both.
        counts = []
        for _ in range(2):
            for _ in range(rounds):
                run(call)
            gc.collect()
            counts.append(blocks_allocated_in(tracemalloc.take_snapshot(), filename))
        grown = counts[1] - counts[0]
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == refs
    assert len(gc.get_objects()) - live < rounds // 10
    assert grown < rounds // 4, grown
