#!/usr/bin/env bash
# Run by hand: the video decoder's peak memory on input without start codes.
#   bench/vpudecode_memory.sh [build dir] [limit in MiB]   (default: build, 400)
# Builds the decoder plug-in in the given tree (configured RelWithDebInfo if
# new), encodes a 640x360 H.264 clip once (100 pictures, x264enc, kept in
# the build tree), then runs each case through
#   fdsrc ! <caps> ! Gst-QvVpuDecode ! fakesink
# under /usr/bin/time and prints its peak resident memory:
#   the clip alone (the yardstick),
#   600 MiB of zeros with H.265 caps,
#   the clip followed by 300 MiB of zeros,
#   the clip followed by 600 MiB of 0xff bytes (an access unit past the
#   decode library's bound, dropped).
# Fails when a case's peak exceeds the limit. Needs x264enc
# (gstreamer1.0-plugins-ugly).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
limit_mib=${2:-400}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vorel_vpudecode >/dev/null
clip="$build/bench/clip_640x360.h264"
if [ ! -s "$clip" ]; then
  mkdir -p "$(dirname "$clip")"
  gst-launch-1.0 -q videotestsrc num-buffers=100 pattern=ball ! \
    video/x-raw,width=640,height=360,framerate=25/1,format=I420 ! \
    x264enc speed-preset=veryfast key-int-max=30 ! \
    video/x-h264,stream-format=byte-stream ! filesink location="$clip"
fi
registry=$(mktemp)
peak=$(mktemp)
trap 'rm -f "$registry" "$peak"' EXIT
export GST_PLUGIN_PATH="$build/plugins" GST_REGISTRY_1_0="$registry"
# The registry is made first: its plug-in scanner is a child gst-launch waits
# for, and /usr/bin/time would count it.
gst-inspect-1.0 Gst-QvVpuDecode >/dev/null

zeros() { head -c 600M /dev/zero; }
clip_then_zeros() { cat "$clip"; head -c 300M /dev/zero; }
clip_then_ff() { cat "$clip"; head -c 600M /dev/zero | tr '\0' '\377'; }

failed=0
# run <name> <caps> <decoder properties> <input command...>
run() {
  local name=$1 caps=$2 props=$3
  shift 3
  local note=""
  "$@" | /usr/bin/time -o "$peak" -f %M gst-launch-1.0 -q fdsrc ! "$caps" ! \
    Gst-QvVpuDecode frame-width=640 frame-height=360 $props ! fakesink sync=false >/dev/null 2>&1 ||
    note="  (the run failed)"
  local kib
  kib=$(tail -n 1 "$peak")
  printf '%-40s peak %6d MiB%s\n' "$name" $((kib / 1024)) "$note"
  if [ $((kib / 1024)) -gt "$limit_mib" ]; then
    echo "  over the limit of $limit_mib MiB" >&2
    failed=1
  fi
}

run "clip" video/x-h264 "" cat "$clip"
run "600 MiB of zeros, H.265 caps" video/x-h265 video-format=h265 zeros
run "clip, then 300 MiB of zeros" video/x-h264 "" clip_then_zeros
run "clip, then 600 MiB of 0xff" video/x-h264 "" clip_then_ff
exit $failed
