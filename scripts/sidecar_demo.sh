#!/usr/bin/env bash
# Runs VantorelleSidecar.exe under Wine and drives it with the pipe client: PING, ANALYZE_SEQUENCE,
# a RENDER_FRAME of a photo placed in the shared region, then SHUTDOWN; prints every reply and
# writes the rendered frame as a PNG.
# Usage: scripts/sidecar_demo.sh [BUILD_DIR] [PHOTO.png] [OUT.png] [PRESET]
#   BUILD_DIR  a Windows build tree (default build/win)
#   PHOTO      default ../shared/testdata/astronaut.png
#   OUT        default BUILD_DIR/sidecar_demo_out.png
#   PRESET     P1..P5 (default P2)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/win}" && pwd)"
photo="${2:-$root/../shared/testdata/astronaut.png}"
out="${3:-$build/sidecar_demo_out.png}"
preset="${4:-P2}"
run="$build/wine-run"
sidecar="$build/bin/VantorelleSidecar.exe"
client="$build/bin/vantorelle_pipe_client.exe"
for f in "$run" "$sidecar" "$client" "$photo"; do
    [ -e "$f" ] || { echo "sidecar_demo: missing $f" >&2; exit 2; }
done
# Wine sees the Linux root as drive Z:.
winpath() { local p; p="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; echo "Z:${p//\//\\}"; }

names="demo_$$"
pipe="\\\\.\\pipe\\vantorelle_$names"
shm="Local\\vantorelle_shm_$names"

"$run" "$sidecar" --pipe "$pipe" --shm "$shm" &
sidecar_pid=$!
cleanup() { kill "$sidecar_pid" 2>/dev/null || true; }
trap cleanup EXIT

ask() {
    local label="$1"; shift
    echo "> $label"
    "$run" "$client" --pipe "$pipe" --shm "$shm" --wait-ms 60000 "$@"
}

ask "PING" "{\"cmd\":\"PING\",\"host_pid\":$$}"
ask "ANALYZE_SEQUENCE" '{"cmd":"ANALYZE_SEQUENCE","cache_key":"demo","start_frame":0,"end_frame":99,"width":3840,"height":2160,"mode":"MODE_AESTHETIC_PRIVACY","dilate_px":10,"pre_post_pad_frames":2,"full_res_mask":true}'
ask "RENDER_FRAME of $(basename "$photo") ($preset)" --put-image "$(winpath "$photo")" --get-image "$(winpath "$out")" \
    "{\"cmd\":\"RENDER_FRAME\",\"cache_key\":\"demo\",\"frame_idx\":0,\"mode\":\"MODE_AESTHETIC_PRIVACY\",\"mosaic_block_px\":36,\"privacy_preset\":\"$preset\",\"ofx_bottom_up\":true}"
echo "  rendered frame written to $out"
ask "SHUTDOWN" '{"cmd":"SHUTDOWN"}'
code=0
wait "$sidecar_pid" || code=$?
trap - EXIT
echo "sidecar exit code: $code"
[ "$code" -eq 0 ]
