#!/usr/bin/env bash
# Builds the Debian package pelmora_<version>_<arch>.deb in build-pkg/ with
# CPack: the programs (the window program too when the build has it), their
# manual pages (help2man), bash completion, the desktop entry and icon, and the
# udev rule for USB serial adapters (docs/install.md). Prints the package's
# path as its last line.
#
# Environment: PELMORA_JOBS (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${PELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF \
  -DPELMORA_MAN=ON >/dev/null
cmake --build build-pkg -j"$jobs" --target packaged-programs man-pages
rm -f build-pkg/pelmora_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
ls build-pkg/pelmora_*.deb
