#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh) and checks them
# (docs/install.md):
#
#  1. lintian on every package built, the -dbgsym ones too: no error, no
#     warning, no hardening tag (packaging/lintian/ holds the overrides,
#     each with its reason);
#  2. the fields: pelmora-cli depends on no Qt library, not even through
#     the dependencies of its dependencies; pelmora depends on pelmora-cli
#     of its own version; the version is the changelog's;
#  3. pelmora-cli installed alone with apt-get: no window program, no Qt
#     linked; versions; the programs stripped, their debug symbols in
#     pelmora-cli-dbgsym under their build ids; copyright and changelog;
#     the manual pages (packaging/check-manpages.sh); the completion for
#     bash and zsh against the program's --help (packaging/check-completion.sh);
#     the udev rule; one `info` of the installed pelmora-cli against the
#     installed pelmora-sim; a special updater, a copy of pelmora-cli;
#  4. pelmora installed beside it: the window program, its manual page,
#     desktop entry (desktop-file-validate) and icon; a special updater is
#     now a copy of the window program;
#  5. both purged again: none of their files stays.
#
# Packages of pelmora installed before are purged first, so that
# pelmora-cli is really alone; at the end none is installed. Needs root (or
# sudo). The build-pkg/build.log of the build must show no compiler warning
# (scripts/package.sh fails otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
apt() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -y -qq "$@" >/dev/null; }
fail() { echo "FAILED: $*"; exit 1; }

built=$(bash scripts/package.sh)
mapfile -t debs <<<"$built"
cli_deb=${debs[0]}
window_deb=${debs[1]:-}
[[ $cli_deb == build-pkg/pelmora-cli_*.deb ]] || fail "scripts/package.sh printed no pelmora-cli package: $built"
for deb in "${debs[@]}"; do
  echo "package: $deb"
  dpkg-deb -f "$deb" Package Version Depends Suggests Section | sed 's/^/  /'
done
version=$(dpkg-deb -f "$cli_deb" Version)
arch=$(dpkg-deb -f "$cli_deb" Architecture)

work=$(mktemp -d)
sim_pid=
# Purges whichever of our packages is installed.
purge() {
  local package present=()
  for package in pelmora pelmora-dbgsym pelmora-cli-dbgsym pelmora-cli; do
    dpkg-query -W -f '${Status}\n' "$package" 2>/dev/null | grep -qE ' (installed|config-files)$' &&
      present+=("$package")
  done
  [ ${#present[@]} -eq 0 ] || apt purge "${present[@]}"
}
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
  purge || true
}
trap cleanup EXIT

# 1. lintian, on everything package.sh left in build-pkg/.
all_debs=(build-pkg/pelmora-cli_"$version"_"$arch".deb build-pkg/pelmora-cli-dbgsym_"$version"_"$arch".deb)
[ -n "$window_deb" ] && all_debs+=(build-pkg/pelmora_"$version"_"$arch".deb build-pkg/pelmora-dbgsym_"$version"_"$arch".deb)
for deb in "${all_debs[@]}"; do [ -f "$deb" ] || fail "no package $deb"; done
lint=$(lintian -I "${all_debs[@]}" 2>&1 | grep -v '^running with root privileges' || true)
[ -z "$lint" ] || echo "$lint"
if grep -qE '^(E|W): |hardening' <<<"$lint"; then
  fail "lintian found errors, warnings or missing hardening (above)"
fi
echo "lintian: ${all_debs[*]##*/} clean"

# 2. The fields.
depends=$(dpkg-deb -f "$cli_deb" Pre-Depends Depends | sed 's/^[A-Za-z-]*: //' | tr ',|' '\n\n' |
  sed 's/(.*//; s/[[:space:]]//g; /^$/d' | sort -u)
! grep -qiE 'qt' <<<"$depends" || fail "pelmora-cli depends on Qt: $(tr '\n' ' ' <<<"$depends")"
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances $depends) || fail "apt-cache cannot follow the dependencies of pelmora-cli"
qt=$(grep -oiE '[a-z0-9.+-]*qt[0-9][a-z0-9.+-]*' <<<"$closure" | sort -u | tr '\n' ' ' || true)
[ -z "$qt" ] || fail "installing pelmora-cli pulls in Qt: $qt"
echo "pelmora-cli pulls no Qt: its dependencies, followed to the end, are $(grep -c '^[a-z]' <<<"$closure") packages without Qt"
if [ -n "$window_deb" ]; then
  dpkg-deb -f "$window_deb" Depends | grep -qF "pelmora-cli (= $version)" ||
    fail "pelmora does not depend on pelmora-cli (= $version)"
  [ "$(dpkg-deb -f "$window_deb" Version)" = "$version" ] || fail "pelmora and pelmora-cli differ in version"
fi
[ "$version" = "$(dpkg-parsechangelog -l packaging/changelog -S Version)" ] || fail "version $version is not the changelog's"

# The program FILE is stripped and its debug symbols are in the package
# DBGSYM under FILE's build id.
check_symbols() {
  local file=$1 dbgsym=$2 id debug
  file -L "$file" | grep -q ', stripped' || fail "$file is not stripped"
  ! readelf -S --wide "$file" | grep -q '\.debug_info' || fail "$file holds debug information"
  id=$(readelf -n "$file" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [ -n "$id" ] || fail "$file has no build id"
  debug=./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  dpkg-deb --fsys-tarfile "$dbgsym" | tar -xO "$debug" >"$work/symbols" 2>/dev/null ||
    fail "${dbgsym##*/} has no ${debug#.} for $file"
  readelf -S --wide "$work/symbols" 2>/dev/null | grep -q '\.debug_info' || fail "${debug#.} holds no debug information"
  [ "$(readelf -n "$work/symbols" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')" = "$id" ] ||
    fail "${debug#.} is not of $file"
}

# Every file under /usr of the manual pages PAGES... is installed.
check_page_paths() {
  local page path
  for page in "$@"; do
    for path in $(zcat "$page" | sed 's/\\-/-/g' | grep -oE '/usr/(share|lib|bin)/[A-Za-z0-9._/-]*[A-Za-z0-9]' | sort -u); do
      [ -e "$path" ] || fail "${page##*/} names $path, which is not installed"
    done
  done
}

# Makes a special updater with the installed pelmora-cli and checks that it
# starts with a whole copy of HOST.
check_updater() {
  local host=$1 updater
  rm -f "$work"/*_uploader.exe
  cp docs/example/261216a_CD265.hex "$work/"
  pelmora-cli --json make-updater "$work/261216a_CD265.hex" >"$work/updater.json" ||
    { cat "$work/updater.json"; fail "make-updater"; }
  updater=$(jq -r '.updater' "$work/updater.json")
  [ -x "$updater" ] || fail "no updater at $updater"
  cmp -s -n "$(stat -c %s "$host")" "$host" "$updater" || fail "the updater is no copy of ${host##*/}"
  echo "special updater from the installed program: ${updater##*/}, a copy of ${host##*/}"
}

# 3. pelmora-cli alone.
purge
apt install "./$cli_deb"
[ "$(dpkg-query -W -f '${Version}' pelmora-cli)" = "$version" ] || fail "pelmora-cli $version is not installed"
[ ! -e /usr/bin/pelmora ] || fail "pelmora-cli brought the window program"
[ "$(command -v pelmora-cli)" = /usr/bin/pelmora-cli ] || fail "pelmora-cli is not on the PATH from the package"
pelmora-cli --version | grep -qx "Pelmora [0-9.]*" || fail "pelmora-cli --version"
pelmora-sim --version | grep -qx "Pelmora [0-9.]*" || fail "pelmora-sim --version"
# Programs are installed under their build-marked names, bin/ links to them.
cli=$(readlink -f /usr/bin/pelmora-cli)
mark=${cli##*/}; mark=${mark%%_*}
[ "$cli" = "/usr/lib/pelmora/${mark}_pelmora-cli" ] || fail "pelmora-cli links to $cli"
! ldd "$cli" /usr/bin/pelmora-sim | grep -qi qt || fail "pelmora-cli or pelmora-sim links Qt"
check_symbols "$cli" "${all_debs[1]}"
check_symbols /usr/bin/pelmora-sim "${all_debs[1]}"
echo "installed: pelmora-cli $version alone, stripped ($(stat -c %s "$cli") bytes), symbols in pelmora-cli-dbgsym"

for file in copyright changelog.Debian.gz cli.md ports.md simulator.md station.md; do
  [ -f "/usr/share/doc/pelmora-cli/$file" ] || fail "no /usr/share/doc/pelmora-cli/$file"
done
zcat /usr/share/doc/pelmora-cli/changelog.Debian.gz | cmp -s - packaging/changelog || fail "the installed changelog"
bash packaging/check-manpages.sh /usr/share/man/man1/pelmora-cli.1.gz pelmora-cli \
  /usr/share/man/man1/pelmora-sim.1.gz pelmora-sim
check_page_paths /usr/share/man/man1/pelmora-cli.1.gz /usr/share/man/man1/pelmora-sim.1.gz
bash -n /usr/share/bash-completion/completions/pelmora-cli || fail "bash completion script"
zsh -n /usr/share/zsh/vendor-completions/_pelmora-cli || fail "zsh completion script"
bash packaging/check-completion.sh pelmora-cli /usr/share/bash-completion/completions/pelmora-cli \
  /usr/share/zsh/vendor-completions/_pelmora-cli
[ -f /usr/lib/udev/rules.d/60-pelmora.rules ] || fail "udev rule"
echo "installed: documentation, manual pages, completion, udev rule"

pelmora-sim --profile avr328 --dump "$work/dump.json" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^PORT ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' "$work/sim.out")
[ -n "$port" ] || { cat "$work/sim.err"; fail "the installed pelmora-sim did not start"; }
pelmora-cli --port "$port" --wait 20 --json info >"$work/info.json" || { cat "$work/info.json"; fail "info"; }
jq -e '.ok == true and .processor != null' "$work/info.json" >/dev/null || { cat "$work/info.json"; fail "info answer"; }
echo "info against the installed simulator: $(jq -r '.processor' "$work/info.json")"
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=

# Installed through a link, pelmora-cli still carries its build mark, so it
# makes special updaters; without the window program, from itself.
check_updater "$cli"

# 4. The window program beside it; it answers --help and --version without
# a display.
if [ -n "$window_deb" ]; then
  apt install "./$window_deb"
  window=/usr/lib/pelmora/${mark}_pelmora
  [ "$(readlink -f /usr/bin/pelmora)" = "$window" ] || fail "pelmora does not link to $window"
  env -u DISPLAY -u WAYLAND_DISPLAY pelmora --version | grep -qx "Pelmora [0-9.]*" || fail "pelmora --version"
  check_symbols "$window" "${all_debs[3]}"
  [ -f /usr/share/doc/pelmora/copyright ] && [ -f /usr/share/doc/pelmora/changelog.Debian.gz ] ||
    fail "no copyright or changelog in /usr/share/doc/pelmora"
  env -u DISPLAY -u WAYLAND_DISPLAY bash packaging/check-manpages.sh /usr/share/man/man1/pelmora.1.gz pelmora
  check_page_paths /usr/share/man/man1/pelmora.1.gz
  desktop-file-validate /usr/share/applications/pelmora.desktop || fail "desktop entry"
  grep -q '<svg' /usr/share/icons/hicolor/scalable/apps/pelmora.svg || fail "icon"
  echo "installed: the window program, stripped, its manual page, desktop entry and icon"
  # The updater now starts with a copy of the window program beside it.
  check_updater "$window"
fi

# 5. Purged, nothing stays.
purge
for path in /usr/bin/pelmora-cli /usr/bin/pelmora-sim /usr/bin/pelmora /usr/lib/pelmora \
  /usr/lib/udev/rules.d/60-pelmora.rules /usr/share/doc/pelmora-cli /usr/share/doc/pelmora \
  /usr/share/man/man1/pelmora-cli.1.gz /usr/share/bash-completion/completions/pelmora-cli \
  /usr/share/zsh/vendor-completions/_pelmora-cli /usr/share/applications/pelmora.desktop; do
  [ ! -e "$path" ] || fail "$path stays after purging the packages"
done
echo "purged: nothing stays"
echo "package checks passed"
