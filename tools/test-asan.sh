#!/usr/bin/env bash
# Builds with AddressSanitizer + UBSan into build/dev-asan and runs the tests there.
#   tools/test-asan.sh [pytest arguments, e.g. tests/propio]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh asan >/dev/null
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  [ -f "$lib" ] || { echo "test-asan.sh: the compiler's sanitizer runtime $lib is not installed" >&2; exit 1; }
done
# PYTHONMALLOC=malloc: Python objects come from malloc, so ASan sees a use of a freed one
# (with pymalloc the memory stays in Python's own pools and such a use goes unreported).
# --capture=sys: pytest leaves file descriptor 2 alone, so a sanitizer report reaches the
# terminal instead of a capture file that the abort discards.
# CPython itself is not leak-clean at exit, so leak detection stays off.
# QUOVRAPY_REFCHECK_CALLS: the reference-count loops make a few calls each here, taking every
# path again under the sanitizers; their thousands of calls are the release run's.
QUOVRAPY_REFCHECK_CALLS=${QUOVRAPY_REFCHECK_CALLS:-3} PYTHONMALLOC=malloc LD_PRELOAD="$asan:$ubsan" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  PYTHONPATH="$PWD/build/dev-asan/pkg" python3 -m pytest -q -p no:cacheprovider --capture=sys "${@:-tests}"
