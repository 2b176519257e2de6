#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UBSan, UB is fatal) and runs each for a while: SECONDS per target, default
# 60. Corpora, crashes and logs go to fuzz/out/ (ignored by git), or to
# $PELMORA_FUZZ_OUT. Ends with status 1 when a target found a fault (its
# crash file is named in the log excerpt).
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
missing=()
for p in clang libclang-rt-14-dev zlib1g-dev libserialport-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
out=${PELMORA_FUZZ_OUT:-fuzz/out}
mkdir -p "$out"
out=$(cd "$out" && pwd)
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I.)

# target | sources besides fuzz/TARGET.cpp | libraries | seed folder
targets=(
  "FuzzHexReader|files/*.cpp|-lz|tests/data/files"
  "FuzzArchive|files/*.cpp|-lz|tests/data/files"
  "FuzzAnswerFrame|link/*.cpp files/*.cpp|-lz -lserialport|"
)
wanted=("$@")
failed=()
for entry in "${targets[@]}"; do
  IFS='|' read -r target sources libs seeds <<<"$entry"
  if ((${#wanted[@]})) && [[ ! " ${wanted[*]} " == *" $target "* ]]; then continue; fi
  echo "== $target: building"
  # The sources of this system: files made for Windows alone (Win32*) stay out.
  # shellcheck disable=SC2086  # sources and libs are word lists on purpose
  files=$(ls $sources | grep -v '/Win32[^/]*\.cpp$')
  # shellcheck disable=SC2086
  clang++ "${flags[@]}" "fuzz/$target.cpp" $files $libs -o "$out/$target"
  mkdir -p "$out/$target-corpus"
  echo "== $target for ${seconds}s"
  seed_dirs=("$out/$target-corpus")
  [ -n "$seeds" ] && seed_dirs+=("$seeds")
  start=$SECONDS
  if ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1} \
      "$out/$target" -max_total_time="$seconds" -rss_limit_mb=1024 -malloc_limit_mb=256 \
      -artifact_prefix="$out/$target-" "${seed_dirs[@]}" >"$out/$target.log" 2>&1; then
    tail -2 "$out/$target.log"
    echo "   $target: no fault in $((SECONDS - start))s"
  else
    tail -60 "$out/$target.log"
    echo "   $target: FAULT FOUND (log: $out/$target.log)"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets that found faults: ${failed[*]}"
  exit 1
fi
