#!/usr/bin/env bash
# Development build without pip: configures, builds and installs the package into
# build/dev[-asan]/pkg, which the tests then import (PYTHONPATH).
#   tools/build.sh          optimised build
#   tools/build.sh asan     AddressSanitizer + UBSan build
# Both include the runtime's test probe modules. QUOVRAPY_WERROR=ON makes warnings errors (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
dir=build/dev
args=(-DCMAKE_BUILD_TYPE=Release)
if [ "$kind" = asan ]; then
  dir=build/dev-asan
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOVRAPY_SANITIZE=ON)
fi
# What the build needs (pip's --no-build-isolation installs rely on the same): CMake, and
# NumPy >= 2 for its headers.
need=()
command -v cmake >/dev/null || need+=("cmake>=3.18")
python3 -c 'import numpy, sys; sys.exit(int(numpy.__version__.split(".")[0]) < 2)' 2>/dev/null || need+=("numpy>=2")
if [ ${#need[@]} -gt 0 ]; then
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "${need[@]}"
fi
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$dir" "${gen[@]}" "${args[@]}" -DQUOVRAPY_TEST_MODULES=ON \
  -DQUOVRAPY_WERROR="${QUOVRAPY_WERROR:-OFF}" -DCMAKE_INSTALL_PREFIX="$PWD/$dir/pkg" \
  -DPython3_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)"
cmake --install "$dir" >/dev/null
echo "built into $dir/pkg"
