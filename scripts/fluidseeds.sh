#!/bin/sh
# Runs the fluid view's random reading check (tst_lmfluiddocview
# randomReading) over many seeds, in slices of 25 seeds per process:
#   scripts/fluidseeds.sh [--armed] [FIRST [COUNT [JOBS [BUILD_DIR]]]]
# (defaults 1, 2000, 3, build). With --armed, the book's script is armed
# to act as the page's loads start. A failing seed prints its steps; the
# seeds that failed are listed at the end: each becomes a row of
# randomReading_data (an armed row for --armed).
set -e
cd "$(dirname "$0")/.."
ARMED=""
if [ "$1" = "--armed" ]; then
    ARMED=1
    shift
fi
FIRST="${1:-1}"
COUNT="${2:-2000}"
JOBS="${3:-3}"
BUILD="${4:-build}"
TEST="$BUILD/bin/tst_lmfluiddocview"
SLICE=25
[ -x "$TEST" ] || { echo "no $TEST: build tst_lmfluiddocview first" >&2; exit 2; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/lmseeds.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# One slice: its own temporary directory, the test's platform, no time
# limit per test function beyond the slice's.
run_slice() {
    mkdir -p "$WORK/tmp$1"
    TMPDIR="$WORK/tmp$1" QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES='*.debug=false' \
    QTEST_FUNCTION_TIMEOUT=900000 LM_FLUID_SEEDS="$1:$2" LM_FLUID_ARMED="$ARMED" \
        "$TEST" randomReading >"$WORK/slice$1.log" 2>&1 || true
    if grep -q '^PASS   : .*randomReading(seeds given)' "$WORK/slice$1.log"; then
        echo "seeds $1 to $(($1 + $2 - 1)): passed"
    else
        echo "seeds $1 to $(($1 + $2 - 1)): FAILED"
        cat "$WORK/slice$1.log"
    fi
}

i=0
seed=$FIRST
end=$((FIRST + COUNT))
while [ "$seed" -lt "$end" ]; do
    n=$SLICE
    [ $((seed + n)) -gt "$end" ] && n=$((end - seed))
    run_slice "$seed" "$n" &
    seed=$((seed + n))
    i=$((i + 1))
    if [ $((i % JOBS)) -eq 0 ]; then
        wait
    fi
done
wait
FAILED=$(sed -n 's/.*randomReading(seeds given) seed \([0-9]*\):.*/\1/p' "$WORK"/slice*.log \
         | sort -n | uniq | tr '\n' ' ')
# Slices that ended without a verdict (a crash, a time-out).
CRASHED=""
for f in "$WORK"/slice*.log; do
    grep -q -e '^PASS   : .*randomReading(seeds given)' -e 'failing seeds' "$f" || CRASHED="$CRASHED $f"
done
if [ -n "$FAILED" ] || [ -n "$CRASHED" ]; then
    echo "failing seeds: $FAILED"
    [ -z "$CRASHED" ] || echo "slices that ended without a verdict:$CRASHED"
    exit 1
fi
echo "all $COUNT seeds from $FIRST passed${ARMED:+ (armed)}"
