#!/usr/bin/env bash
# Builds the programs and starts a simulated device on a pseudo-terminal.
# It prints the port it listens on; Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target pelmora-sim
echo "Starting the simulated device (a freshly powered-on bootloader)..."
exec ./build/pelmora-sim "$@"
