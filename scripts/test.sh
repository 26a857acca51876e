#!/bin/sh
# Runs the whole test suite of the build made by scripts/setup.sh.
set -e
cd "$(dirname "$0")/.."
ctest --test-dir build --output-on-failure --parallel "$(nproc)" "$@"
