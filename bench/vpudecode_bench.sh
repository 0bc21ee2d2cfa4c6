#!/usr/bin/env bash
# Run by hand: the video decoder against GStreamer's avdec_h264.
#   bench/vpudecode_bench.sh [build dir] [runs] [threads]   (default: build, 5, nproc)
# Builds the decoder plug-in in the given tree (configured RelWithDebInfo if
# new), encodes a 1920x1080 H.264 clip once (600 pictures, x264enc, kept in
# the build tree), then in one run decodes it with
#   filesrc ! Gst-QvVpuDecode ! fakesink sync=false
#   filesrc ! h264parse ! avdec_h264 ! fakesink sync=false
# with the same number of decoding threads (QV_CUVID_THREADS for the
# decode library stand-in, max-threads for avdec_h264), one stream and then
# eight streams in one pipeline, each repeated `runs` times in turn. Prints
# the medians of frames per second (pictures out of all streams, from the
# first picture to the end of stream) and the ratio.
# STREAMS (default "1 8") sets the stream counts.
# VOREL_BENCH_FORMAT=tsv prints the medians as name<TAB>value lines instead
# (bench/run_all reads them).
# Needs x264enc (gstreamer1.0-plugins-ugly), h264parse (-bad), avdec_h264
# (gstreamer1.0-libav) and Python's GStreamer bindings (python3-gi,
# gir1.2-gstreamer-1.0).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
threads=${3:-$(nproc)}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vorel_vpudecode >/dev/null
clip="$build/bench/clip_1920x1080.h264"
if [ ! -s "$clip" ]; then
  mkdir -p "$(dirname "$clip")"
  gst-launch-1.0 -q videotestsrc num-buffers=600 pattern=smpte horizontal-speed=5 ! \
    video/x-raw,width=1920,height=1080,framerate=30/1,format=I420 ! \
    x264enc speed-preset=veryfast bitrate=8000 key-int-max=60 bframes=2 ! \
    video/x-h264,stream-format=byte-stream,profile=high ! filesink location="$clip"
fi
registry=$(mktemp)
trap 'rm -f "$registry"' EXIT
GST_PLUGIN_PATH="$build/plugins" GST_REGISTRY_1_0="$registry" QV_CUVID_THREADS="$threads" \
  /usr/bin/python3 - "$clip" "$runs" "$threads" "${STREAMS:-1 8}" <<'PY'
import os, statistics, sys, time
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst

clip, runs, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
counts = [int(n) for n in sys.argv[4].split()]
Gst.init(None)

def branch(kind, i):
    src = f'filesrc location="{clip}"'
    dec = ("Gst-QvVpuDecode frame-width=1920 frame-height=1080" if kind == "ours"
           else f"h264parse ! avdec_h264 max-threads={threads}")
    return f"{src} ! {dec} ! fakesink name=s{i} sync=false"

def fps(kind, streams):
    pipeline = Gst.parse_launch("  ".join(branch(kind, i) for i in range(streams)))
    state = {"first": None, "count": 0}
    def probe(pad, info):
        if state["first"] is None:
            state["first"] = time.monotonic()
        state["count"] += 1
        return Gst.PadProbeReturn.OK
    for i in range(streams):
        pipeline.get_by_name(f"s{i}").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, probe)
    pipeline.set_state(Gst.State.PLAYING)
    msg = pipeline.get_bus().timed_pop_filtered(Gst.CLOCK_TIME_NONE, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    end = time.monotonic()
    pipeline.set_state(Gst.State.NULL)
    if msg.type == Gst.MessageType.ERROR:
        sys.exit(f"{kind}: {msg.parse_error()[0].message}")
    return (state["count"] - 1) / (end - state["first"])

results = {}
for _ in range(runs):
    for streams in counts:
        for kind in ("ours", "avdec"):
            results.setdefault((kind, streams), []).append(fps(kind, streams))
if os.environ.get("VOREL_BENCH_FORMAT") == "tsv":
    for (kind, streams), rates in sorted(results.items()):
        print(f"{kind}_fps_{streams}\t{statistics.median(rates):.6g}")
    sys.exit(0)
print(f"1920x1080 H.264, {threads} decoding threads per stream, median of {runs} runs")
for streams in counts:
    ours = statistics.median(results[("ours", streams)])
    theirs = statistics.median(results[("avdec", streams)])
    print(f"{streams} stream(s): Gst-QvVpuDecode {ours:8.1f} fps   avdec_h264 {theirs:8.1f} fps   ratio {ours / theirs:.2f}")
PY
