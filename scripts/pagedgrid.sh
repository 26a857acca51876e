#!/bin/sh
# Runs the whole grid of paged views that must come to rest and reach every
# page (tst_lmpagedlayout's viewsRest: 2,304 single views and 1,800 cases of
# two or three views on one model; ctest runs a thirteenth of it), then
# 3,000 seeds of random steps over such views (viewsRestAfterSteps; ctest
# runs 60, LM_PAGED_STEPS=first:count picks others). Builds the test into
# build/ (or LM_BUILD_DIR) first; LM_JOBS limits the build's jobs.
set -e
cd "$(dirname "$0")/.."
. scripts/lmbuild.sh
lm_seed_test tst_lmpagedlayout
lm_run_seeds LM_PAGED_GRID=whole "$lm_test_dir/bin/tst_lmpagedlayout" viewsRest
lm_run_seeds LM_PAGED_STEPS="${LM_PAGED_STEPS:-1:3000}" "$lm_test_dir/bin/tst_lmpagedlayout" viewsRestAfterSteps
