#!/usr/bin/env bash
# Takes docs/window.png: the window as a service technician sees it, with a
# simulated ATmega328 unit connected and the example firmware just
# programmed into it. Runs in its own
# Xvfb, so it works without a desktop. Needs xvfb, xdotool and imagemagick.
#
#   bash scripts/screenshot.sh [BUILD_DIR] [OUTPUT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$root/docs/window.png}
for tool in xvfb-run xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (apt-get install xvfb xdotool imagemagick)" >&2; exit 2; }
done
[ -x "$build/pelmora" ] || { echo "no $build/pelmora: build the pelmora target first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ports" "$work/config" "$work/station"
echo PC7 >"$work/station/test_zelmor.txt"  # a service technician's station: the whole window
printf '[BOOTLOADER]\r\nComPort=9\r\nDir=%s\r\n' "$root/docs/example/261216a_CD265.hex" >"$work/config/Pelmora_v2.2.ini"

cat >"$work/shot.sh" <<'INNER'
set -euo pipefail
build=$1 out=$2 work=$3
export PELMORA_PORTS_DIR=$work/ports PELMORA_CONFIG_DIR=$work/config PELMORA_STATION_DIR=$work/station
"$build/pelmora-sim" --profile avr328 --com 9 ${SIM_TRACE:+--trace} >"$work/sim.out" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$work/ports/COM9" ] && break; sleep 0.1; done
"$build/pelmora" --connect >"$work/window.out" 2>&1 &
window=$!
id=$(xdotool search --sync --onlyvisible --name '^Pelmora' | head -n 1)
sleep 3   # the window finds the waiting bootloader and reads the head
eval "$(xdotool getwindowgeometry --shell "$id")"
xdotool mousemove --sync $((X + 190)) $((Y + 49)) click 1   # Upload (F11)
sleep 6
import -window "$id" "$out"
[ -n "${SIM_TRACE:-}" ] && cp "$work/sim.out" /tmp/sim-trace.txt
kill "$window" "$sim"
wait 2>/dev/null || true
INNER
xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/shot.sh" "$build" "$out" "$work"
echo "$out"
