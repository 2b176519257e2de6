#!/usr/bin/env bash
# Measures every speed figure (docs/PERFORMANCE.md) and prints each as
# measured ÷ bound with its inputs; draws the upload plot. A few minutes;
# not part of the test run (CI only builds the benchmarks).
#
#   bash scripts/bench.sh               # all figures, plot into docs/
#   bash scripts/bench.sh convert idle  # some of them
#
# Environment: PELMORA_JOBS (build parallelism, default: the number of cores).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh || exit 1
if ! command -v gnuplot >/dev/null; then
  apt-get install -y gnuplot-nox >/dev/null || sudo apt-get install -y gnuplot-nox >/dev/null ||
    echo "bench.sh: gnuplot could not be installed; no plot" >&2
fi
jobs=${PELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF >/dev/null &&
  cmake --build build -j"$jobs" --target pelmora_figures pelmora-sim pelmora-cli || exit 1

# convert runs the program as it is installed: stripped. Unstripped, it
# reads its 17 MB of debug information at every start looking for an
# appended archive (docs/PERFORMANCE.md).
strip -o build/bench/pelmora-cli build/pelmora-cli || exit 1

figures=("$@")
[ ${#figures[@]} -eq 0 ] && figures=(upload unpaced convert idle)
data=${PELMORA_PLOT_DATA:-$(mktemp)}
build/bench/pelmora_figures --sim build/pelmora-sim --cli build/bench/pelmora-cli --plot-data "$data" "${figures[@]}"
status=$?

if [ -s "$data" ] && grep -qv '^#' "$data" && command -v gnuplot >/dev/null; then
  for format in svg png; do
    if [ $format = svg ]; then terminal='svg size 720,440 font "sans,12"'; else terminal='pngcairo size 720,440 font "sans,10"'; fi
    gnuplot <<PLOT
set terminal $terminal
set output "docs/performance-upload.$format"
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
  done
  echo "plot: docs/performance-upload.svg, docs/performance-upload.png"
fi
[ -n "${PELMORA_PLOT_DATA:-}" ] || rm -f "$data"
exit $status
