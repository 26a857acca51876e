#!/bin/sh
# Runs 2,000 seeds of random searches on a paged view (tst_lmpageddocview's
# searchAnswersAfterSteps; ctest runs 30, LM_SEARCH_STEPS=first:count picks
# others). Builds the test into build/ (or LM_BUILD_DIR) first; LM_JOBS
# limits the build's jobs.
set -e
cd "$(dirname "$0")/.."
dir="${LM_BUILD_DIR:-build}"
. scripts/lmbuild.sh
[ -f "$dir/CMakeCache.txt" ] || lm_configure "$dir" >/dev/null
cmake --build "$dir" --target tst_lmpageddocview --parallel "${LM_JOBS:-3}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
LM_SEARCH_STEPS="${LM_SEARCH_STEPS:-1:2000}" QT_QPA_PLATFORM=offscreen TMPDIR="$tmp" QT_LOGGING_RULES='*.debug=false' \
    "$dir/bin/tst_lmpageddocview" searchAnswersAfterSteps
