#!/usr/bin/env bash
# The line view in a real browser (docs/line-view.md): Debian's chromium,
# headless, driven by puppeteer-core (npm, installed under the build tree)
# through tests/web/browser/line-view.mjs, against `pelmora-cli serve` on a
# SQLite database that a real `pelmora-cli station --loop` fills from four
# simulated devices on pseudo-terminals (three that program, one whose page
# writes are spoilt). Takes docs/line-view.png on the way.
#   bash scripts/browser-test.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
jobs=${PELMORA_JOBS:-2}

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
missing=()
dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed" || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
if ((${#missing[@]})); then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
chromium=/usr/lib/chromium/chromium
[ -x "$chromium" ] || chromium=$(command -v chromium)

cmake --build "$build" -j"$jobs" --target pelmora-cli pelmora-sim >/dev/null

# puppeteer-core from npm into the build tree (never into the source tree).
node_dir=$build/browser-node
mkdir -p "$node_dir"
if ! cmp -s "$root/tests/web/browser/package.json" "$node_dir/package.json" || [ ! -d "$node_dir/node_modules/puppeteer-core" ]; then
  cp "$root/tests/web/browser/package.json" "$node_dir/package.json"
  (cd "$node_dir" && npm install --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export PELMORA_STATION_DIR="$work/station" HOME="$work"
firmware=$root/docs/example/261216a_CD265.hex

# Four devices, switched off until the test powers them on (SIGUSR1).
ports=()
good=()
for n in 1 2 3 4; do
  extra=()
  [ "$n" -eq 4 ] && extra=(--spoil-page-writes -1)
  "$build/pelmora-sim" --profile avr328 --off "${extra[@]}" >"sim$n.out" 2>"sim$n.err" &
  pids+=($!)
  if [ "$n" -lt 4 ]; then good+=($!); else bad=$!; fi
  for _ in $(seq 100); do grep -q '^PORT ' "sim$n.out" 2>/dev/null && break; sleep 0.1; done
  ports+=(--port "$(sed -n '1s/^PORT //p' "sim$n.out")")
done

# The fixture's board-ID reader: one ID per board.
cat >board-id.sh <<'SH'
#!/bin/sh
echo "BRD-$(basename "$PELMORA_PORT")-$(date +%s%N | tail -c 7)"
SH
chmod +x board-id.sh

"$build/pelmora-cli" station "$firmware" "${ports[@]}" --loop --db line.db --order WO-LINE-7 --operator "Line test" \
  --unit-id-cmd "$work/board-id.sh" >station.out 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s line.db ] && break; sleep 0.1; done

port=$((20000 + RANDOM % 20000))
"$build/pelmora-cli" serve --db line.db --listen "127.0.0.1:$port" >serve.out 2>serve.err &
pids+=($!)
for _ in $(seq 100); do grep -q 'Line view of' serve.err 2>/dev/null && break; sleep 0.1; done

status=0
PELMORA_NODE_DIR=$node_dir PELMORA_CHROMIUM=$chromium PELMORA_URL="http://127.0.0.1:$port/" \
PELMORA_DB_FILE=$work/line.db PELMORA_GOOD_SIMS="${good[*]}" PELMORA_BAD_SIM=$bad \
PELMORA_CLI=$build/pelmora-cli PELMORA_PORT2=$((port + 1)) PELMORA_WORK=$work \
PELMORA_SCREENSHOT=$root/docs/line-view.png \
  node "$root/tests/web/browser/line-view.mjs" || status=$?
if [ "$status" -ne 0 ]; then
  echo "---- station"; tail -20 station.out
  echo "---- serve"; tail -20 serve.err
fi
exit "$status"
