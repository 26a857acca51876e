#!/bin/sh
# Runs the whole test suite of the build made by scripts/setup.sh: the
# thread-sanitizer check of the document lock, the fuzz targets for a bounded
# time (FUZZ_SECONDS each, 0 skips), then every QtTest suite through ctest.
set -e
cd "$(dirname "$0")/.."
if [ -f scripts/tsan.sh ]; then
    sh scripts/tsan.sh
fi
if [ -f scripts/fuzz.sh ] && [ "${FUZZ_SECONDS:-20}" != 0 ]; then
    sh scripts/fuzz.sh
fi
ctest --test-dir build --output-on-failure --parallel "$(nproc)" "$@"
