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

# Threads of ours often meet through Qt: queued invocations and signals,
# QThreadPool::start, QThread::wait. Qt 5 is not instrumented and orders
# these with futex-based locks of its own (QMutex, QWaitCondition), which
# ThreadSanitizer cannot see. Two things make such tests checkable without
# hiding races in our code:
# - ignore_noninstrumented_modules=1: the calls an uninstrumented library
#   (Qt, GLib, SQLite, ...) makes to intercepted functions (malloc/free,
#   memcpy, read/write/close on its event-dispatcher descriptors) are not
#   checked as memory accesses, as the library's own loads and stores never
#   were. Otherwise Qt's event objects, argument copies and list storage,
#   allocated on one thread and freed on another behind Qt's locks, show
#   up as races. Every load and store compiled from our sources (ours, the
#   inline Qt and standard headers we use, moc output) is still checked,
#   and lock and thread interceptors still order as before.
# - lmcore/lmthreadcheck.h: where our own data crosses threads only through
#   such a Qt hand-off, the code says so with lmThreadHandOff(object) on the
#   sending side and lmThreadTakeOver(object) on the receiving one, which
#   orders exactly that hand-off. Data shared otherwise needs a std::mutex
#   or an atomic, or it is reported.
# No suppressions are needed. Should one ever be, it goes into the file
# below with a comment saying why it hides nothing of ours; a pattern is
# matched against every frame of every stack in a report (thread creation
# included), so it must name a Qt-internal function, never a library or one
# of our slots.
cat > "$dir/tsan.supp" <<'SUPP'
SUPP

TSAN_OPTIONS="halt_on_error=1 exitcode=66 ignore_noninstrumented_modules=1 suppressions=$dir/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$dir" -L tsan --output-on-failure --parallel "${LM_JOBS:-$(nproc)}"
