#!/usr/bin/env bash
# Thumbnails of one 1080p video at 20 positions, made by one running
# framegrabber and by one ffmpeg process per thumbnail; prints both times and
# their ratio. Target: framegrabber takes at most half the time of ffmpeg.
#
#   bench/framegrabber/run.sh [KEYINT [WIDTH HEIGHT]]
#
# KEYINT is the key-frame spacing of the test video in frames (default 50: two
# seconds at 25 frames per second, as cameras and streaming encoders write
# them; 250 is x264's own default and the slowest case for both sides, since
# every thumbnail decodes forward from its key frame). The thumbnails are
# fitted into WIDTH x HEIGHT (default 640 x 360).
#
# Builds a release tree (no sanitizers) in build/bench. Not run by the tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
keyint="${1:-50}"
width="${2:-640}"
height="${3:-360}"
build="$root/build/bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPER_SANITIZE=OFF -DKEEPER_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target framegrabber bench_framegrabber_client >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
video="$work/video-1080p.mp4"
# One minute of 1080p H.264 at 25 frames per second, x264's default settings
# but for the key-frame spacing.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=60" \
    -c:v libx264 -g "$keyint" -pix_fmt yuv420p "$video"

positions=()
for i in $(seq 0 19); do positions+=("$(awk -v i="$i" 'BEGIN { printf "%.2f", 1.3 + i * 2.9 }')"); done

export XDG_STATE_HOME="$work/state"
fg_seconds="$("$build/bench/framegrabber/bench_framegrabber_client" "$build/framegrabber/framegrabber" \
    "$video" "$work" "$width" "$height" "${positions[@]}")"

start="$(date +%s.%N)"
i=0
for t in "${positions[@]}"; do
    ffmpeg -nostdin -v error -y -ss "$t" -i "$video" -frames:v 1 -vf "scale=$width:$height" "$work/ff-$i.jpg"
    i=$((i + 1))
done
end="$(date +%s.%N)"
ff_seconds="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"

awk -v fg="$fg_seconds" -v ff="$ff_seconds" -v n="${#positions[@]}" -v keyint="$keyint" 'BEGIN {
    printf "thumbnails:   %d (key frame every %d frames)\n", n, keyint
    printf "framegrabber: %.3f s (%.1f ms each)\n", fg, 1000 * fg / n
    printf "ffmpeg:       %.3f s (%.1f ms each)\n", ff, 1000 * ff / n
    printf "ratio:        %.2f (target at most 0.50)\n", fg / ff
}'
