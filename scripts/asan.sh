#!/bin/sh
# Builds everything with AddressSanitizer (build-asan/, or LM_ASAN_DIR) and
# runs the whole test suite there: memory errors, double destruction of
# globals shared by two libraries, and leaks at exit fail the run.
set -e
cd "$(dirname "$0")/.."
DIR="${LM_ASAN_DIR:-build-asan}"
. scripts/lmbuild.sh
lm_configure "$DIR" -DLM_SANITIZE=address -DLM_BUILD_BENCH=OFF >/dev/null
cmake --build "$DIR" --parallel "${LM_JOBS:-$(nproc)}"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_odr_violation=2" \
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$DIR" --output-on-failure --parallel "${LM_JOBS:-$(nproc)}"
