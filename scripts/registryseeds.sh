#!/bin/sh
# Runs the file registry's random steps (tst_lmfilemanager's randomSteps;
# ctest runs its first 20 seeds) for seeds 1..N, 2000 by default. Builds the
# test into build/ (or LM_BUILD_DIR) first; LM_JOBS limits the build's jobs.
set -e
cd "$(dirname "$0")/.."
dir="${LM_BUILD_DIR:-build}"
. scripts/lmbuild.sh
[ -f "$dir/CMakeCache.txt" ] || lm_configure "$dir" >/dev/null
cmake --build "$dir" --target tst_lmfilemanager --parallel "${LM_JOBS:-3}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
LM_REGISTRY_SEEDS="${1:-2000}" QT_QPA_PLATFORM=offscreen TMPDIR="$tmp" QT_LOGGING_RULES='*.debug=false' \
    "$dir/bin/tst_lmfilemanager" randomSteps
