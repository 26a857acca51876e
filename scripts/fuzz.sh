#!/bin/sh
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each one for
# FUZZ_SECONDS (default 20) on a copy of its corpus. New crashers are left in
# build-fuzz/crashers/; copy them into fuzz/corpus/<target>/ once fixed.
set -e
cd "$(dirname "$0")/.."
SECONDS_EACH="${FUZZ_SECONDS:-20}"
. scripts/lmbuild.sh
lm_configure build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DLM_BUILD_FUZZ=ON -DLM_BUILD_TESTS=OFF -DLM_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target lm_fuzzers --parallel "${LM_JOBS:-$(nproc)}"
mkdir -p build-fuzz/crashers
status=0
for exe in build-fuzz/bin/fuzz_*; do
    [ -x "$exe" ] || continue
    name=$(basename "$exe")
    work="build-fuzz/corpus/$name"
    rm -rf "$work"; mkdir -p "$work"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
    echo "fuzzing $name for ${SECONDS_EACH}s"
    if ! ASAN_OPTIONS=detect_leaks=0 "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 \
            -artifact_prefix="build-fuzz/crashers/$name-" "$work" >"build-fuzz/$name.log" 2>&1; then
        echo "$name found a crash; see build-fuzz/$name.log"
        tail -30 "build-fuzz/$name.log"
        status=1
    fi
done
exit $status
