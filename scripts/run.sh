#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts a simulated ATmega328
# ignition unit on a pseudo-terminal, programs the example firmware into it
# with pelmora-cli, power-cycles it and shows the programmed device's head.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Every cache option is set here: build/ is shared with scripts/test.sh,
# which builds it with the tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=OFF -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target pelmora-sim pelmora-cli

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== Starting the simulated device (profile avr328, just powered on)"
./build/pelmora-sim --profile avr328 --dump "$work/dump.json" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 50); do grep -q '^PORT ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/sim.out")
[ -n "$port" ] || { echo "the simulator did not start:"; cat "$work/sim.err"; exit 1; }
echo "   listening on $port"

firmware="docs/example/261216a_CD265.hex"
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
