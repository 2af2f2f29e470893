#!/usr/bin/env bash
# Two builds of the service side by side in the many-shows run: ROUNDS
# alternating rounds of bench_shows (A, then B) on one set of built shows, so
# that both meet the same data and the same load of the machine. Each round
# prints the service's memory, its CPU time and the Start latency.
#
#   bench/shows/compare.sh MEDIAKEEPER_A MEDIAKEEPER_B [ROUNDS [SECONDS]]
#
# Each MEDIAKEEPER is a built mediakeeper with its framegrabber beside it (a
# copy of a release tree's mediakeeper and framegrabber, with framegrabber's
# GLSL folder, serves for an older build). Uses bench_shows of build/release
# (build it first) and keeps the shows in a scratch folder that is removed at
# the end. Not run by the tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ $# -ge 2 ] || { sed -n '2,12p' "${BASH_SOURCE[0]}" >&2; exit 2; }
a="$(realpath "$1")"
b="$(realpath "$2")"
rounds="${3:-3}"
seconds="${4:-60}"
bench="$root/build/release/bench/shows/bench_shows"
[ -x "$bench" ] || { echo "build bench_shows in build/release first" >&2; exit 1; }

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
for round in $(seq "$rounds"); do
    for side in A B; do
        service="$a"
        [ "$side" = B ] && service="$b"
        echo "== round $round, $side: $service"
        "$bench" --home "$home" --service "$service" --seconds "$seconds"
    done
done
