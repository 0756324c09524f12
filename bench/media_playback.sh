#!/bin/sh
# Runs the playback benchmark of a build folder (default build-rel) on an X server of its own,
# over a 1 GB video made here with ffmpeg (ten copies of a 100 MB clip, one file):
#   bench/media_playback.sh [build folder] [runs]
set -eu
build=${1:-build-rel}
runs=${2:-3}
bench=$(realpath "$build/bench/fennu_bench_media_playback")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fennu-bench-media-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
    -f lavfi -i "sine=frequency=440" -t 20 -c:v libx264 -preset ultrafast -b:v 40M \
    -pix_fmt yuv420p -c:a aac "$scratch/clip.mp4"
ffmpeg -hide_banner -loglevel error -stream_loop 9 -i "$scratch/clip.mp4" -c copy \
    "$scratch/video.mp4"
rm "$scratch/clip.mp4"
exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
n=0
until [ -s "$scratch/display" ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
exec 3>&-
status=0
DISPLAY=:$(cat "$scratch/display") GDK_BACKEND=x11 "$bench" "$scratch/video.mp4" "$scratch" "$runs" ||
    status=$?
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
exit $status
