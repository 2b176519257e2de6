#!/usr/bin/env bash
# The station benchmark: programs 1, 4 and 8 simulated devices at once with
# `pelmora-cli station` and prints, for each count, the wall time against
# one device alone and the station's CPU time against its wall time. The
# simulators run paced to the wire (--paced) when they have that mode, so
# the work is wire-bound as on a production line.
#
#   bash bench/station-bench.sh [BUILD_DIR] [COUNTS...]      (default: build 1 4 8)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 4 8)
cli=$build/pelmora-cli
sim=$build/pelmora-sim
[ -x "$cli" ] && [ -x "$sim" ] || { echo "build $cli and $sim first" >&2; exit 1; }
firmware=docs/example/261216a_CD265.hex
paced=()
"$sim" --help | grep -q -- '--paced' && paced=(--paced)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# run N: starts N simulators, programs them all at once, prints
# "wall user sys" of the station in seconds.
run() {
  local n=$1 i ports=()
  pids=()
  for ((i = 0; i < n; i++)); do
    "$sim" --profile avr328 "${paced[@]}" >"$work/sim$i.out" 2>/dev/null &
    pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    for _ in $(seq 100); do grep -q '^PORT ' "$work/sim$i.out" 2>/dev/null && break; sleep 0.05; done
    ports+=(--port "$(sed -n 's/^PORT //p' "$work/sim$i.out")")
  done
  local TIMEFORMAT='%R %U %S'
  { time "$cli" --json --wait 30 station "$firmware" "${ports[@]}" >"$work/out.json" 2>/dev/null; } 2>"$work/time"
  jq -e ".programmed == $n" <(tail -n 1 "$work/out.json") >/dev/null || { echo "not all $n programmed" >&2; cat "$work/out.json" >&2; exit 1; }
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  cat "$work/time"
}

echo "station benchmark: avr328, example firmware, simulators ${paced[*]:-not paced (no --paced mode)}"
printf '%-8s %10s %14s %12s\n' devices "wall (s)" "wall / one" "CPU / wall"
one=
for n in "${counts[@]}"; do
  read -r wall user sys < <(run "$n")
  [ -n "$one" ] || one=$wall
  awk -v n="$n" -v w="$wall" -v one="$one" -v u="$user" -v s="$sys" \
    'BEGIN { printf "%-8s %10.2f %14.2f %11.1f%%\n", n, w, w / one, (u + s) * 100 / w }'
done
