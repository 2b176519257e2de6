#!/usr/bin/env bash
# The demo: installs what is missing, builds, and starts a simulated
# ATmega328 ignition unit on a pseudo-terminal.
# - With a display ($DISPLAY or $WAYLAND_DISPLAY) and a build that has the
#   window program: opens the window, connected to the simulated device as
#   COM9, with the example firmware chosen. The operator presses Upload.
# - Otherwise: programs the example firmware into it with pelmora-cli,
#   power-cycles it and shows the programmed device's head.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Every cache option is set here: build/ is shared with scripts/test.sh,
# which builds it with the tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=OFF -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build build -j"$jobs" --target pelmora-sim pelmora-cli

# Whether the build has the window program (Makefile and Ninja lists);
# grep reads the whole list, so the pipe never breaks.
has_window_program() {
  cmake --build build --target help | grep -E '^(\.\.\. )?pelmora(:|$)' >/dev/null
}
window=no
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && has_window_program; then
  window=yes
  cmake --build build -j"$jobs" --target pelmora
fi

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Starts pelmora-sim with the given options and sets $port to its
# pseudo-terminal.
start_sim() {
  echo "== Starting the simulated device (profile avr328, just powered on)"
  ./build/pelmora-sim --profile avr328 "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 50); do grep -q '^PORT ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^PORT //p' "$work/sim.out")
  [ -n "$port" ] || { echo "the simulator did not start:"; cat "$work/sim.err"; exit 1; }
  echo "   listening on $port"
}

firmware="docs/example/261216a_CD265.hex"

if [ "$window" = yes ]; then
  # The simulator links COM9 to its pseudo-terminal in a ports directory of
  # our own, and the window starts from a settings file of our own that
  # chooses COM9 and the example firmware (docs/ports.md, docs/settings.md).
  export PELMORA_PORTS_DIR="$work/ports" PELMORA_CONFIG_DIR="$work/config"
  mkdir -p "$PELMORA_PORTS_DIR" "$PELMORA_CONFIG_DIR"
  start_sim --com 9
  echo "   and as COM9"
  # The window reads Pelmora_v<version>.ini.
  version=$(sed -n 's/.*kVersionText = "\([^"]*\)".*/\1/p' app/ProgramValues.h)
  printf '[BOOTLOADER]\nComPort=9\nDir=%s\n' "$PWD/$firmware" >"$PELMORA_CONFIG_DIR/Pelmora_v$version.ini"

  echo
  echo "== Opening the window, connected to COM9 with $firmware"
  echo "   The device is already powered on: press \"Upload (F11)\" to program it."
  echo "   Close the window or press Ctrl-C here to end the demo; the simulator stops then."
  ./build/pelmora --connect
  exit
fi

start_sim --dump "$work/dump.json"

echo
echo "== pelmora-cli --port $port upload $firmware --note 'demo bench'"
./build/pelmora-cli --port "$port" --wait 10 upload "$firmware" --note "demo bench"

echo
echo "== The firmware runs now; switching the device off and on"
kill -USR1 "$sim_pid"
sleep 0.2

echo
echo "== pelmora-cli --port $port info"
./build/pelmora-cli --port "$port" --wait 10 info
