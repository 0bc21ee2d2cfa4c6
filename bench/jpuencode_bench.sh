#!/usr/bin/env bash
# Run by hand: the JPEG encoder element against GStreamer's jpegenc.
#   bench/jpuencode_bench.sh [build dir] [runs]     (default: build, 5)
# Encodes the same 200 1920x1080 I420 frames (videotestsrc, moving bars) at
# quality 70 with Gst-QvJpuEncode (behind an upload by Gst-QvConverter) and
# with jpegenc ! multifilesink, each writing its files into a temporary
# folder, runs alternating, and prints the frames per second of both (whole
# process time, until every file is written; median of the runs) and the
# ratio.
# VOREL_BENCH_FORMAT=tsv: the figures as name<TAB>value lines (bench/run_all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
frames=200
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target vorel_jpuencode vorel_converter >/dev/null
export GST_PLUGIN_PATH=$build/plugins
source "$root/bench/compare_runs.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

src=(videotestsrc num-buffers=$frames pattern=smpte horizontal-speed=8
     ! video/x-raw,format=I420,width=1920,height=1080,framerate=30/1)

# Microseconds one pipeline takes, from launch to exit; its files are checked.
run() {
  local what=$1 dir=$tmp/$1
  rm -rf "$dir" && mkdir -p "$dir"
  local start end
  start=$(date +%s%N)
  if [ "$what" = ours ]; then
    gst-launch-1.0 -q "${src[@]}" ! Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' \
      ! Gst-QvJpuEncode save-file-path="$dir" ! fakesink sync=false >/dev/null
  else
    gst-launch-1.0 -q "${src[@]}" ! jpegenc quality=70 \
      ! multifilesink sync=false location="$dir/output_%d.jpg" >/dev/null
  fi
  end=$(date +%s%N)
  local n
  n=$(find "$dir" -name 'output_*.jpg' | wc -l)
  [ "$n" -eq "$frames" ] || { echo "$what wrote $n files, not $frames" >&2; exit 1; }
  echo $(((end - start) / 1000))
}

compare_runs "$runs" "$frames" frames "$frames frames of 1920x1080 I420, quality 70" \
  "Gst-QvJpuEncode (after upload)" "jpegenc ! multifilesink"
