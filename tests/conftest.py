# Shared fixtures of all test folders: a clean stand-in library around every test, a model
# of the stand-in, and a runner for code that needs a fresh interpreter. Folder-specific
# fixtures live in each folder's own conftest.py.
import contextlib
import os
import subprocess
import sys
import textwrap
import threading

import pytest

# The suite runs one worker per core, and many tests start a fresh interpreter: a BLAS thread pool
# per process only oversubscribes the machine (its threads spin at every NumPy import).
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")


def _standin_reset():
    # Only when a test already loaded the stand-in: tests of the runtime alone never load it.
    mod = sys.modules.get("quovrapy._standin")
    if mod is not None:
        mod.reset()


@pytest.fixture(autouse=True)
def _clean_standin():
    """Drops armed faults, call counters and batches before and after each test."""
    _standin_reset()
    yield
    _standin_reset()


@pytest.fixture
def model():
    """A new, empty stand-in Model (disposed afterwards)."""
    from quovrapy._problem import Model
    m = Model()
    yield m
    m.dispose()


@pytest.fixture
def run_fresh():
    """run_fresh(code, *python_flags) runs `code` in a new interpreter with this process's
    environment (PYTHONPATH included) and returns its stdout; a failure fails the test."""

    def run(code, *flags):
        p = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                           env=dict(os.environ), capture_output=True, text=True)
        assert p.returncode == 0, "exit %d\nstdout:\n%s\nstderr:\n%s" % (p.returncode, p.stdout, p.stderr)
        return p.stdout

    return run


@pytest.fixture
def refcheck():
    """refcheck(call, *args, raises=None, watch=(), types=(), **kwargs) repeats the call and
    asserts that no reference count, live-object count or allocation drifts (tests/refcheck.py)."""
    import refcheck as module
    return module.assert_flat


@pytest.fixture
def causecheck():
    """causecheck(call, *args, raises=TypeError, **kwargs) asserts that the chained error the
    call raises holds its cause as Python's `raise ... from` does, also when the call is made
    inside an `except` block (tests/refcheck.py)."""
    import refcheck as module
    return module.assert_cause_held_like_python


@pytest.fixture
def alongside():
    """`with alongside(step):` repeats step() in another thread while the block runs, with the
    interpreter switching threads as often as it can. step() must not raise.

    Assumes the GIL is on: the modules' objects are not synchronised, the interpreter lock
    serialises the two threads. A free-threaded interpreter turns it on when it loads them,
    unless told to keep it off (PYTHON_GIL=0); then these tests are skipped."""
    if not getattr(sys, "_is_gil_enabled", lambda: True)():
        pytest.skip("needs the GIL on: the objects the threads share are not synchronised")

    @contextlib.contextmanager
    def run(step):
        stop = threading.Event()

        def loop():
            while not stop.is_set():
                step()

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        thread = threading.Thread(target=loop)
        thread.start()
        try:
            yield
        finally:
            stop.set()
            thread.join()
            sys.setswitchinterval(interval)

    return run
