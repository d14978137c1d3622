#!/usr/bin/env bash
# Installs the build and test tools on a Debian machine; quick when everything is there.
set -euo pipefail

# wine64-preloader: without it a Wine program fails to start now and then (see cmake/wine-run.in).
packages=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix wine wine64 wine64-preloader googletest libstb-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}"
fi
