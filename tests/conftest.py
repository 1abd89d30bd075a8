# Shared fixtures of all test folders: a clean stand-in library around every test, a model
# of the stand-in, and a runner for code that needs a fresh interpreter. Folder-specific
# fixtures live in each folder's own conftest.py.
import os
import subprocess
import sys
import textwrap

import pytest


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
