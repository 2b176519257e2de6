#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UBSan) and runs each for a while: SECONDS per target, default 60.
# Corpora and crashes go to fuzz/out/ (ignored by git).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
missing=()
for p in clang libclang-rt-14-dev zlib1g-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
mkdir -p fuzz/out
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I.)
for target in FuzzHexReader FuzzArchive; do
  clang++ "${flags[@]}" "fuzz/$target.cpp" files/*.cpp -lz -o "fuzz/out/$target"
  mkdir -p "fuzz/out/$target-corpus"
  echo "== $target for ${seconds}s"
  "fuzz/out/$target" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=256 \
    "fuzz/out/$target-corpus" tests/data/files 2>&1 | tail -3
done
