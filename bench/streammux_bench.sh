#!/usr/bin/env bash
# Run by hand: the stream muxer's speed against GStreamer's videoscale, and
# its CPU use while a source is stalled.
#   bench/streammux_bench.sh [build dir] [frames per source]   (default: build, 1000)
# Builds the muxer plug-in and streammux_bench in the given tree (configured
# RelWithDebInfo if new), then in one run: four 1280x720 I420 sources scaled
# into 1920x1080 by the muxer (batches of four) and by four videoscale
# branches (bilinear, one thread per core each), both fed ready frames and
# timed from the first output to the end; frames per second of both and their
# ratio. Then three sources at 25 fps and one stalled, time-out 40 ms: the
# process CPU while the muxer waits between time-outs.
# VOREL_BENCH_FORMAT=tsv: the figures as name<TAB>value lines (bench/run_all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
frames=${2:-1000}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vorel_streammux streammux_bench >/dev/null
registry=$(mktemp)
trap 'rm -f "$registry"' EXIT
GST_PLUGIN_PATH="$build/plugins" GST_REGISTRY_1_0="$registry" "$build/bin/streammux_bench" "$frames" 5
