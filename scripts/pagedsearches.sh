#!/bin/sh
# Runs 2,000 seeds of random searches on a paged view (tst_lmpageddocview's
# searchAnswersAfterSteps; ctest runs 30, LM_SEARCH_STEPS=first:count picks
# others). Builds the test into build/ (or LM_BUILD_DIR) first; LM_JOBS
# limits the build's jobs.
set -e
cd "$(dirname "$0")/.."
. scripts/lmbuild.sh
lm_seed_test tst_lmpageddocview
lm_run_seeds LM_SEARCH_STEPS="${LM_SEARCH_STEPS:-1:2000}" "$lm_test_dir/bin/tst_lmpageddocview" searchAnswersAfterSteps
