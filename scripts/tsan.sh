#!/bin/sh
# Builds every test marked TSAN (target lm_tsan_tests: the threaded tests and
# the test plug-ins they load) with ThreadSanitizer into build-tsan/ (or
# LM_TSAN_DIR) and runs them through ctest (label "tsan"). Any race report
# fails the run. LM_JOBS limits the build's parallel jobs.
set -e
cd "$(dirname "$0")/.."
dir="${LM_TSAN_DIR:-build-tsan}"
case "$dir" in /*) ;; *) dir="$PWD/$dir" ;; esac

. scripts/lmbuild.sh
lm_configure "$dir" -DLM_SANITIZE=thread -DLM_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target lm_tsan_tests --parallel "${LM_JOBS:-$(nproc)}"

# Qt 5's QMutex and QThread::wait use futexes directly, which TSan cannot
# see, so it reports two false races with Qt's own thread hand-offs: a
# QWaitCondition paired with a QMutex, and QtTest's watchdog thread, whose
# condition variable qRun frees after QThread::wait. Only those are
# suppressed (nothing of the system waits on a condition variable): the
# locks the system's threads share are std::mutex, which TSan follows.
cat > "$dir/tsan.supp" <<'SUPP'
race:QWaitCondition
race:pthread_cond_wait
SUPP

TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$dir/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$dir" -L tsan --output-on-failure --parallel "${LM_JOBS:-$(nproc)}"
