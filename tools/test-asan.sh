#!/usr/bin/env bash
# Builds with AddressSanitizer + UBSan into build/dev-asan and runs the tests there.
#   tools/test-asan.sh [pytest arguments, e.g. tests/propio]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh asan >/dev/null
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
# CPython itself is not leak-clean at exit, so leak detection stays off.
LD_PRELOAD="$asan:$ubsan" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  PYTHONPATH="$PWD/build/dev-asan/pkg" python3 -m pytest -q -p no:cacheprovider "${@:-tests}"
