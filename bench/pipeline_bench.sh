#!/usr/bin/env bash
# Run by hand: whole pipelines against their stock GStreamer equivalent.
#   bench/pipeline_bench.sh [build dir] [runs]   (default: build, 3)
# For 1, 4, 16 and 64 sources of 1280x720 I420 (videotestsrc, not live):
#   ours:  upload -> Gst-QvStreamMux 1920x1080 -> Gst-QvConverter RGB ->
#          Gst-QvConverter download BGRx -> fakesink sync=false
#   stock: per source videoscale method=bilinear -> videoconvert BGRx
#          1920x1080 -> fakesink sync=false, with n-threads 1 and with
#          n-threads = cores per branch; the better of the two is compared.
# Prints the median of the runs: frames per second, CPU seconds per frame
# and peak resident memory of both, and ours / stock. Then 4 sources with
# 100 and with 1000 frames (peak memory must not grow with the length), and
# 16 live sources at 25 fps (320x240) for 10 s: CPU seconds and peak memory.
# FRAMES (default 100) and FRAMES64 (default 30) set frames per source.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
frames=${FRAMES:-100}
frames64=${FRAMES64:-30}
cores=$(nproc)
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target vorel_streammux vorel_converter >/dev/null
registry=$(mktemp)
export GST_PLUGIN_PATH="$build/plugins" GST_REGISTRY_1_0="$registry"
gst-inspect-1.0 Gst-QvStreamMux >/dev/null


# ours <sources> <frames> [live]
ours() {
  local n=$1 f=$2 live=${3:-false} w=1280 h=720 p
  [ "$live" = true ] && w=320 h=240
  p="Gst-QvStreamMux name=m width=1920 height=1080 live-source=$live batched-push-timeout=40 ! Gst-QvConverter !"
  p+=" video/x-raw(memory:QVMM),format=RGB ! Gst-QvConverter ! video/x-raw,format=BGRx ! fakesink sync=false"
  for ((i = 0; i < n; i++)); do
    p+=" videotestsrc num-buffers=$f is-live=$live ! video/x-raw,format=I420,width=$w,height=$h,framerate=25/1 !"
    p+=" Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_$i"
  done
  echo "$p"
}

# stock <sources> <frames> <threads> [live]
stock() {
  local n=$1 f=$2 t=$3 live=${4:-false} w=1280 h=720 p=""
  [ "$live" = true ] && w=320 h=240
  for ((i = 0; i < n; i++)); do
    p+=" videotestsrc num-buffers=$f is-live=$live ! video/x-raw,format=I420,width=$w,height=$h,framerate=25/1 !"
    p+=" videoscale method=bilinear n-threads=$t ! video/x-raw,width=1920,height=1080 !"
    p+=" videoconvert n-threads=$t ! video/x-raw,format=BGRx ! fakesink sync=false"
  done
  echo "$p"
}

times=$(mktemp)
trap 'rm -f "$registry" "$times"' EXIT

# measure <pipeline>: "wall user+sys peak_kib" of one run
measure() {
  # shellcheck disable=SC2086
  /usr/bin/time -o "$times" -f "%e %U %S %M" gst-launch-1.0 -q $1 >/dev/null 2>&1 || true
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$times"
}

# median <runs> <pipeline>: median wall, cpu and peak over the runs
median() {
  local r=$1 pipeline=$2 i
  for ((i = 0; i < r; i++)); do measure "$pipeline"; done |
    awk '{ w[NR] = $1; c[NR] = $2; m[NR] = $3 }
         function med(a, n,   i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
                                          if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
                                        return a[int((n + 1) / 2)] }
         END { printf "%s %s %s\n", med(w, NR), med(c, NR), med(m, NR) }'
}

echo "machine: $cores cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); load now: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians of $runs runs"
printf "\n%-8s %-7s | %10s %10s | %12s %12s | %10s %10s | %8s %8s %8s\n" sources frames "ours f/s" "stock f/s" \
  "ours CPU/f" "stock CPU/f" "ours MiB" "stock MiB" "f/s" "CPU/f" "MiB"
for n in 1 4 16 64; do
  f=$frames
  [ "$n" -eq 64 ] && f=$frames64
  total=$((n * f))
  read -r ow oc om < <(median "$runs" "$(ours "$n" "$f")")
  per_branch=$((cores / n))
  [ "$per_branch" -lt 1 ] && per_branch=1
  read -r sw1 sc1 sm1 < <(median "$runs" "$(stock "$n" "$f" 1)")
  read -r swn scn smn < <(median "$runs" "$(stock "$n" "$f" "$cores")")
  if [ "$per_branch" -ne "$cores" ]; then
    read -r swp scp smp < <(median "$runs" "$(stock "$n" "$f" "$per_branch")")
    if awk -v a="$swp" -v b="$swn" 'BEGIN { exit !(a < b) }'; then swn=$swp scn=$scp smn=$smp; fi
  fi
  if awk -v a="$sw1" -v b="$swn" 'BEGIN { exit !(a <= b) }'; then sw=$sw1 sc=$sc1 sm=$sm1; else sw=$swn sc=$scn sm=$smn; fi
  awk -v n="$n" -v f="$f" -v t="$total" -v ow="$ow" -v oc="$oc" -v om="$om" -v sw="$sw" -v sc="$sc" -v sm="$sm" 'BEGIN {
    ofps = t / ow; sfps = t / sw; ocpu = oc / t; scpu = sc / t
    printf "%-8d %-7d | %10.1f %10.1f | %12.4f %12.4f | %10.0f %10.0f | %8.2f %8.2f %8.2f\n",
           n, f, ofps, sfps, ocpu, scpu, om / 1024, sm / 1024, ofps / sfps, ocpu / scpu, om / sm }'
done

echo
echo "peak memory against stream length, 4 sources (ours):"
for f in 100 1000; do
  read -r w c m < <(median "$runs" "$(ours 4 "$f")")
  awk -v f="$f" -v m="$m" -v w="$w" 'BEGIN { printf "  %5d frames: %6.0f MiB (%.1f s)\n", f, m / 1024, w }'
done

echo
echo "16 live sources, 25 fps, 320x240, 10 s:"
read -r w c m < <(median "$runs" "$(ours 16 250 true)")
read -r sw sc sm < <(median "$runs" "$(stock 16 250 1 true)")
awk -v c="$c" -v m="$m" -v sc="$sc" -v sm="$sm" 'BEGIN {
  printf "  ours:  %6.2f CPU s, %6.0f MiB\n  stock: %6.2f CPU s, %6.0f MiB\n  ours / stock: CPU %.2f, memory %.2f\n",
         c, m / 1024, sc, sm / 1024, c / sc, m / sm }'
