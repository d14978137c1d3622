#!/usr/bin/env bash
# Runs the whole system on real photos: the project's OpenFX host loads VantorelleAI.ofx, which starts
# VantorelleSidecar.exe and has each frame veiled. Every look (mosaic, P1 to P5) of every photo is written
# as a PNG beside a copy of the source; the faces found and the render times are printed.
#
#   scripts/main_job.sh [photo.png|photo.jpg ...]     (default: the photos in ../shared/testdata)
#   VANTORELLE_OUT=folder scripts/main_job.sh ...      (default output folder: out/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" win

bin="$root/build/win/bin"
out="${VANTORELLE_OUT:-$root/out}"
photos=("$@")
if [ ${#photos[@]} -eq 0 ]; then
    shopt -s nullglob
    photos=("$root"/../shared/testdata/*.png "$root"/../shared/testdata/*.jpg)
    shopt -u nullglob
fi
for i in "${!photos[@]}"; do photos[$i]="$(realpath "${photos[$i]}")"; done
if [ ${#photos[@]} -eq 0 ]; then
    echo "no photos: pass image files, or put them in ../shared/testdata" >&2
    exit 2
fi
if [ ! -f "$bin/models/face_detection_yunet_2023mar.ncnn.bin" ]; then
    echo "note: no model files were found at build time (sidecar/models or ../shared/models): no face will be found"
fi

# One Wine server for the whole job keeps process start-up fast; ended on exit.
wine_run="$root/build/win/wine-run"
trap '"$wine_run" --stop-server' EXIT
"$wine_run" --start-server || echo "main job: the Wine prefix could not be set up" >&2
run() { "$wine_run" "$@"; }

winpath() { local p; p="$(realpath "$1")"; printf 'Z:%s' "${p//\//\\}"; }
plugin='VantorelleAI.ofx.bundle\Contents\Win64\VantorelleAI.ofx'

# The sidecar on its own first, on names of this run: what it answers and how many faces it finds.
pipe="\\\\.\\pipe\\VantorelleMainJob_$$"
shm="Local\\VantorelleMainJob_$$"
client() { (cd "$bin" && run ./vantorelle_pipe_client.exe --pipe "$pipe" --shm "$shm" "$@") | tr -d '\r'; }
(cd "$bin" && run ./VantorelleSidecar.exe --pipe "$pipe" --shm "$shm") &
sidecar_job=$!
echo "== sidecar"
echo "PING             -> $(client '{"cmd":"PING","host_pid":0}')"
echo "ANALYZE_SEQUENCE -> $(client '{"cmd":"ANALYZE_SEQUENCE","cache_key":"main_job","start_frame":0,"end_frame":99,"width":3840,"height":2160,"mode":"MODE_AESTHETIC_PRIVACY","dilate_px":20,"pre_post_pad_frames":2,"full_res_mask":true}')"
declare -A faces
for photo in "${photos[@]}"; do
    reply="$(client --put-image "$(winpath "$photo")" '{"cmd":"RENDER_FRAME","mode":"MODE_JP_MOSAIC","ofx_bottom_up":true}' || true)"
    echo "RENDER_FRAME $(basename "$photo") -> $reply"
    n="$(sed -n 's/.*"faces_detected":\([0-9]*\).*/\1/p' <<<"$reply")"
    faces["$photo"]="${n:-?}"
done
echo "SHUTDOWN         -> $(client '{"cmd":"SHUTDOWN"}')"
wait "$sidecar_job" || true

# Then every look through the whole system, as a host renders it.
looks=(mosaic P1 P2 P3 P4 P5)
look_params() {
    case "$1" in
        mosaic) echo "--param workMode=1" ;;
        P*)     echo "--param workMode=2 --param privacyPreset=$(( ${1#P} - 1 ))" ;;
    esac
}
echo "== host, plug-in and sidecar (3 frames per look; the first also starts the sidecar)"
for photo in "${photos[@]}"; do
    name="$(basename "${photo%.*}")"
    dir="$out/$name"
    mkdir -p "$dir"
    cp "$photo" "$dir/source.${photo##*.}"
    echo "$name: ${faces[$photo]} face(s) found"
    for look in "${looks[@]}"; do
        # shellcheck disable=SC2046
        log="$(cd "$bin" && run ./ofx_render.exe "$plugin" "$(winpath "$photo")" "$(winpath "$dir")\\$look.png" \
                $(look_params "$look") --frames 3 2>&1)" || { echo "$log"; echo "  $look: render failed" >&2; exit 1; }
        times="$(tr -d '\r' <<<"$log" | sed -n 's/^frame [0-9]*: kOfxStatOK, \([0-9.]*\) ms$/\1/p' | paste -sd' ')"
        printf '  %-6s %s ms per frame -> %s\n' "$look" "$times" "$dir/$look.png"
    done
done
