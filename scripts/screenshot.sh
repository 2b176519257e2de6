#!/usr/bin/env bash
# Takes docs/window.png: the window as a service technician sees it, with a
# simulated ATmega328 unit connected and the example firmware just
# programmed into it. Runs in its own
# Xvfb, so it works without a desktop. Needs xvfb, xdotool and imagemagick.
#
# When build-win/ holds pelmora.exe and the driver of tests/win32 (bash
# scripts/build-windows.sh), it takes the Windows window under wine too:
# docs/window-windows.png (the same moment) and docs/updater-windows.png
# (a special updater's reduced window after its upload). --windows takes
# only those.
#
#   bash scripts/screenshot.sh [BUILD_DIR] [OUTPUT]
#   bash scripts/screenshot.sh --windows [BUILD_WIN_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The Windows pictures: pelmora.exe in a wine virtual desktop in Xvfb, driven
# by pelmora_windriver.exe against the Linux pelmora-sim as COM9.
windows_shots() (
  win=$1 sim=$2
  for tool in wine Xvfb import; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (apt-get install wine64 xvfb imagemagick)" >&2; exit 2; }
  done
  work=$(mktemp -d)
  xvfb_pid="" sim_pid=""
  trap 'wineserver -k 2>/dev/null; [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT
  export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$work/display")
  wineboot --init >/dev/null 2>&1 || true
  wine reg add 'HKLM\Software\Wine\Ports' /v COM9 /d "$work/com9" /f >/dev/null 2>&1
  wineserver -w
  wineserver -p >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shot /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shot /d 1024x768 /f >/dev/null 2>&1
  echo PC7 >"$WINEPREFIX/drive_c/test_zelmor.txt"   # a service technician's station: the whole window
  mkdir -p "$WINEPREFIX/drive_c/firmware"
  cp "$root/docs/example/261216a_CD265.hex" "$WINEPREFIX/drive_c/firmware/"
  fw='C:\firmware\261216a_CD265.hex'
  drive="$win/tests/win32/pelmora_windriver.exe"
  # shot PROGRAM OUTPUT [DRIVER STEPS...]: a fresh device, the window, an
  # upload, the picture of the window alone.
  shot() {
    local program=$1 out=$2
    shift 2
    "$sim" --profile avr328 --link "$work/com9" >/dev/null 2>&1 &
    sim_pid=$!
    for _ in $(seq 50); do [ -e "$work/com9" ] && break; sleep 0.1; done
    wine "$program" >/dev/null 2>&1 &
    wine "$drive" wait-window 60 port COM9 "$@" auto-answer yes click ButtonUpload \
      wait-status contains "HEX succesfully uploaded" 60 sleep 1 >"$work/drive.out" || { cat "$work/drive.out"; return 1; }
    local rect
    rect=$(wine "$drive" rect | sed -n 's/^rect=//p' | tr -d '\r')
    IFS=, read -r x y w h <<<"$rect"
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out"
    wine "$drive" auto-answer yes close wait-gone 20 >/dev/null
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    echo "$out"
  }
  shot "$win/pelmora.exe" "$root/docs/window-windows.png" set EditFile "$fw"
  marked=$(ls "$win"/[0-9][0-9][0-9][0-9][0-9][0-9][a-z]_pelmora-cli.exe)
  wine "$marked" make-updater "$fw" >/dev/null
  shot "$WINEPREFIX/drive_c/firmware/261216a_CD265_uploader.exe" "$root/docs/updater-windows.png"
)

if [ "${1:-}" = "--windows" ]; then
  win=$(cd "${2:-$root/build-win}" && pwd)
  windows_shots "$win" "$root/build/pelmora-sim"
  exit
fi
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
if [ -x "$root/build-win/pelmora.exe" ] && [ -x "$root/build-win/tests/win32/pelmora_windriver.exe" ]; then
  windows_shots "$root/build-win" "$build/pelmora-sim"
fi
