#!/usr/bin/env bash
# Run by hand: the JPEG decoder element against GStreamer's jpegdec.
#   bench/jpudecode_bench.sh [build dir] [runs]     (default: build, 5)
# Makes 200 1920x1080 4:2:0 JPEG images once (videotestsrc, moving bars,
# jpegenc quality 85), then decodes the same files with Gst-QvJpuDecode and
# with jpegdec (both to I420, multifilesrc ... ! fakesink sync=false), runs
# alternating, and prints the images per second of both (whole process
# time; median of the runs) and the ratio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
images=200
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target vorel_jpudecode >/dev/null
export GST_PLUGIN_PATH=$build/plugins
source "$root/bench/compare_runs.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

gst-launch-1.0 -q videotestsrc num-buffers=$images pattern=smpte horizontal-speed=8 \
  ! video/x-raw,format=I420,width=1920,height=1080,framerate=30/1 ! jpegenc quality=85 \
  ! multifilesink location="$tmp/img_%03d.jpg" >/dev/null
src=(multifilesrc location="$tmp/img_%03d.jpg" index=0 stop-index=$((images - 1))
     caps=image/jpeg,framerate=30/1,parsed=true)

# Microseconds one pipeline takes, from launch to exit; its output is counted.
run() {
  local out start end
  start=$(date +%s%N)
  if [ "$1" = ours ]; then
    out=$(gst-launch-1.0 "${src[@]}" ! Gst-QvJpuDecode frame-width=1920 frame-height=1080 \
      ! fakesink sync=false silent=false -v 2>&1 | grep -c "chain")
  else
    out=$(gst-launch-1.0 "${src[@]}" ! jpegdec ! video/x-raw,format=I420 \
      ! fakesink sync=false silent=false -v 2>&1 | grep -c "chain")
  fi
  end=$(date +%s%N)
  [ "$out" -eq "$images" ] || { echo "$1 pushed $out images, not $images" >&2; exit 1; }
  echo $(((end - start) / 1000))
}

compare_runs "$runs" "$images" images "$images JPEG images of 1920x1080 4:2:0 to I420" \
  "Gst-QvJpuDecode" "jpegdec"
