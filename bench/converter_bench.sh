#!/usr/bin/env bash
# Run by hand: the converter's speed against GStreamer and memcpy.
#   bench/converter_bench.sh [build dir]     (default: build)
# Builds converter_bench in the given tree (configured RelWithDebInfo if new)
# and prints, for 1920x1080 frames, the frames per second of the converter's
# device I420 -> RGB on a batch of four against GStreamer's video converter
# (videoconvert's engine, one thread per core) doing I420 -> RGBx, and of the
# upload and download copies against memcpy of the same bytes, with ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target converter_bench >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bin/converter_bench" --benchmark_min_time=2 --benchmark_format=json --benchmark_out="$json" \
  --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = {b["name"].replace("/real_time", ""): b["fps"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
def line(what, ours, theirs, against):
    print(f"{what:<44} {runs[ours]:10.1f} fps   {against:<28} {runs[theirs]:10.1f} fps   ratio {runs[ours] / runs[theirs]:.2f}")
line("I420 -> RGB, batch of 4, 1920x1080", "BM_ConverterI420ToRGB", "BM_VideoConvertI420ToRGBx", "videoconvert I420 -> RGBx")
line("upload 1920x1080", "BM_Upload/1920/1080", "BM_Memcpy/1/1920/1080", "memcpy")
line("upload 1366x768 (padded rows)", "BM_Upload/1366/768", "BM_Memcpy/1/1366/768", "memcpy")
line("download 4 x 1920x1080", "BM_Download/1920/1080", "BM_Memcpy/4/1920/1080", "memcpy")
line("download 4 x 1366x768 (padded rows)", "BM_Download/1366/768", "BM_Memcpy/4/1366/768", "memcpy")
PY
