#!/usr/bin/env bash
# Repeats Windows tests to show that they pass every time, not only once. Not part of CI.
#   scripts/repeat_tests.sh [RUNS]          the whole Windows suite, back to back, run as
#                                           scripts/test.sh runs it (default 20 runs)
#   scripts/repeat_tests.sh RUNS REGEX      the tests matching REGEX, one run after another, while
#                                           the tests that use no machine-wide name keep every
#                                           core busy beside them, over and over
# The log of every failing run is kept in build/win/repeat/. Exit status 1 when any run failed.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-20}"
selection="${2:-}"
"$root/scripts/build.sh" win >/dev/null || exit 1

dir="$root/build/win"
logs="$dir/repeat"
rm -rf "$logs"
mkdir -p "$logs"
wine_run="$dir/wine-run"
load_pid=""
stop_load() {
    [ -n "$load_pid" ] || return 0
    touch "$logs/stop-load"
    wait "$load_pid"
    load_pid=""
}
trap 'stop_load; "$wine_run" --stop-server' EXIT
"$wine_run" --start-server || exit 1
cd "$dir"
jobs="$(nproc)"

if [ -n "$selection" ]; then
    # The load: tests without the default-names lock, which therefore may run beside the selection.
    (
        while [ ! -e "$logs/stop-load" ]; do
            ctest -j "$jobs" --timeout 300 -LE vantorelle_default_names >"$logs/load.log" 2>&1 ||
                cp "$logs/load.log" "$logs/load-failed-$(date +%s).log"
        done
    ) &
    load_pid=$!
    sleep 5
fi

failed=0
for run in $(seq 1 "$runs"); do
    log="$logs/run-$run.log"
    start=$(date +%s)
    if [ -n "$selection" ]; then
        ctest --output-on-failure --timeout 300 --no-tests=error -R "$selection" >"$log" 2>&1
    else
        ctest -j "$jobs" --output-on-failure --timeout 300 >"$log" 2>&1
    fi
    status=$?
    summary="$(grep -E '^[0-9]+% tests passed' "$log" || echo 'no summary')"
    echo "run $run: $summary ($(( $(date +%s) - start )) s)"
    if [ $status -ne 0 ]; then
        failed=$((failed + 1))
        grep -E '\*\*\*|\(Failed\)|\(Timeout\)' "$log" | sed 's/^/    /'
    else
        rm -f "$log"
    fi
done
stop_load
if [ -n "$selection" ]; then
    echo "load: $(ls "$logs" | grep -c '^load-failed-') failing runs of the tests beside the selection"
fi
echo "$failed failing runs of $runs"
[ $failed -eq 0 ]
