#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine with apt-get, and
# checks the installed programs: versions, manual pages, the completion
# script, the window program's desktop entry and icon when the package has
# the window program, one `info` of the installed pelmora-cli against the
# installed pelmora-sim, and a special updater made by the installed
# pelmora-cli from the window program (else from itself).
# The package is removed again at the end. Needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo

deb=$(bash scripts/package.sh | tail -n 1)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Section\):/  &/p'

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -qq pelmora >/dev/null 2>&1 || true
}
trap cleanup EXIT

# --reinstall: an installed package of the same version would otherwise
# stay, and the checks below would run the old programs.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --reinstall "./$deb" >/dev/null
fail() { echo "FAILED: $*"; exit 1; }

[ "$(command -v pelmora-cli)" = /usr/bin/pelmora-cli ] || fail "pelmora-cli is not on the PATH from the package"
pelmora-cli --version | grep -qx "Pelmora [0-9.]*" || fail "pelmora-cli --version"
pelmora-sim --version | grep -qx "Pelmora [0-9.]*" || fail "pelmora-sim --version"
for page in pelmora-cli pelmora-sim; do
  zcat "/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH' || fail "manual page of $page"
done
bash -n /usr/share/bash-completion/completions/pelmora-cli || fail "completion script"
[ -f /usr/lib/udev/rules.d/60-pelmora.rules ] || [ -f /lib/udev/rules.d/60-pelmora.rules ] || fail "udev rule"
echo "installed: $(pelmora-cli --version), manual pages, completion, udev rule"

# Programs are installed under their build-marked names, bin/ links to them.
cli=$(readlink -f /usr/bin/pelmora-cli)
mark=${cli##*/}; mark=${mark%%_*}
[ "$cli" = "/usr/lib/pelmora/${mark}_pelmora-cli" ] || fail "pelmora-cli links to $cli"
# The window program, when the package has it; it answers --version
# without a display.
window=
if [ -e /usr/bin/pelmora ]; then
  window=/usr/lib/pelmora/${mark}_pelmora
  [ "$(readlink -f /usr/bin/pelmora)" = "$window" ] || fail "pelmora does not link to $window"
  env -u DISPLAY -u WAYLAND_DISPLAY pelmora --version | grep -qx "Pelmora [0-9.]*" || fail "pelmora --version"
  zcat /usr/share/man/man1/pelmora.1.gz | grep -q '^\.TH' || fail "manual page of pelmora"
  desktop-file-validate /usr/share/applications/pelmora.desktop || fail "desktop entry"
  grep -q '<svg' /usr/share/icons/hicolor/scalable/apps/pelmora.svg || fail "icon"
  echo "installed: the window program, its manual page, desktop entry and icon"
fi

pelmora-sim --profile avr328 --dump "$work/dump.json" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/sim.out")
[ -n "$port" ] || { cat "$work/sim.err"; fail "the installed pelmora-sim did not start"; }
pelmora-cli --port "$port" --wait 20 --json info >"$work/info.json" || { cat "$work/info.json"; fail "info"; }
jq -e '.ok == true and .processor != null' "$work/info.json" >/dev/null || { cat "$work/info.json"; fail "info answer"; }
echo "info against the installed simulator: $(jq -r '.processor' "$work/info.json")"

# Installed through a link, pelmora-cli still carries its build mark, so it
# makes special updaters.
cp docs/example/261216a_CD265.hex "$work/"
pelmora-cli --json make-updater "$work/261216a_CD265.hex" >"$work/updater.json" || { cat "$work/updater.json"; fail "make-updater"; }
updater=$(jq -r '.updater' "$work/updater.json")
[ -x "$updater" ] || fail "no updater at $updater"
# The updater starts with a whole copy of the program it was made from:
# the window program beside pelmora-cli when there is one.
host=${window:-$cli}
cmp -s -n "$(stat -c %s "$host")" "$host" "$updater" || fail "the updater is no copy of ${host##*/}"
echo "special updater from the installed program: ${updater##*/}, a copy of ${host##*/}"
echo "package checks passed"
