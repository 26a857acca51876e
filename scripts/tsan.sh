#!/bin/sh
# Builds lmcore, the test document plug-in and the document threading test
# with ThreadSanitizer into build-tsan/ and runs the test: many threads
# paint, read text and labels of one document at once. Any race report
# fails it. LM_JOBS limits the build's parallel jobs.
set -e
cd "$(dirname "$0")/.."

export CCACHE_BASEDIR="$PWD"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/lumora-ccache}"
launcher=""
if command -v ccache >/dev/null 2>&1; then
    launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLM_SANITIZE=thread \
      -DLM_BUILD_BENCH=OFF $launcher >/dev/null
cmake --build build-tsan --target lmcore lmtestdocplugin tst_lmdocthreads \
      --parallel "${LM_JOBS:-$(nproc)}"

# QtTest's watchdog thread waits on a QWaitCondition paired with a QMutex;
# Qt 5's QMutex uses futexes directly, which TSan cannot see, so it reports
# that pair falsely. Only that class is suppressed: the document lock is a
# std::mutex, which TSan follows.
cat > build-tsan/tsan.supp <<'SUPP'
race:QWaitCondition
SUPP

TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$PWD/build-tsan/tsan.supp ${TSAN_OPTIONS:-}" \
QT_QPA_PLATFORM=offscreen \
    ./build-tsan/bin/tst_lmdocthreads
