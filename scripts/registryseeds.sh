#!/bin/sh
# Runs the file registry's random steps (tst_lmfilemanager's randomSteps;
# ctest runs its first 20 seeds) for seeds 1..N, 2000 by default. Builds the
# test into build/ (or LM_BUILD_DIR) first; LM_JOBS limits the build's jobs.
set -e
cd "$(dirname "$0")/.."
. scripts/lmbuild.sh
lm_seed_test tst_lmfilemanager
lm_run_seeds LM_REGISTRY_SEEDS="${1:-2000}" "$lm_test_dir/bin/tst_lmfilemanager" randomSteps
