#!/usr/bin/env bash
# Sets up the machine, then configures and builds every flavour:
#   build/native       platform-neutral core and its tests, system g++
#   build/native-asan  the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   build/win          the Windows deliverables and tests, mingw-w64 (tests run under Wine)
# Usage: scripts/build.sh [native|native-asan|win ...]   (default: all three)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"

flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=(native native-asan win)
jobs="$(nproc)"

for f in "${flavours[@]}"; do
    dir="$root/build/$f"
    case "$f" in
        native)      args=() ;;
        native-asan) args=(-DVANTORELLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
        win)         args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake") ;;
        *) echo "unknown flavour: $f" >&2; exit 2 ;;
    esac
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >/dev/null
    fi
    echo "== build $f"
    cmake --build "$dir" -j "$jobs"
done
