#!/bin/sh
# Runs the updater's meeting matrix (tst_lmupdateapp meetingMatrix: starts of
# one data location crossing the running instance's end, for every kind of
# lock file, runtime directory and number of sessions, the lock file changing
# mid-burst and starts with sudo) with many seeds:
#   scripts/updatematrix.sh [ROUNDS [FIRST_SEED]]
# Each row runs ROUNDS times (default 100), its seeds from FIRST_SEED
# (default: a random one) on. A failure prints its seed and steps; keep the
# seed as a row of the test. BUILD names the build directory (default build).
set -e
cd "$(dirname "$0")/.."
DIR="${BUILD:-build}"
ROUNDS="${1:-100}"
FIRST="${2:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}"
# QtTest ends a test function after 5 minutes by default: a row of many
# rounds gets two minutes a round.
TIMEOUT=$((ROUNDS * 120000))
[ "$TIMEOUT" -le 2000000000 ] || TIMEOUT=2000000000
mkdir -p "$DIR/testtmp/tst_lmupdateapp"
echo "meeting matrix: $ROUNDS rounds from seed $FIRST"
QT_QPA_PLATFORM=offscreen TMPDIR="$PWD/$DIR/testtmp/tst_lmupdateapp" QT_LOGGING_RULES='*.debug=false' \
LM_UPDATE_MATRIX_ROUNDS="$ROUNDS" LM_UPDATE_MATRIX_SEED="$FIRST" QTEST_FUNCTION_TIMEOUT="$TIMEOUT" \
    "$DIR/bin/tst_lmupdateapp" meetingMatrix
