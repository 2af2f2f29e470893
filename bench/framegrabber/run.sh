#!/usr/bin/env bash
# Thumbnails made by one running framegrabber beside ffmpegthumbnailer (one
# process per thumbnail, as desktop thumbnailers run it), of:
#   photo       a 12-megapixel JPEG, 20 times;
#   long GOP    a 20 s 1080p H.264 video with x264's default key-frame spacing
#               (250 frames, 10 s), at 20 positions;
#   short GOP   the same video with a key frame every 2 s (50 frames), as
#               cameras and streaming encoders write them.
# Both fit the thumbnails into SIZE x SIZE pixels. Each time is the best of
# REPEATS runs; the ratios framegrabber / ffmpegthumbnailer are printed beside
# their targets (0.10, 0.35 and 0.25).
#
#   bench/framegrabber/run.sh [SIZE [REPEATS]]     (defaults 640 and 3)
#
# Builds the Release tree in build/release (with ccache when it is installed).
# Needs ffmpeg and ffmpegthumbnailer. Not run by the tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
size="${1:-640}"
repeats="${2:-3}"
build="$root/build/release"

for tool in ffmpeg ffmpegthumbnailer; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (Debian package $tool)" >&2; exit 1; }
done

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target framegrabber bench_framegrabber_client >/dev/null
framegrabber="$build/framegrabber/framegrabber"
client="$build/bench/framegrabber/bench_framegrabber_client"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state"

photo="$work/photo-12mp.jpg"
# A 4000 x 3000 test pattern at high JPEG quality (about 0.7 MB). Photos with
# sensor noise are larger and cost both sides more in entropy decoding.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=4000x3000" -frames:v 1 -q:v 2 "$photo"
for keyint in 250 50; do
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=20" \
        -c:v libx264 -g "$keyint" -pix_fmt yuv420p "$work/video-$keyint.mp4"
done

# 20 positions from 3 % to 98 % of the 20 s: percentages for
# ffmpegthumbnailer, seconds for framegrabber.
percents=()
seconds=()
for i in $(seq 0 19); do
    percents+=("$((3 + 5 * i))")
    seconds+=("$(awk -v p="$((3 + 5 * i))" 'BEGIN { printf "%.2f", p * 20 / 100 }')")
done

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
best() { printf '%s\n' "$@" | sort -g | head -1; }

# framegrabber INPUT: seconds for one process answering the 20 requests.
framegrabber_time() {
    local runs=()
    for _ in $(seq "$repeats"); do
        runs+=("$("$client" "$framegrabber" "$1" "$work" "$size" "$size" "${seconds[@]}")")
    done
    best "${runs[@]}"
}

# thumbnailer_time INPUT: seconds for 20 ffmpegthumbnailer processes.
thumbnailer_time() {
    local runs=()
    for _ in $(seq "$repeats"); do
        local start
        start="$(now)"
        for p in "${percents[@]}"; do
            ffmpegthumbnailer -i "$1" -o "$work/ft.jpg" -s "$size" -t "$p" >/dev/null 2>&1
        done
        runs+=("$(elapsed "$start" "$(now)")")
    done
    best "${runs[@]}"
}

printf '%-10s %14s %19s %7s %7s\n' "media" "framegrabber" "ffmpegthumbnailer" "ratio" "target"
report() {
    local fg ft
    fg="$(framegrabber_time "$2")"
    ft="$(thumbnailer_time "$2")"
    awk -v name="$1" -v fg="$fg" -v ft="$ft" -v target="$3" 'BEGIN {
        printf "%-10s %12.3f s %17.3f s %7.2f %7.2f\n", name, fg, ft, fg / ft, target
    }'
}
report "photo" "$photo" 0.10
report "long GOP" "$work/video-250.mp4" 0.35
report "short GOP" "$work/video-50.mp4" 0.25
echo "(20 thumbnails each, fitted into ${size}x${size}, best of $repeats runs)"
