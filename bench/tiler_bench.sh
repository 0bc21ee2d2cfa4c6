#!/usr/bin/env bash
# Run by hand: the tiler's speed against GStreamer's compositor.
#   bench/tiler_bench.sh [build dir] [pictures] [runs]   (default: build, 300, 5)
# Builds the tiler plug-in and tiler_bench in the given tree (configured
# RelWithDebInfo if new), then in one run: sixteen 640x360 I420 sources into
# a 1920x1080 4x4 mosaic, by the tiler (one batch of 16 per picture) and by
# compositor (16 streams, bilinear, as many threads as it offers), both fed
# ready frames, taking turns; the median pictures per second and CPU per
# picture of both, and their ratios.
# VOREL_BENCH_FORMAT=tsv: the figures as name<TAB>value lines (bench/run_all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
pictures=${2:-300}
runs=${3:-5}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target vorel_tiler tiler_bench >/dev/null
registry=$(mktemp)
trap 'rm -f "$registry"' EXIT
GST_PLUGIN_PATH="$build/plugins" GST_REGISTRY_1_0="$registry" "$build/bin/tiler_bench" "$pictures" "$runs"
