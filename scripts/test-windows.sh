#!/usr/bin/env bash
# The Windows build under wine (docs/windows.md): cross-builds with
# scripts/build-windows.sh, runs the engine's test programs as .exe files
# under wine, then end to end: pelmora-cli.exe under wine talks to a Linux
# pelmora-sim through a COM port of the wine prefix (a dosdevices link to the
# simulator's pseudo-terminal), reads the head and uploads the example
# firmware; the Linux pelmora-cli then verifies the device's flash and the
# simulator's memory dump shows a finished upload. A station run under wine
# keeps its record in a SQLite file, which history (JSON and CSV) and yield
# under wine and the Linux history read back; a PostgreSQL database is
# refused on Windows. Wine gets a prefix of its own in a temporary folder
# and no display.
#
# Then the window pelmora.exe, in Xvfb inside one wine virtual desktop, is
# driven from outside by tests/win32's pelmora_windriver.exe: an upload by
# the button and one by F11, a companion program's calibration message and
# the port messages the window sends back, and a special updater that
# programs a matching device and refuses another (docs/windows.md).
set -euo pipefail
cd "$(dirname "$0")/.."
zip=$(bash scripts/build-windows.sh | tail -n 1)
echo "zip: $zip"
if ! command -v wine >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wine64 >/dev/null
fi
for tool in Xvfb jq; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (apt-get install xvfb jq)" >&2; exit 2; }
done
# The Linux side: the simulator and the command line that checks the result.
cmake -S . -B build -DPELMORA_TESTS=ON -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF >/dev/null
cmake --build build -j"${PELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target pelmora-sim pelmora-cli

work=$(mktemp -d)
sim_pid=
xvfb_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# File names with characters outside ASCII pass between bash and wine as
# UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
wineboot --init >/dev/null 2>&1 || true
# COM20 is whatever $work/com20 points to: each simulator links itself
# there. A port of this key is listed by the system (QueryDosDevice), so the
# window offers it; a bare dosdevices link would open but not be listed.
wine reg add 'HKLM\Software\Wine\Ports' /v COM20 /d "$work/com20" /f >/dev/null 2>&1
wineserver -w
fail() { echo "FAILED: $*"; exit 1; }
# A fresh simulated device of profile $1 as COM20, its memories dumped to $2.
start_sim() {
  rm -f "$work/sim.out"
  build/pelmora-sim --profile "$1" --link "$work/com20" --dump "$2" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do grep -q '^LINK ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^PORT //p' "$work/sim.out")
  [ -n "$port" ] || { cat "$work/sim.err"; fail "the simulator did not start"; }
}
stop_sim() {
  kill "$sim_pid"
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

echo "== the engine's and the window's tests under wine"
# Wine's null graphics driver lets the window's tests make windows without
# a display; the window's end-to-end run below draws into Xvfb again.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w
ctest --test-dir build-win --output-on-failure --no-tests=error
wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1
wineserver -w

echo "== pelmora-cli.exe under wine against pelmora-sim"
start_sim avr328 "$work/dump.json"
unzip -q "$zip" -d "$work/zip"
cli=$(ls "$work"/zip/*/pelmora-cli.exe)

# The wineserver takes the simulator's terminal as its controlling one when
# it opens COM20, and dumps all its objects on the hangup when the
# simulator ends: the steps below let it end first (wineserver -w).
wine "$cli" --port COM20 --wait 30 --json info >"$work/info.json" || { cat "$work/info.json"; fail "info"; }
jq -e '.ok == true and .hwKey == 265' "$work/info.json" >/dev/null || { cat "$work/info.json"; fail "info answer"; }
echo "info: $(jq -r '.processor' "$work/info.json")"

# A folder named outside every 8-bit code page: the path must reach the
# file system as its characters.
clidir="$work/průběh αβ"
mkdir -p "$clidir"
cp docs/example/261216a_CD265.hex "$clidir/"
wine "$cli" --port COM20 --wait 30 --json upload "Z:${clidir//\//\\}\\261216a_CD265.hex" >"$work/upload.json" \
  || { cat "$work/upload.json"; fail "upload"; }
jq -e '.ok == true' "$work/upload.json" >/dev/null || fail "upload answer"
echo "upload: done"
wineserver -w  # no hangup for it when the simulator's terminal goes (below)

# The device holds the firmware: switched off and on, the Linux command line
# compares its flash with the file.
kill -USR1 "$sim_pid"
mkdir -p "$work/station"
echo PC7 >"$work/station/test_zelmor.txt"   # the service level verify needs
PELMORA_STATION_DIR=$work/station build/pelmora-cli --port "$port" --wait 30 verify docs/example/261216a_CD265.hex \
  || fail "the device's flash differs from the firmware"
stop_sim
jq -e '.bootingSign == 165' "$work/dump.json" >/dev/null || fail "the booting sign was not set"

echo "== the record database on Windows"
# A SQLite file in the folder above, whose name is outside every 8-bit code
# page.
winclidir="Z:${clidir//\//\\}"
db="$winclidir\\records.db"
start_sim avr328 "$work/dump-station.json"
wine "$cli" --port COM20 --wait 30 --json station --db "$db" "$winclidir\\261216a_CD265.hex" >"$work/station.json" \
  || { cat "$work/station.json"; fail "station --db"; }
wineserver -w
stop_sim
serial=$(jq -rs 'map(select(.result == "programmed"))[0].serialNumber // empty' "$work/station.json")
[ -n "$serial" ] || { cat "$work/station.json"; fail "the station programmed no device"; }
wine "$cli" --json history --db "$db" >"$work/history.json" || { cat "$work/history.json"; fail "history --json"; }
jq -e --arg serial "$serial" '.ok == true and (.records | length) == 1 and .records[0].result == "programmed"
    and .records[0].serialAfter == $serial and .records[0].port == "COM20" and .records[0].verified == true' \
  "$work/history.json" >/dev/null || { cat "$work/history.json"; fail "history: the station's record"; }
uid=$(jq -r '.records[0].uid' "$work/history.json")
# CSV: a header and the record, each line ending in one CR LF.
wine "$cli" history --csv --db "$db" >"$work/history.csv" || fail "history --csv"
[ "$(wc -l <"$work/history.csv")" -eq 2 ] && [ "$(grep -c $'[^\r]\r$' "$work/history.csv")" -eq 2 ] \
  && head -n 1 "$work/history.csv" | grep -q '^id,time,' && grep -q ",$serial," "$work/history.csv" \
  || { cat -A "$work/history.csv"; fail "history --csv: the header and the station's record"; }
wine "$cli" --json yield --by port --db "$db" >"$work/yield.json" || { cat "$work/yield.json"; fail "yield"; }
jq -e '.ok == true and (.groups | length) == 1 and .groups[0].key == "COM20" and .groups[0].attempts == 1
    and .groups[0].programmed == 1 and .groups[0].devices == 1 and .groups[0].firstPass == 1' \
  "$work/yield.json" >/dev/null || { cat "$work/yield.json"; fail "yield: the station's device"; }
# The file is an ordinary SQLite database: the Linux command line reads the same record.
build/pelmora-cli --json history --db "$clidir/records.db" >"$work/history-linux.json" \
  || { cat "$work/history-linux.json"; fail "the Linux history of the Windows file"; }
jq -e --arg uid "$uid" '.records | length == 1 and .[0].uid == $uid' "$work/history-linux.json" >/dev/null \
  || { cat "$work/history-linux.json"; fail "the Linux history does not hold the Windows record"; }
# PostgreSQL is not on Windows: refused at once, before any device, with
# what to give instead.
pg="postgresql://pelmora@127.0.0.1/records"
pg_refused="PostgreSQL record databases are not supported on Windows; give a SQLite file"
if wine "$cli" --port COM20 --wait 1 station --db "$pg" "$winclidir\\261216a_CD265.hex" >"$work/pg.out" 2>"$work/pg.err" \
  || ! grep -q "$pg_refused" "$work/pg.err"; then
  cat "$work/pg.out" "$work/pg.err"
  fail "station --db postgresql:// on Windows"
fi
if wine "$cli" --json history --db "$pg" >"$work/pg.json" 2>"$work/pg.err" \
  || ! jq -e --arg text "$pg_refused" '.ok == false and (.error | contains($text))' "$work/pg.json" >/dev/null; then
  cat "$work/pg.json" "$work/pg.err"
  fail "history --db postgresql:// on Windows"
fi
echo "records: $serial kept and read back"

echo "== pelmora.exe under wine in Xvfb"
zipdir=$(dirname "$cli")
[ -f "$zipdir/pelmora.exe" ] || fail "the zip has no pelmora.exe"
tools=build-win/tests/win32
drive() { wine "$tools/pelmora_windriver.exe" "$@"; }
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.err"; fail "Xvfb did not start"; }
export DISPLAY=:$(cat "$work/display")
# One virtual desktop for the window, its boxes and the driver: without it
# wine's window manager takes about 2 s to close each box. One wineserver
# for the whole run.
wineserver -w
wineserver -p >"$work/wineserver.log" 2>&1
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d pelmora /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v pelmora /d 1024x768 /f >/dev/null 2>&1
# The firmware in a folder named outside every 8-bit code page, as above.
fwdir="$work/firmware žluť αβ"
fw="Z:${fwdir//\//\\}\\261216a_CD265.hex"
mkdir -p "$fwdir"
cp docs/example/261216a_CD265.hex "$fwdir/"
window_pid=
start_window() {
  wine "$1" >"$work/window.out" 2>&1 &
  window_pid=$!
}
close_window() {
  drive auto-answer yes close wait-gone 20 || fail "the window did not close"
  wait "$window_pid" 2>/dev/null || true
}

echo "-- Upload by the button"
start_sim avr328 "$work/dump-click.json"
start_window "$zipdir/pelmora.exe"
drive wait-window 60 port COM20 set EditFile "$fw" auto-answer yes click ButtonUpload \
  wait-status contains "HEX succesfully uploaded" 60 \
  wait-field EditVerHex equals "261216a_" 10 wait-field EditBoot contains "stable HEX loaded" 10 \
  expect EditProcessor contains "ATMega328" expect EditHWKey starts "0x0109" expect LabelSetInfo equals "---CORRECT---" \
  click ButtonConnect wait-field ButtonConnect equals Connect 10 || fail "upload by the button"
# The port is free again: the Linux command line compares the flash.
kill -USR1 "$sim_pid"
PELMORA_STATION_DIR=$work/station build/pelmora-cli --port "$port" --wait 30 verify docs/example/261216a_CD265.hex \
  || fail "the window's upload left a flash that differs from the firmware"
stop_sim
jq -e '.bootingSign == 165' "$work/dump-click.json" >/dev/null || fail "the window's upload set no booting sign"

echo "-- Upload by F11"
start_sim avr328 "$work/dump-f11.json"
drive wait-window 10 auto-answer yes key F11 wait-status contains "HEX succesfully uploaded" 60 \
  click ButtonConnect wait-field ButtonConnect equals Connect 10 || fail "upload by F11"

echo "-- A companion program"
# Wine lets any number of programs open a COM port, so a companion's hold
# is played by the link: a directory in its place makes the window's open
# fail ("busy"), and the link is back as soon as the window asks for the
# port, within the 800 ms it waits before opening again.
mv "$work/com20" "$work/com20.held"
mkdir "$work/com20"
wine "$tools/pelmora_wincompanion.exe" --calibrate 123 --until 0x7FFFFFA4 --seconds 30 >"$work/companion.out" 2>&1 &
companion=$!
for _ in $(seq 200); do grep -q 'second=0x7FFFFFA2' "$work/companion.out" && break; sleep 0.05; done
rmdir "$work/com20"
mv "$work/com20.held" "$work/com20"
kill -USR1 "$sim_pid"   # the window now waits for the device: power it on
wait "$companion" || { cat "$work/companion.out"; fail "the companion heard no port release"; }
cat "$work/companion.out"
for cls in TFormHlav TMainForm; do
  grep -q "^MSG $cls first=20 second=0x7FFFFFA2" "$work/companion.out" || fail "$cls was not asked for COM20"
  grep -q "^MSG $cls first=20 second=0x7FFFFFA4" "$work/companion.out" || fail "$cls did not hear COM20 released"
done
[ "$(grep -c second= "$work/companion.out")" -eq 4 ] || fail "the companion heard other messages too"
# The window let go of the port again (0x7FFFFFA4 above) only after it read
# the head and handled the value.
drive wait-window 5 expect ButtonConnect equals Connect expect ComboBoxComPort equals COM20 \
  || fail "the window is not back to disconnected after the calibration value"
stop_sim
jq -e '.bootingSign == 165' "$work/dump-f11.json" >/dev/null || fail "F11 uploaded nothing"

echo "-- A port that stays held"
# The status line shows the whole reason, not its first 99 characters.
rm -f "$work/com20"
mkdir "$work/com20"
drive wait-window 5 click ButtonConnect \
  wait-status equals "COM Open - port \\\\.\\COM20 cann't be opened: busy: another program holds it; close it and try again" 10 \
  expect ButtonConnect equals Connect || fail "the held port's reason"
rmdir "$work/com20"
close_window

echo "-- A special updater"
marked=$(ls "$zipdir"/[0-9][0-9][0-9][0-9][0-9][0-9][a-z]_pelmora-cli.exe)
wine "$marked" --json make-updater "$fw" >"$work/updater.json" || { cat "$work/updater.json"; fail "make-updater"; }
updater=$fwdir/261216a_CD265_uploader.exe
[ -f "$updater" ] || { cat "$work/updater.json"; fail "no updater made"; }
cmp -s -n "$(stat -c %s "$zipdir/pelmora.exe")" "$updater" "$zipdir/pelmora.exe" \
  || fail "the updater is no copy of the window program"
start_sim avr328 "$work/dump-updater.json"
start_window "$updater"
drive wait-window 60 expect-caption contains "(included: 261216a_CD265.hex)" expect-hidden EditFile \
  expect-visible Label4 port COM20 \
  auto-answer yes click ButtonUpload wait-status contains "HEX succesfully uploaded" 60 dump || fail "the updater's upload"
close_window
stop_sim
jq -e '.bootingSign == 165' "$work/dump-updater.json" >/dev/null || fail "the updater uploaded nothing"
start_sim avr128 "$work/dump-refused.json"
start_window "$updater"
drive wait-window 60 port COM20 click ButtonUpload \
  wait-box "Hardware doesn't correspond to this updater" ok 60 || fail "the updater did not refuse an ATmega128"
close_window
stop_sim
jq -e '(.bootingSign | type) == "number" and .bootingSign != 165' "$work/dump-refused.json" >/dev/null || fail "the updater programmed an ATmega128"
echo "Windows checks passed"
