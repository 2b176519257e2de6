#!/usr/bin/env bash
# Cross-builds pelmora-cli.exe and the engine's tests for 64-bit Windows with
# mingw-w64 (docs/windows.md) in build-win/, and packs
# build-win/pelmora-<version>-windows-x64.zip: the program (also under its
# build-marked name, which makes special updaters) and its documents. The
# programs are linked statically: no DLL to ship. Prints the zip's path last.
#
# Environment: PELMORA_JOBS (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
pkgs=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest zip)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
jobs=${PELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DPELMORA_TESTS=ON -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF >/dev/null
cmake --build build-win -j"$jobs"

version=$(sed -n 's/^project(Pelmora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=build-win/zip/pelmora-$version-windows-x64
rm -rf build-win/zip
mkdir -p "$stage"
cp build-win/pelmora-cli.exe build-win/[0-9][0-9][0-9][0-9][0-9][0-9][a-z]_pelmora-cli.exe "$stage/"
cp build-win/pelmora.exe build-win/[0-9][0-9][0-9][0-9][0-9][0-9][a-z]_pelmora.exe "$stage/"
cp README.md docs/windows.md docs/cli.md "$stage/"
zip="build-win/pelmora-$version-windows-x64.zip"
rm -f "$zip"
(cd build-win/zip && zip -qr "../${zip##*/}" "pelmora-$version-windows-x64")
ls "$zip"
