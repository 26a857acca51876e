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
# For the same reason TSan cannot see the lock under Qt's posted events, so
# a queued call's event and arguments (made on one thread, freed on another
# inside Qt) and the event loop's wake-up look like races: the allocations
# and file-descriptor calls made inside Qt Core, Qt Gui and GLib are not
# tracked (called_from_lib). Our own code on both sides stays checked.
cat > "$dir/tsan.supp" <<'SUPP'
race:QWaitCondition
race:pthread_cond_wait
called_from_lib:libQt5Core.so.5
called_from_lib:libQt5Gui.so.5
called_from_lib:libglib-2.0.so.0
SUPP

TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$dir/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$dir" -L tsan --output-on-failure --parallel "${LM_JOBS:-$(nproc)}"
