#!/usr/bin/env bash
# The Windows build under wine (docs/windows.md): cross-builds with
# scripts/build-windows.sh, runs the engine's test programs as .exe files
# under wine, then end to end: pelmora-cli.exe under wine talks to a Linux
# pelmora-sim through a COM port of the wine prefix (a dosdevices link to the
# simulator's pseudo-terminal), reads the head and uploads the example
# firmware; the Linux pelmora-cli then verifies the device's flash and the
# simulator's memory dump shows a finished upload. Wine gets a prefix of its
# own in a temporary folder and no display.
set -euo pipefail
cd "$(dirname "$0")/.."
zip=$(bash scripts/build-windows.sh | tail -n 1)
echo "zip: $zip"
if ! command -v wine >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wine64 >/dev/null
fi
# The Linux side: the simulator and the command line that checks the result.
cmake -S . -B build -DPELMORA_TESTS=ON -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF >/dev/null
cmake --build build -j"${PELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target pelmora-sim pelmora-cli

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
wineboot --init >/dev/null 2>&1 || true
fail() { echo "FAILED: $*"; exit 1; }

echo "== the engine's tests under wine"
ctest --test-dir build-win --output-on-failure --no-tests=error

echo "== pelmora-cli.exe under wine against pelmora-sim"
build/pelmora-sim --profile avr328 --dump "$work/dump.json" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/sim.out")
[ -n "$port" ] || { cat "$work/sim.err"; fail "the simulator did not start"; }
ln -sf "$port" "$WINEPREFIX/dosdevices/com20"
unzip -q "$zip" -d "$work/zip"
cli=$(ls "$work"/zip/*/pelmora-cli.exe)

wine "$cli" --port COM20 --wait 30 --json info >"$work/info.json" || { cat "$work/info.json"; fail "info"; }
jq -e '.ok == true and .hwKey == 265' "$work/info.json" >/dev/null || { cat "$work/info.json"; fail "info answer"; }
echo "info: $(jq -r '.processor' "$work/info.json")"

cp docs/example/261216a_CD265.hex "$work/"
wine "$cli" --port COM20 --wait 30 --json upload "Z:${work//\//\\}\\261216a_CD265.hex" >"$work/upload.json" \
  || { cat "$work/upload.json"; fail "upload"; }
jq -e '.ok == true' "$work/upload.json" >/dev/null || fail "upload answer"
echo "upload: done"

# The device holds the firmware: switched off and on, the Linux command line
# compares its flash with the file.
kill -USR1 "$sim_pid"
mkdir -p "$work/station"
echo PC7 >"$work/station/test_zelmor.txt"   # the service level verify needs
PELMORA_STATION_DIR=$work/station build/pelmora-cli --port "$port" --wait 30 verify docs/example/261216a_CD265.hex \
  || fail "the device's flash differs from the firmware"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=
jq -e '.bootingSign == 165' "$work/dump.json" >/dev/null || fail "the booting sign was not set"
echo "Windows checks passed"
