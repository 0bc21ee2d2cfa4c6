# Sourced by the benchmark scripts that race an element against a stock
# GStreamer element. The caller defines `run ours` and `run stock`, each
# printing the microseconds one whole pipeline took.
#   compare_runs <runs> <items> <unit> <title> <ours label> <stock label>
# runs both alternately (fair on a loaded machine) and prints items per
# second of both (median of the runs, every run listed) and the ratio; with
# VOREL_BENCH_FORMAT=tsv the two medians as ours_rate and stock_rate lines
# of name<TAB>value (bench/run_all reads them).
compare_runs() {
  local runs=$1 items=$2 unit=$3 title=$4 ours_label=$5 stock_label=$6
  local ours=() stock=()
  for _ in $(seq "$runs"); do
    ours+=("$(run ours)")
    stock+=("$(run stock)")
  done
  /usr/bin/python3 - "$items" "$unit" "$title" "$ours_label" "$stock_label" "${ours[*]}" "${stock[*]}" <<'PY'
import os, statistics, sys
items, unit, title, ours_label, stock_label = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
ours = [float(x) / 1e6 for x in sys.argv[6].split()]
stock = [float(x) / 1e6 for x in sys.argv[7].split()]
o, s = items / statistics.median(ours), items / statistics.median(stock)
if os.environ.get("VOREL_BENCH_FORMAT") == "tsv":
    print(f"ours_rate\t{o:.6g}\nstock_rate\t{s:.6g}")
    sys.exit(0)
width = max(len(ours_label), len(stock_label))
print(f"{title}; {len(ours)} runs each")
for label, rate, times in ((ours_label, o, ours), (stock_label, s, stock)):
    print(f"{label:<{width}} {rate:8.1f} {unit}/s   (runs: {', '.join(f'{items / t:.1f}' for t in times)})")
print(f"ratio {o / s:.2f}")
PY
}
