#!/usr/bin/env bash
# Measures every speed figure (docs/PERFORMANCE.md) and prints each as
# measured ÷ bound with its inputs; the whole command's with its time
# beyond the wire, part by part. Draws the plots. About ten minutes; not
# part of the test run (CI only builds the benchmarks).
#
#   bash scripts/bench.sh                   # all figures, plots into docs/
#   bash scripts/bench.sh command station   # some of them
#
# Figures: upload unpaced convert idle command station start.
# Environment: PELMORA_JOBS (build parallelism, default: the number of
# cores), PELMORA_BUILD_DIR (default: build).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh || exit 1
if ! command -v gnuplot >/dev/null; then
  apt-get install -y gnuplot-nox >/dev/null || sudo apt-get install -y gnuplot-nox >/dev/null ||
    echo "bench.sh: gnuplot could not be installed; no plot" >&2
fi
jobs=${PELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${PELMORA_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF >/dev/null &&
  cmake --build "$build" -j"$jobs" --target pelmora_figures pelmora-sim pelmora-cli || exit 1

# The figures run the program as it is installed: stripped. The start-up
# figure times the unstripped one beside it (its look for an appended
# archive reads only the tail, so the debug information costs nothing).
strip -o "$build"/bench/pelmora-cli "$build"/pelmora-cli || exit 1

figures=("$@")
[ ${#figures[@]} -eq 0 ] && figures=(upload unpaced convert idle command station start)
data=${PELMORA_PLOT_DATA:-$(mktemp)}
commandData=$(mktemp)
"$build"/bench/pelmora_figures --sim "$build"/pelmora-sim --cli "$build"/bench/pelmora-cli \
  --cli-unstripped "$build"/pelmora-cli --plot-data "$data" --command-plot-data "$commandData" "${figures[@]}"
status=$?

# The line view over 100,000 records: /api/yield against the sqlite3 shell,
# the page's first load, the live feed's CPU (bench/ServeBench.cpp).
if cmake --build "$build" -j"$jobs" --target pelmora_serve_bench >/dev/null 2>&1; then
  "$build"/bench/pelmora_serve_bench || status=1
fi

terminal() {
  if [ "$1" = svg ]; then echo 'svg size 720,440 font "sans,12"'; else echo 'pngcairo size 720,440 font "sans,10"'; fi
}
# Draws docs/NAME.svg and .png from the gnuplot lines on stdin, when DATA
# holds figures and gnuplot is there.
draw() {
  local name=$1 data=$2 body
  body=$(cat)
  [ -s "$data" ] && grep -qv '^#' "$data" && command -v gnuplot >/dev/null || return 0
  for format in svg png; do
    printf 'set terminal %s\nset output "docs/%s.%s"\n%s\n' "$(terminal $format)" "$name" "$format" "$body" | gnuplot
  done
  echo "plot: docs/$name.svg, docs/$name.png"
}
draw performance-upload "$data" <<PLOT
set title "avr328: upload + verify on the paced simulator"
set xlabel "image (KiB)"
set ylabel "time (s)"
set key left top
set grid
plot "$data" using (\$1==57600 ? \$2/1024 : 1/0):3 with linespoints pt 7 lc rgb "#1f77b4" title "57600 baud, measured", \
     "$data" using (\$1==57600 ? \$2/1024 : 1/0):4 with lines dt 2 lc rgb "#1f77b4" title "57600 baud, bound", \
     "$data" using (\$1==115200 ? \$2/1024 : 1/0):3 with linespoints pt 7 lc rgb "#d62728" title "115200 baud, measured", \
     "$data" using (\$1==115200 ? \$2/1024 : 1/0):4 with lines dt 2 lc rgb "#d62728" title "115200 baud, bound"
PLOT
# Beside it: the upload job alone against the whole command, each ÷ its wire.
draw performance-command "$commandData" <<PLOT
set title "upload: measured ÷ wire bound, the job alone and the whole command"
set ylabel "measured ÷ bound"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set yrange [1:*]
set key left top
set grid ytics
set arrow from graph 0, first 1.03 to graph 1, first 1.03 nohead dt 2 lc rgb "#1f77b4"
set arrow from graph 0, first 1.05 to graph 1, first 1.05 nohead dt 2 lc rgb "#d62728"
set label "target at 57600" at graph 0.01, first 1.03 left offset 0,0.6 tc rgb "#1f77b4"
set label "target at 115200" at graph 0.01, first 1.05 left offset 0,0.6 tc rgb "#d62728"
plot "$commandData" using 2:xtic(1) lc rgb "#7f7f7f" title "upload job (from its first page)", \
     "" using 3 lc rgb "#1f77b4" title "pelmora-cli upload, start to exit"
PLOT
[ -n "${PELMORA_PLOT_DATA:-}" ] || rm -f "$data"
rm -f "$commandData"
exit $status
