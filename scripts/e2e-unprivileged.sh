#!/usr/bin/env bash
# End-to-end run as an ordinary user, the way an operator runs the tool:
# pelmora-sim plays a freshly powered-on ATmega328 unit on a pseudo-terminal,
# pelmora-cli reads its head twice (once as it powers on, once while its
# bootloader already runs), then uploads the example firmware; the
# simulator's memory dump must then hold the firmware's bytes. Where the
# window program was built, its end-to-end tests run as that user too.
#
#   bash scripts/e2e-unprivileged.sh BUILD_DIR
#
# Run as root, it runs every step as the system user pelmora-ci (created
# when missing) from a fresh temporary directory, since root passes checks
# that an ordinary user fails (exclusive-open ports, for one). Run as any
# other user, it runs the steps as that user. Ends with "N passed, M
# failed" and status 1 when a step failed. Needs jq and srecord.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
user=pelmora-ci
firmware=261216a_CD265.hex

for f in "$build/pelmora-cli" "$build/pelmora-sim" "$root/docs/example/$firmware"; do
  [ -f "$f" ] || { echo "missing: $f" >&2; exit 2; }
done
for tool in jq srec_cmp; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (bash scripts/deps.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/pelmora-e2e.XXXXXX)
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" ||
      { echo "cannot create user $user" >&2; exit 2; }
  fi
  # setpriv runs the program itself (no forking wrapper), so signals sent
  # to the started process reach the simulator.
  as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups --)
  chown "$user:" "$work"
fi
chmod 755 "$work"
cp "$build/pelmora-cli" "$build/pelmora-sim" "$root/docs/example/$firmware" "$work/"
chmod a+rX "$work"/*
cd "$work" || exit 2
run_user=$(${as_user[@]+"${as_user[@]}"} id -un)
echo "== end-to-end as user $run_user in $work"

# The station directory does not exist: normal operation, no marker files.
export PELMORA_STATION_DIR="$work/station" HOME="$work"
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "PASS $1"; }
bad() {
  failed=$((failed + 1)); echo "FAIL $1"
  [ $# -gt 1 ] && [ -f "$2" ] && sed 's/^/     | /' "$2" | tail -20
}

sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  cd / && rm -rf "$work"
}
trap cleanup EXIT

# Runs pelmora-cli as the user; output in $work/NAME.out, status returned.
cli() {
  local name=$1; shift
  timeout 90 ${as_user[@]+"${as_user[@]}"} ./pelmora-cli "$@" </dev/null >"$name.out" 2>&1
}

${as_user[@]+"${as_user[@]}"} ./pelmora-sim --profile avr328 --dump dump.json >sim.out 2>sim.err &
sim_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' sim.out 2>/dev/null && break; sleep 0.1; done
port=$(sed -n '1s/^PORT //p' sim.out)
if [ -z "$port" ]; then
  bad "pelmora-sim starts and names its port" sim.err
  echo "$passed passed, $failed failed"
  exit 1
fi
ok "pelmora-sim starts on $port"

# 1: the device announces itself as it powers on.
if cli info1 --port "$port" --wait 10 info; then ok "info at power-on"; else bad "info at power-on (status $?)" info1.out; fi
# 2: the bootloader still runs after the first info and says nothing; the
# command line must find it with its idle probe.
if cli info2 --port "$port" --wait 10 info; then ok "info on a running bootloader"; else bad "info on a running bootloader (status $?)" info2.out; fi

# 3: upload after switching the device off and on.
kill -USR1 "$sim_pid"
sleep 0.2
if cli upload --port "$port" --wait 10 --yes upload "$firmware"; then
  if grep -q "HEX succesfully uploaded" upload.out; then ok "upload"; else bad "upload: no success line" upload.out; fi
else
  bad "upload (status $?)" upload.out
fi

# 4: end the simulator; its dump must hold the firmware.
kill -TERM "$sim_pid"
wait "$sim_pid"
status=$?
sim_pid=
if [ "$status" -eq 0 ] && [ -s dump.json ]; then ok "pelmora-sim ends and writes its dump"; else bad "pelmora-sim ends with its dump (status $status)" sim.err; fi

# The dump lists runs of pages as {address, hex}: lay them into an erased
# flash image and compare it with the HEX file on the addresses the HEX
# file gives.
if size=$(jq -er '.flashSize' dump.json 2>/dev/null) &&
   jq -er '.flash[] | "\(.address) \(.hex)"' dump.json >runs.txt 2>/dev/null &&
   perl -e '
     my ($size) = @ARGV;
     open my $f, ">:raw", "flash.bin" or die;
     print $f "\xff" x $size;
     while (<STDIN>) {
       my ($address, $hex) = split;
       seek $f, $address, 0 or die;
       print $f pack("H*", $hex);
     }
     close $f or die;' "$size" <runs.txt &&
   [ "$(stat -c %s flash.bin)" -eq "$size" ]; then
  if srec_cmp "$firmware" -intel flash.bin -binary -crop -within "$firmware" -intel >cmp.out 2>&1; then
    ok "flash holds the firmware ($(srec_info "$firmware" -intel | sed -n 's/^Data: *//p'))"
  else
    bad "flash holds the firmware" cmp.out
  fi
else
  bad "the dump's flash can be read (flashSize $size)" dump.json
fi

# 5: a line's station: a device whose firmware runs, brought into its
# bootloader by a reset command, programmed, read back and recorded in a
# SQLite database that history reads (all files are the user's own).
${as_user[@]+"${as_user[@]}"} ./pelmora-sim --profile avr328 --firmware-running >sim2.out 2>sim2.err &
sim_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' sim2.out 2>/dev/null && break; sleep 0.1; done
port=$(sed -n '1s/^PORT //p' sim2.out)
if cli station --json --wait 20 station "$firmware" --port "$port" --reset-cmd "kill -USR1 $sim_pid" \
     --db line.db --log line.log &&
   serial=$(jq -r 'select(.type == "record") | .serialAfter' line.log) && [ -n "$serial" ] &&
   cli history --json history --db line.db --serial "$serial" &&
   [ "$(jq -r '.records[0].verified' history.out)" = true ]; then
  ok "a station resets, reads back and records a running device"
else
  bad "a station with a reset command and a database" station.out
fi
kill -TERM "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null
sim_pid=

# 6: what root cannot show: a record database the user may only read is
# refused before a device is touched, by the store and by the station.
if timeout 300 ${as_user[@]+"${as_user[@]}"} "$build/tests/pelmora_records_tests" \
     --gtest_filter='*CannotBeWritten*' >readonly.out 2>&1 &&
   timeout 300 ${as_user[@]+"${as_user[@]}"} "$build/tests/pelmora_cli_tests" \
     --gtest_filter='*CannotBeWritten*' >>readonly.out 2>&1 &&
   ! grep -q SKIPPED readonly.out; then
  ok "a record database that cannot be written is refused at start"
else
  bad "a read-only record database" readonly.out
fi

# 7: the window program, driven by xdotool in its own Xvfb with its own
# session bus (the ports, settings and station live in the test's own
# temporary directories).
x11_tests="$build/tests/pelmora_x11_tests"
if [ -x "$x11_tests" ] && [ -x "$build/pelmora" ] && command -v xvfb-run >/dev/null &&
   command -v dbus-run-session >/dev/null; then
  if timeout 300 ${as_user[@]+"${as_user[@]}"} env QT_QPA_PLATFORM=xcb \
       xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- \
       "$x11_tests" --gtest_filter='WindowEndToEnd.*' --gtest_brief=1 >window.out 2>&1; then
    ok "the window: upload by mouse, F11 from another program, a companion's calibration"
  else
    bad "the window end to end (status $?)" window.out
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
