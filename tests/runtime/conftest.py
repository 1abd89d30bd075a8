import os
import subprocess
import sys
import textwrap
import types

import pytest

# The probe reads its failure switch from this module when it initialises.
sys.modules.setdefault("rtprobe_config", types.SimpleNamespace(FAIL=False))


@pytest.fixture
def fresh():
    """Run a snippet in a new interpreter (module state is process-wide); returns stdout."""

    def run(code, *flags):
        prelude = "import sys, types\nsys.modules['rtprobe_config'] = types.SimpleNamespace(FAIL=False)\n"
        p = subprocess.run([sys.executable, *flags, "-c", prelude + textwrap.dedent(code)],
                           env=dict(os.environ), capture_output=True, text=True)
        assert p.returncode == 0, p.stdout + p.stderr
        return p.stdout

    return run
