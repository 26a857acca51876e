#!/bin/sh
# Runs the whole grid of paged views that must come to rest and reach every
# page (tst_lmpagedlayout's viewsRest: 2,304 single views and 1,800 cases of
# two or three views on one model; ctest runs a thirteenth of it), then
# 3,000 seeds of random steps over such views (viewsRestAfterSteps; ctest
# runs 60, LM_PAGED_STEPS=first:count picks others). Builds the test into
# build/ (or LM_BUILD_DIR) first; LM_JOBS limits the build's jobs.
set -e
cd "$(dirname "$0")/.."
dir="${LM_BUILD_DIR:-build}"
. scripts/lmbuild.sh
[ -f "$dir/CMakeCache.txt" ] || lm_configure "$dir" >/dev/null
cmake --build "$dir" --target tst_lmpagedlayout --parallel "${LM_JOBS:-3}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
LM_PAGED_GRID=whole QT_QPA_PLATFORM=offscreen TMPDIR="$tmp" QT_LOGGING_RULES='*.debug=false' \
    "$dir/bin/tst_lmpagedlayout" viewsRest
LM_PAGED_STEPS="${LM_PAGED_STEPS:-1:3000}" QT_QPA_PLATFORM=offscreen TMPDIR="$tmp" QT_LOGGING_RULES='*.debug=false' \
    "$dir/bin/tst_lmpagedlayout" viewsRestAfterSteps
