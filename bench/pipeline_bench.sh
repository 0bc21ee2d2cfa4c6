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
# FRAMES (default 100) and FRAMES64 (default 30) set frames per source,
# SOURCES (default "1 4 16 64") the source counts, LONG_FRAMES (default
# 1000) the long stream of the memory check, LIVE_SECONDS (default 10) the
# live run. VOREL_BENCH_FORMAT=tsv prints the medians as name<TAB>value
# lines instead (bench/run_all reads them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
frames=${FRAMES:-100}
frames64=${FRAMES64:-30}
source_counts=${SOURCES:-1 4 16 64}
long_frames=${LONG_FRAMES:-1000}
live_seconds=${LIVE_SECONDS:-10}
tsv=false
[ "${VOREL_BENCH_FORMAT:-}" = tsv ] && tsv=true
cores=$(nproc)
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target vorel_streammux vorel_converter >/dev/null
registry=$(mktemp)
timing=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$registry" "$timing" "$errors"' EXIT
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

# measure <pipeline>: "wall user+sys peak_kib" of one run; a failed run
# ends the script with the pipeline's messages.
measure() {
  # shellcheck disable=SC2086
  if ! /usr/bin/time -o "$timing" -f "%e %U %S %M" gst-launch-1.0 -q $1 >/dev/null 2>"$errors"; then
    echo "pipeline failed: gst-launch-1.0 $1" >&2
    tail -5 "$errors" >&2
    exit 1
  fi
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$timing"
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

# say <name> <value>: one figure in the tsv form
say() { printf '%s\t%s\n' "$1" "$2"; }

if ! $tsv; then
  echo "machine: $cores cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); load now: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "medians of $runs runs"
  printf "\n%-8s %-7s | %10s %10s | %12s %12s | %10s %10s | %8s %8s %8s\n" sources frames "ours f/s" "stock f/s" \
    "ours CPU/f" "stock CPU/f" "ours MiB" "stock MiB" "f/s" "CPU/f" "MiB"
fi
for n in $source_counts; do
  f=$frames
  [ "$n" -eq 64 ] && f=$frames64
  total=$((n * f))
  res=$(median "$runs" "$(ours "$n" "$f")"); read -r ow oc om <<<"$res"
  per_branch=$((cores / n))
  [ "$per_branch" -lt 1 ] && per_branch=1
  res=$(median "$runs" "$(stock "$n" "$f" 1)"); read -r sw1 sc1 sm1 <<<"$res"
  res=$(median "$runs" "$(stock "$n" "$f" "$cores")"); read -r swn scn smn <<<"$res"
  tn=$cores
  if [ "$per_branch" -ne "$cores" ]; then
    res=$(median "$runs" "$(stock "$n" "$f" "$per_branch")"); read -r swp scp smp <<<"$res"
    if awk -v a="$swp" -v b="$swn" 'BEGIN { exit !(a < b) }'; then swn=$swp scn=$scp smn=$smp tn=$per_branch; fi
  fi
  if awk -v a="$sw1" -v b="$swn" 'BEGIN { exit !(a <= b) }'; then sw=$sw1 sc=$sc1 sm=$sm1 st=1; else sw=$swn sc=$scn sm=$smn st=$tn; fi
  if $tsv; then
    awk -v n="$n" -v f="$f" -v t="$total" -v ow="$ow" -v oc="$oc" -v om="$om" -v sw="$sw" -v sc="$sc" -v sm="$sm" \
        -v st="$st" 'BEGIN {
      printf "frames_%d\t%d\nours_fps_%d\t%.6g\nstock_fps_%d\t%.6g\nours_cpu_per_frame_%d\t%.6g\n", n, f, n, t / ow, n, t / sw, n, oc / t
      printf "stock_cpu_per_frame_%d\t%.6g\nours_peak_mib_%d\t%.6g\nstock_peak_mib_%d\t%.6g\nstock_threads_%d\t%d\n",
             n, sc / t, n, om / 1024, n, sm / 1024, n, st }'
  else
    awk -v n="$n" -v f="$f" -v t="$total" -v ow="$ow" -v oc="$oc" -v om="$om" -v sw="$sw" -v sc="$sc" -v sm="$sm" 'BEGIN {
      ofps = t / ow; sfps = t / sw; ocpu = oc / t; scpu = sc / t
      printf "%-8d %-7d | %10.1f %10.1f | %12.4f %12.4f | %10.0f %10.0f | %8.2f %8.2f %8.2f\n",
             n, f, ofps, sfps, ocpu, scpu, om / 1024, sm / 1024, ofps / sfps, ocpu / scpu, om / sm }'
  fi
done

$tsv || { echo; echo "peak memory against stream length, 4 sources (ours):"; }
for f in 100 "$long_frames"; do
  res=$(median "$runs" "$(ours 4 "$f")"); read -r w c m <<<"$res"
  if $tsv; then
    [ "$f" = 100 ] && say length_short_mib "$(awk -v m="$m" 'BEGIN { print m / 1024 }')"
    [ "$f" = 100 ] || { say length_long_frames "$f"; say length_long_mib "$(awk -v m="$m" 'BEGIN { print m / 1024 }')"; }
  else
    awk -v f="$f" -v m="$m" -v w="$w" 'BEGIN { printf "  %5d frames: %6.0f MiB (%.1f s)\n", f, m / 1024, w }'
  fi
done

live_frames=$((live_seconds * 25))
res=$(median "$runs" "$(ours 16 "$live_frames" true)"); read -r w c m <<<"$res"
res=$(median "$runs" "$(stock 16 "$live_frames" 1 true)"); read -r sw sc sm <<<"$res"
if $tsv; then
  awk -v c="$c" -v m="$m" -v sc="$sc" -v sm="$sm" -v s="$live_seconds" 'BEGIN {
    printf "live_seconds\t%d\nlive_ours_cpu_s\t%.6g\nlive_ours_mib\t%.6g\nlive_stock_cpu_s\t%.6g\nlive_stock_mib\t%.6g\n",
           s, c, m / 1024, sc, sm / 1024 }'
else
  echo
  echo "16 live sources, 25 fps, 320x240, $live_seconds s:"
  awk -v c="$c" -v m="$m" -v sc="$sc" -v sm="$sm" 'BEGIN {
    printf "  ours:  %6.2f CPU s, %6.0f MiB\n  stock: %6.2f CPU s, %6.0f MiB\n  ours / stock: CPU %.2f, memory %.2f\n",
           c, m / 1024, sc, sm / 1024, c / sc, m / sm }'
fi
