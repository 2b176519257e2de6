#!/usr/bin/env bash
# Cross-builds pelmora.exe, pelmora-cli.exe and the tests for 64-bit Windows
# with mingw-w64 (docs/windows.md) in build-win/, and packs
# build-win/pelmora-<version>-windows-x64.zip: the programs (also under their
# build-marked names, which make special updaters), the Windows README.txt
# (CRLF, for Notepad) and, in docs\, every document it or another shipped
# document names; a name without its document fails the build. The programs
# are linked statically: no DLL to ship. Prints the zip's path last.
#
# SQLite, for the record database of pelmora-cli.exe, comes from Debian's
# sqlite3 source package: scripts/sqlite-windows.sh fetches and compiles it
# once into build-win/sqlite/.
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
bash scripts/sqlite-windows.sh build-win/sqlite
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DPELMORA_TESTS=ON -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF -DPELMORA_SQLITE_WIN="$PWD/build-win/sqlite" >/dev/null
cmake --build build-win -j"$jobs"

version=$(sed -n 's/^project(Pelmora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=build-win/zip/pelmora-$version-windows-x64
rm -rf build-win/zip
mkdir -p "$stage"
cp build-win/pelmora-cli.exe build-win/[0-9][0-9][0-9][0-9][0-9][0-9][a-z]_pelmora-cli.exe "$stage/"
cp build-win/pelmora.exe build-win/[0-9][0-9][0-9][0-9][0-9][0-9][a-z]_pelmora.exe "$stage/"
# README.txt with Windows line ends, whatever the checkout has.
sed 's/\r*$/\r/' packaging/windows/README.txt >"$stage/README.txt"
mkdir "$stage/docs"
cp docs/windows.md docs/cli.md docs/settings.md docs/station.md docs/ports.md docs/window.md docs/auto-mode.md \
  docs/companion.md docs/window-windows.png docs/updater-windows.png docs/line-view.md docs/line-view.png "$stage/docs/"
# Every document a shipped one names ("docs/x.md", "docs\x.md", or an
# image beside it) must be in the zip.
missing_docs=$(grep -ohE '[A-Za-z0-9_-]+\.(md|png)' "$stage/README.txt" "$stage"/docs/*.md | sort -u |
  while read -r name; do [ -e "$stage/docs/$name" ] || echo "$name"; done)
if [ -n "$missing_docs" ]; then
  echo "the zip's documents name files it does not carry: $missing_docs" >&2
  exit 1
fi
zip="build-win/pelmora-$version-windows-x64.zip"
rm -f "$zip"
(cd build-win/zip && zip -qr "../${zip##*/}" "pelmora-$version-windows-x64")
ls "$zip"
