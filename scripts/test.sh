#!/usr/bin/env bash
# Builds everything and runs every test: native, native under sanitizers, Windows under Wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"

export WINEDEBUG=-all
export WINEPREFIX="$root/build/win/wineprefix"
# One persistent Wine server for the whole run keeps process start-up fast; ended on exit.
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true
"$root/build/win/wine-run" cmd /c exit 0 >/dev/null 2>&1 || true   # initialises the prefix once

jobs="$(nproc)"
status=0
for f in native native-asan win; do
    echo "== test $f"
    ( cd "$root/build/$f" && ctest -j "$jobs" --output-on-failure --timeout 300 ) || status=1
done
exit $status
