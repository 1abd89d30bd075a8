#!/usr/bin/env bash
# Installs the package (with the platform stand-in) and its build and test dependencies,
# then runs the whole test suite against the installed package. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "scikit-build-core>=0.8" "cmake>=3.18" ninja "numpy>=2" "scipy>=1.9" "pytest>=7" "hypothesis>=6"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
python3 -m pytest tests -q "$@"
