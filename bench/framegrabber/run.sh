#!/usr/bin/env bash
# framegrabber on the work the service gives it, one thumbnail per distinct
# file, beside the programs people use instead, each run as one process per
# thumbnail:
#
#   video        20 distinct 20 s 1080p H.264 videos with x264's default
#                key-frame spacing (250 frames, 10 s), untransformed (the
#                service's request without a transformation: the library's
#                choice of frame, fitted into 1920 x 1080), against
#                ffmpegthumbnailer -s 1920 -q 7 -t 33%;
#   photo        20 distinct 12-megapixel JPEG photos with sensor-like noise,
#                untransformed, against ffmpegthumbnailer -s 1920 -q 7;
#   video @ 7 s  the same videos at exactly 7 s (a transformation with the
#                position 7 and the same box), against the ffmpeg CLI's exact
#                seek, ffmpeg -ss 7 -i FILE -frames:v 1.
#
# One framegrabber answers the 20 requests of a row, each sent when the one
# before is answered. As the service's renderer, which runs for the whole
# desktop session, it is started first and is ready once it has answered a
# request for a missing file: its wall time runs from then to the last
# answer. Its start, paid once per session, is shown apart. The other
# programs run once per thumbnail, so their starts are part of each
# thumbnail's time. CPU time is user + system of every process and thread
# involved. The rows alternate which side runs first over ROUNDS rounds and
# show the medians; the ratios framegrabber / other program stand beside
# their targets.
#
# The exact row must be no worse than before. Its figures of reference are
# those measured when the renderer kept its last file open (0.43 of the
# ffmpeg CLI's wall time, 0.46 of its CPU time), on another machine; with
# BASELINE=PATH, a framegrabber built from that earlier tree is measured in
# the same rounds instead, and its ratios are the targets.
#
# Then the idle memory: one framegrabber renders a 3840 x 2160 video, a
# 12-megapixel photo and a 1080p video; its resident memory 3 s after the last
# answer must be at most 80 MiB (beside it: a fresh one's, right after the
# answer, and the peak).
#
#   bench/framegrabber/run.sh [ROUNDS]          (default 3)
#
# FRAMEGRABBER=PATH measures another build of the program instead (its folder
# needs the GLSL folder beside the program, as the build makes it); BASELINE=PATH
# is such a build too.
# The media are made once with ffmpeg into FG_BENCH_MEDIA (default
# build/bench-media) and kept for later runs; that takes some minutes. Builds
# the Release tree in build/release (with ccache when it is installed). Needs
# ffmpeg, ffmpegthumbnailer and GNU time (/usr/bin/time). Not run by the tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
rounds="${1:-3}"
build="$root/build/release"
media="${FG_BENCH_MEDIA:-$root/build/bench-media}"
count=20

for tool in ffmpeg ffmpegthumbnailer /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (Debian packages ffmpeg, ffmpegthumbnailer, time)" >&2; exit 1; }
done

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEEPER_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target framegrabber bench_framegrabber_client >/dev/null
framegrabber="${FRAMEGRABBER:-$build/framegrabber/framegrabber}"
client="$build/bench/framegrabber/bench_framegrabber_client"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state"

# --- media -------------------------------------------------------------------

# The picture source of file I (0 to 19) at SIZE: five kinds of moving
# pictures, each made distinct by I.
source_of() {
    local i="$1" size="$2"
    case $((i % 5)) in
        0) echo "testsrc2=s=$size:r=25,hue=h=$((i * 18))" ;;
        1) echo "sierpinski=s=$size:r=25:seed=$i:type=$([ $((i % 2)) = 0 ] && echo carpet || echo triangle)" ;;
        2) echo "life=s=$size:r=25:seed=$i:ratio=0.2:mold=10:life_color=#$(printf '%02x' $((40 + i * 10)))c0ff:death_color=#202040" ;;
        3) echo "gradients=s=$size:r=25:seed=$i:n=4:speed=0.02" ;;
        4) echo "cellauto=s=$size:r=25:rule=$((30 + i * 4)):seed=$i:scroll=1:start_full=1" ;;
    esac
}

# make_video OUT SIZE SECONDS SEED SOURCE: H.264 with x264's defaults (preset,
# key-frame spacing), with a little temporal noise as a camera gives, its rate
# held to at most a phone's 16 Mbit/s.
make_video() {
    [ -s "$1" ] && return
    nice ffmpeg -nostdin -v error -y -f lavfi -i "$5,noise=alls=4:allf=t+u:all_seed=$4,format=yuv420p" -t "$3" \
        -c:v libx264 -maxrate 16M -bufsize 32M -threads 4 "$1.part.mp4"
    mv "$1.part.mp4" "$1"
}

# make_photo OUT I: a 4000 x 3000 JPEG at high quality with sensor-like noise,
# a few megabytes as a phone writes them.
make_photo() {
    [ -s "$1" ] && return
    nice ffmpeg -nostdin -v error -y -f lavfi -i "$(source_of "$2" 4000x3000),noise=alls=8:allf=u:all_seed=$2" \
        -frames:v 1 -vf format=yuvj420p -q:v 2 "$1.part.jpg"
    mv "$1.part.jpg" "$1"
}

mkdir -p "$media"
videos=()
photos=()
for i in $(seq 0 $((count - 1))); do
    n="$(printf '%02d' "$i")"
    videos+=("$media/video-1080p-$n.mp4")
    photos+=("$media/photo-12mp-$n.jpg")
done
echo "making the media in $media (once)" >&2
for i in $(seq 0 $((count - 1))); do
    make_video "${videos[$i]}" 1920x1080 20 "$i" "$(source_of "$i" 1920x1080)"
    make_photo "${photos[$i]}" "$i"
done
uhd="$media/video-2160p.mp4"
make_video "$uhd" 3840x2160 6 99 "testsrc2=s=3840x2160:r=25"
# Every file read once, so that no side pays for the disk alone.
cat "${videos[@]}" "${photos[@]}" "$uhd" >/dev/null

# --- timing ------------------------------------------------------------------

# framegrabber_times PROGRAM POSITION FILE...: "WALL CPU START_WALL START_CPU"
# of one framegrabber.
framegrabber_times() {
    local program="$1" position="$2"
    shift 2
    rm -f "$work"/fg-*.jpg
    "$client" run "$program" "$work" "$position" "$@"
}

# process_times COMMAND...: "WALL CPU" of the shell command run once per file
# ("$f" the file, "$o" an output path of its own).
process_times() {
    local command="$1"
    shift
    rm -f "$work"/other-*.jpg
    /usr/bin/time -f '%e %U %S' -o "$work/time" bash -c \
        'command="$1"; work="$2"; shift 2; n=0
         for f; do o="$work/other-$n.jpg"; n=$((n + 1)); eval "$command" >/dev/null 2>&1 || exit 1; done' \
        _ "$command" "$work" "$@"
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

starts_wall=()
starts_cpu=()

# verdicts NAME OTHER FG_WALL FG_CPU OTHER_WALL OTHER_CPU WALL_TARGET CPU_TARGET
# prints one row; a target "-" is none.
verdicts() {
    awk -v name="$1" -v other="$2" -v fw="$3" -v fc="$4" -v ow="$5" -v oc="$6" -v wt="$7" -v ct="$8" '
        function verdict(v, t) {
            if (t == "-") return sprintf("%5.2f %-17s", v, "")
            return sprintf("%5.2f %-17s", v, sprintf("(<= %4.2f %s)", t, v <= t + 0 ? "met" : "MISSED"))
        } BEGIN {
            printf "%-12s %7.2f s %7.2f s  %-17s %7.2f s %7.2f s  %s  %s\n", name, fw, fc, other, ow, oc,
                verdict(fw / ow, wt), verdict(fc / oc, ct)
        }'
}

# row NAME OTHER_NAME WALL_TARGET CPU_TARGET POSITION OTHER_COMMAND FILE...
# A target "baseline" is the ratio of the BASELINE framegrabber, measured in
# the same rounds, when there is one, and the figure after the colon if not.
row() {
    local name="$1" other="$2" wall_target="$3" cpu_target="$4" position="$5" command="$6"
    shift 6
    local fg_wall=() fg_cpu=() other_wall=() other_cpu=() base_wall=() base_cpu=() fg ot base
    local compare=""
    [[ "$wall_target" == baseline:* && -n "${BASELINE:-}" ]] && compare=1
    for r in $(seq "$rounds"); do
        if [ $((r % 2)) = 1 ]; then
            fg="$(framegrabber_times "$framegrabber" "$position" "$@")"
            ot="$(process_times "$command" "$@")"
            [ -n "$compare" ] && base="$(framegrabber_times "$BASELINE" "$position" "$@")"
        else
            [ -n "$compare" ] && base="$(framegrabber_times "$BASELINE" "$position" "$@")"
            ot="$(process_times "$command" "$@")"
            fg="$(framegrabber_times "$framegrabber" "$position" "$@")"
        fi
        read -r w c sw sc <<<"$fg"
        fg_wall+=("$w") fg_cpu+=("$c") starts_wall+=("$sw") starts_cpu+=("$sc")
        other_wall+=("${ot% *}") other_cpu+=("${ot#* }")
        if [ -n "$compare" ]; then
            read -r w c sw sc <<<"$base"
            base_wall+=("$w") base_cpu+=("$c")
        fi
    done
    local fw fc ow oc
    fw="$(median "${fg_wall[@]}")"
    fc="$(median "${fg_cpu[@]}")"
    ow="$(median "${other_wall[@]}")"
    oc="$(median "${other_cpu[@]}")"
    wall_target="${wall_target#baseline:}"
    cpu_target="${cpu_target#baseline:}"
    if [ -n "$compare" ]; then
        local bw bc
        bw="$(median "${base_wall[@]}")"
        bc="$(median "${base_cpu[@]}")"
        wall_target="$(awk -v a="$bw" -v b="$ow" 'BEGIN { printf "%.6f", a / b }')"
        cpu_target="$(awk -v a="$bc" -v b="$oc" 'BEGIN { printf "%.6f", a / b }')"
    fi
    verdicts "$name" "$other" "$fw" "$fc" "$ow" "$oc" "$wall_target" "$cpu_target"
    [ -z "$compare" ] || verdicts "  (baseline)" "$other" "$bw" "$bc" "$ow" "$oc" - -
}

printf '%-12s %9s %9s  %-17s %9s %9s  %-23s  %s\n' "row" "fg wall" "fg CPU" "against" "wall" "CPU" \
    "wall ratio" "CPU ratio"
thumbnailer='ffmpegthumbnailer -i "$f" -o "$o" -s 1920 -q 7'
row "video" "ffmpegthumbnailer" 0.25 0.50 - "$thumbnailer -t 33%" "${videos[@]}"
row "photo" "ffmpegthumbnailer" 0.10 - - "$thumbnailer" "${photos[@]}"
row "video @ 7 s" "ffmpeg -ss 7" baseline:0.43 baseline:0.46 7 \
    'ffmpeg -nostdin -v error -y -ss 7 -i "$f" -frames:v 1 -q:v 5 "$o"' "${videos[@]}"
echo "($count distinct files a row, one thumbnail each; medians of $rounds rounds)"
printf "framegrabber's start until ready, once per session and not in the rows: %.2f s wall, %.2f s CPU (medians)\n" \
    "$(median "${starts_wall[@]}")" "$(median "${starts_cpu[@]}")"

# --- idle memory -------------------------------------------------------------

read -r fresh answered idle peak < <("$client" idle "$framegrabber" "$work" 3 "$uhd" "${photos[0]}" "${videos[0]}")
awk -v fresh="$fresh" -v answered="$answered" -v idle="$idle" -v peak="$peak" 'BEGIN {
    printf "idle RSS 3 s after 2160p video, 12 MP photo, 1080p video: %.1f MiB (<= 80 %s); ", idle,
        idle <= 80 ? "met" : "MISSED"
    printf "fresh %.1f MiB, at the last answer %.1f MiB, peak %.1f MiB\n", fresh, answered, peak
}'
