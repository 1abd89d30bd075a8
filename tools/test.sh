#!/usr/bin/env bash
# Builds the package (with the platform stand-in and the runtime's test probe modules), installs
# it into build/test/pkg and runs the whole test suite against it, with the Python this is run
# with. That environment keeps the NumPy and SciPy it has, 1.x or 2.x; only what is missing
# (NumPy, SciPy, pytest, pytest-xdist, hypothesis) is installed into it. The tests run in one
# worker process per core; `-n 0` runs them serially in this process. Extra arguments go to
# pytest (a later -n wins). QUOVRAPY_WERROR=ON makes compiler warnings errors (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
pip=(python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore)
need=()
python3 -c 'import numpy' 2>/dev/null || need+=("numpy>=1.23")
python3 -c 'import scipy' 2>/dev/null || need+=("scipy>=1.9")
python3 -c 'import pytest' 2>/dev/null || need+=("pytest>=7")
python3 -c 'import xdist' 2>/dev/null || need+=("pytest-xdist")
python3 -c 'import hypothesis' 2>/dev/null || need+=("hypothesis>=6")
if [ ${#need[@]} -gt 0 ]; then
  "${pip[@]}" "${need[@]}"
fi
# The build needs NumPy 2's headers. When this environment has NumPy 2, the build backend and
# CMake, pip builds in it; otherwise pip builds in an isolated environment of its own, which
# fetches what pyproject.toml names (NumPy 2 among them).
isolation=(--no-build-isolation)
python3 - <<'PY' 2>/dev/null || isolation=()
import shutil, sys
import numpy, scikit_build_core
sys.exit(int(numpy.__version__.split(".")[0]) < 2 or not shutil.which("cmake"))
PY
# The build directory of pip's own environments differs from this one's: each keeps its own.
kind=local
[ ${#isolation[@]} -gt 0 ] || kind=isolated
rm -rf build/test/pkg
"${pip[@]}" --no-deps --target build/test/pkg "${isolation[@]}" \
  --config-settings=build-dir="build/test/$kind-{wheel_tag}" --config-settings=cmake.define.QUOVRAPY_TEST_MODULES=ON \
  --config-settings=cmake.define.QUOVRAPY_WERROR="${QUOVRAPY_WERROR:-OFF}" .
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
PYTHONPATH="$PWD/build/test/pkg${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest tests -q -n "$jobs" "$@"
