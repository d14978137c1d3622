#!/usr/bin/env bash
# Checks the installed-ncnn switch (-DVANTORELLE_USE_SYSTEM_NCNN=ON) on the Windows build. No real ncnn
# can be installed here, so the bundled subset stands in for it, installed as a CMake package named
# ncnn (build/ncnn-package/install). The sidecar, the plug-in and the tests that use the network are
# built against it (build/win-system-ncnn) and run under Wine, with the check that the programs import
# only Windows' own DLLs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
toolchain="$root/cmake/toolchain-mingw-w64.cmake"
jobs="$(nproc)"

package="$root/build/ncnn-package"
if [ ! -f "$package/build.ninja" ]; then
    cmake -S "$root/ofx_cpp/ncnn/package" -B "$package" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_INSTALL_PREFIX="$package/install" >/dev/null
fi
echo "== build ncnn-package"
cmake --build "$package" -j "$jobs"
cmake --install "$package" >/dev/null

dir="$root/build/win-system-ncnn"
if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DVANTORELLE_USE_SYSTEM_NCNN=ON -Dncnn_DIR="$package/install/lib/cmake/ncnn" >/dev/null
fi
echo "== build win-system-ncnn"
cmake --build "$dir" -j "$jobs" --target VantorelleSidecar vantorelle_sidecar_models VantorelleAI \
    sidecar_face_detection_tests sidecar_render_tests sidecar_model_tests e2e_system_tests openmp_link_tests

echo "== test win-system-ncnn"
trap '"$dir/wine-run" --stop-server' EXIT
"$dir/wine-run" --start-server || echo "test: the Wine prefix could not be set up" >&2
tests='^(windows_programs_import_only_system_dlls|OpenMpLink\.|FaceDetectionModel\.|HandleRenderFrame\.|ModelDirs\.'
tests+='|EndToEnd\.EveryLookVeilsTheFacesAsTheSidecarDoes)'
cd "$dir"
ctest -j "$jobs" --output-on-failure --timeout 300 --no-tests=error -R "$tests"
