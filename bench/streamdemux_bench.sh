#!/usr/bin/env bash
# Run by hand: the stream demuxer against memcpy.
#   bench/streamdemux_bench.sh [build dir] [batches]   (default: build, 600)
# Builds the demuxer plug-in and streamdemux_bench in the given tree
# (configured RelWithDebInfo if new), then in one run splits batches of
# 16 x 1280x720 I420 frames into 16 pads (each to fakesink sync=false) and
# copies the same bytes with memcpy; prints frames per second of both and
# the ratio to memcpy.
# VOREL_BENCH_FORMAT=tsv: the figures as name<TAB>value lines (bench/run_all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
batches=${2:-600}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vorel_streamdemux streamdemux_bench >/dev/null
registry=$(mktemp)
trap 'rm -f "$registry"' EXIT
GST_PLUGIN_PATH="$build/plugins" GST_REGISTRY_1_0="$registry" "$build/bin/streamdemux_bench" "$batches"
