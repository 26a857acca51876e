#!/bin/sh
# Builds lmcore, the test document plug-in and the document threading test
# with ThreadSanitizer into build-tsan/ (or LM_TSAN_DIR) and runs the test:
# many threads paint, read text and labels of one document at once. Any race
# report fails it. LM_JOBS limits the build's parallel jobs.
set -e
cd "$(dirname "$0")/.."
dir="${LM_TSAN_DIR:-build-tsan}"
case "$dir" in /*) ;; *) dir="$PWD/$dir" ;; esac

. scripts/lmbuild.sh
lm_configure "$dir" -DLM_SANITIZE=thread -DLM_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target lmcore lmtestdocplugin tst_lmdocthreads \
      --parallel "${LM_JOBS:-$(nproc)}"

# Qt 5's QMutex and QThread::wait use futexes directly, which TSan cannot
# see, so it reports two false races with Qt's own thread hand-offs: a
# QWaitCondition paired with a QMutex, and QtTest's watchdog thread, whose
# condition variable qRun frees after QThread::wait. Only those are
# suppressed (nothing of the system waits on a condition variable): the
# document lock is a std::mutex, which TSan follows.
cat > "$dir/tsan.supp" <<'SUPP'
race:QWaitCondition
race:pthread_cond_wait
SUPP

TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$dir/tsan.supp ${TSAN_OPTIONS:-}" \
QT_QPA_PLATFORM=offscreen \
    "$dir/bin/tst_lmdocthreads"
