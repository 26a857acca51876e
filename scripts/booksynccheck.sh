#!/bin/sh
# Runs the randomized convergence check of the book synchronisation
# (tst_lmbooksynccheck, three devices against the test book service) over
# many seeds, on a service that keeps the uuids sent and on one that gives
# created objects uuids of its own, and prints the counts and the failing
# seeds (each seed gives two histories: as drawn, and focused on the
# objects last acted on, listed with an f). A failing history prints its
# steps into the log named.
#   SEEDS     range of seeds, first-last (default 1-2000)
#   LM_JOBS   histories run at once (default 3)
#   BUILD     build directory holding bin/tst_lmbooksynccheck (default build)
#   LM_SYNC_TURNS=1  histories also hold cycles between the parts of a
#             removal (other histories than the same seeds give without)
# Exits with 1 when a history failed.
set -e
cd "$(dirname "$0")/.."
build="${BUILD:-build}"
range="${SEEDS:-1-2000}"
jobs="${LM_JOBS:-3}"
bin="$build/bin/tst_lmbooksynccheck"
if [ ! -x "$bin" ]; then
    echo "no $bin: cmake --build $build --target tst_lmbooksynccheck" >&2
    exit 2
fi
first=${range%-*}
last=${range#*-}
logs=$(mktemp -d "${TMPDIR:-/tmp}/booksynccheck.XXXXXX")

# Each mode's range in parts of at most 100 seeds, run $jobs at a time.
for mode in keep rename; do
    a=$first
    while [ "$a" -le "$last" ]; do
        b=$((a + 99))
        [ "$b" -gt "$last" ] && b=$last
        echo "$mode $a $b"
        a=$((b + 1))
    done
done | xargs -P "$jobs" -L 1 sh -c \
    'LM_SYNC_MODE=$0 LM_SYNC_SEEDS=$1-$2 "'"$bin"'" >"'"$logs"'/$0-$1.txt" 2>&1 || true'

status=0
for mode in keep rename; do
    passed=$(cat "$logs"/$mode-*.txt | grep -c '^PASS   : .*::histories(' || true)
    failed=$(cat "$logs"/$mode-*.txt | grep -c '^FAIL!  : .*::histories(' || true)
    seeds=$(cat "$logs"/$mode-*.txt | sed -n 's/^FAIL!  : .*::histories([a-z]* seed \([0-9]*\)\( focused\)\{0,1\}).*/\1\2/p' \
            | sed 's/ focused/f/' | sort -n | tr '\n' ' ')
    case $mode in
    keep) name="service keeping the uuids sent" ;;
    *) name="service giving uuids of its own" ;;
    esac
    echo "$name: $((passed + failed)) histories (seeds $range), $failed failed${seeds:+: seeds $seeds}"
    [ "$failed" -eq 0 ] || status=1
done
echo "logs: $logs"
exit $status
