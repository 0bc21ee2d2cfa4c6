#!/usr/bin/env bash
# Run by hand: the JPEG decoder element against GStreamer's jpegdec.
#   bench/jpudecode_bench.sh [build dir] [runs]     (default: build, 7)
# Makes 200 1920x1080 4:2:0 JPEG images once (videotestsrc, moving bars,
# jpegenc quality 85), then decodes the same files with Gst-QvJpuDecode and
# with jpegdec (both to I420: multifilesrc ... ! fakesink sync=false), runs
# alternating in one process (bench/pipeline_rate.cpp), and prints the
# images per second of both and the ratio: steady (first to last image at the
# sink) and over the whole run (set-up included: the decoder's pool makes its
# five surfaces at start).
# VOREL_BENCH_FORMAT=tsv: the figures as name<TAB>value lines (bench/run_all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-7}
images=200
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target vorel_jpudecode pipeline_rate >/dev/null
export GST_PLUGIN_PATH=$build/plugins
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

gst-launch-1.0 -q videotestsrc num-buffers=$images pattern=smpte horizontal-speed=8 \
  ! video/x-raw,format=I420,width=1920,height=1080,framerate=30/1 ! jpegenc quality=85 \
  ! multifilesink location="$tmp/img_%03d.jpg" >/dev/null
src="multifilesrc location=$tmp/img_%03d.jpg index=0 stop-index=$((images - 1)) caps=image/jpeg,framerate=30/1,parsed=true"

[ "${VOREL_BENCH_FORMAT:-}" = tsv ] || echo "$images JPEG images of 1920x1080 4:2:0 to I420"
"$build/bin/pipeline_rate" "$images" "$runs" \
  Gst-QvJpuDecode "$src ! Gst-QvJpuDecode frame-width=1920 frame-height=1080 ! fakesink name=sink sync=false" \
  jpegdec "$src ! jpegdec ! video/x-raw,format=I420 ! fakesink name=sink sync=false"
