#!/bin/sh
# Runs the whole test suite of the build made by scripts/setup.sh: the
# thread-sanitizer check of the document lock, every suite again under
# AddressSanitizer, the fuzz targets for a bounded time (FUZZ_SECONDS each,
# 0 skips), then every QtTest suite of the ordinary build through ctest.
# LM_JOBS limits the parallel build jobs and test runs of every step.
set -e
cd "$(dirname "$0")/.."
sh scripts/tsan.sh
sh scripts/asan.sh
if [ "${FUZZ_SECONDS:-20}" != 0 ]; then
    sh scripts/fuzz.sh
fi
ctest --test-dir build --output-on-failure --parallel "${LM_JOBS:-$(nproc)}" "$@"
