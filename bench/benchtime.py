"""Timing shared by the benchmark scripts (imported from bench/, the running script's folder).

Every figure is the minimum over several repeats with the garbage collector on, as users run.
"""
import gc
import time
import timeit


def best(fn, repeat=5):
    """Minimum wall time of fn() over the repeats; each result is released outside the timing."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
        del result
    return min(times)


def best_stmt(stmt, repeat, **ns):
    """Minimum time of one run of the statement `stmt` over the repeats, names taken from ns."""
    return min(timeit.repeat(stmt, setup="gc.enable()", number=1, repeat=repeat, globals=dict(ns, gc=gc)))
