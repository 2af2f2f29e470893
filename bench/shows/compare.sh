#!/usr/bin/env bash
# Two builds of the service side by side in the many-shows run: ROUNDS
# alternating rounds of bench_shows (A, then B) on one set of built shows, so
# that both meet the same data and the same load of the machine. Each round
# prints the service's memory, its CPU time and the Start latency; a summary
# gives each build's median over its rounds. With MIXED_MINUTES, both builds
# then run bench_memory's mixed load for that long, at the same time, and its
# memory figures follow.
#
#   bench/shows/compare.sh MEDIAKEEPER_A MEDIAKEEPER_B [ROUNDS [SECONDS [MIXED_MINUTES]]]
#
# Each MEDIAKEEPER is a built mediakeeper with its framegrabber beside it (a
# copy of a release tree's mediakeeper and framegrabber, with framegrabber's
# GLSL folder, serves for an older build). Uses bench_shows and bench_memory of
# build/release (build them first) and keeps the shows in a scratch folder that
# is removed at the end. Not run by the tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ $# -ge 2 ] || { sed -n '2,16p' "${BASH_SOURCE[0]}" >&2; exit 2; }
a="$(realpath "$1")"
b="$(realpath "$2")"
rounds="${3:-3}"
seconds="${4:-60}"
mixed_minutes="${5:-}"
bench="$root/build/release/bench/shows/bench_shows"
memory="$root/build/release/bench/load/bench_memory"
[ -x "$bench" ] || { echo "build bench_shows in build/release first" >&2; exit 1; }
if [ -n "$mixed_minutes" ] && [ ! -x "$memory" ]; then
    echo "build bench_memory in build/release first" >&2
    exit 1
fi

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
for round in $(seq "$rounds"); do
    for side in A B; do
        service="$a"
        [ "$side" = B ] && service="$b"
        echo "== round $round, $side: $service"
        "$bench" --home "$home" --service "$service" --seconds "$seconds" | tee -a "$home/$side.txt"
    done
done

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo
echo "== summary: medians over $rounds rounds of $seconds s"
printf '%-4s %14s %14s %13s %12s %12s\n' build "Start median" "CPU a Start" "Start p95" "RSS peak" "RSS end"
for side in A B; do
    out="$home/$side.txt"
    start=$(sed -n 's/^Start: .* median \([0-9.]*\) ms.*/\1/p' "$out" | median)
    p95=$(sed -n 's/^Start: .* p95 \([0-9.]*\) ms.*/\1/p' "$out" | median)
    cpu=$(sed -n 's/^service CPU: .*; \([0-9.]*\) ms a Start.*/\1/p' "$out" | median)
    peak=$(sed -n 's/^service RSS: .* peak \([0-9.]*\) MB.*/\1/p' "$out" | median)
    end=$(sed -n 's/^service RSS: .*, end \([0-9.]*\) MB.*/\1/p' "$out" | median)
    printf '%-4s %11s ms %11s ms %10s ms %9s MB %9s MB\n' "$side" "$start" "$cpu" "$p95" "$peak" "$end"
done
echo "A: $a"
echo "B: $b"

if [ -n "$mixed_minutes" ]; then
    echo
    echo "== bench_memory mixed, $mixed_minutes min, both builds at the same time"
    "$memory" mixed --minutes "$mixed_minutes" --service "$a" >"$home/mixed-A.txt" 2>&1 &
    first=$!
    "$memory" mixed --minutes "$mixed_minutes" --service "$b" >"$home/mixed-B.txt" 2>&1 &
    second=$!
    status=0
    wait "$first" || status=1
    wait "$second" || status=1
    for side in A B; do
        echo "-- $side"
        grep -E '^(RSS|slope|service CPU|mixed|FAILED)' "$home/mixed-$side.txt" || true
    done
    exit "$status"
fi
