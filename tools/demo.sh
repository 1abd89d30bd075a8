#!/usr/bin/env bash
# Installs the package (with the platform stand-in) and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "scikit-build-core>=0.8" "cmake>=3.18" ninja "numpy>=2" "scipy>=1.9"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
python3 examples/demo.py
