#!/usr/bin/env bash
# Builds everything and runs every test: native, native under sanitizers, Windows under Wine, and the
# Windows build against an installed ncnn (scripts/test_system_ncnn.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"

# One Wine server for the whole run keeps process start-up fast; ended on exit.
wine_run="$root/build/win/wine-run"
trap '"$wine_run" --stop-server' EXIT
"$wine_run" --start-server || echo "test: the Wine prefix could not be set up" >&2

jobs="$(nproc)"
status=0
for f in native native-asan win; do
    echo "== test $f"
    ( cd "$root/build/$f" && ctest -j "$jobs" --output-on-failure --timeout 300 ) || status=1
done
"$root/scripts/test_system_ncnn.sh" || status=1
exit $status
