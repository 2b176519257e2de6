#!/usr/bin/env bash
# SQLite for the Windows cross build (docs/windows.md): takes the source of
# Debian's own sqlite3 package with `apt-get source`, makes its single-file
# form (sqlite3.c, sqlite3.h) the package's way (its configure and
# Makefile, which need tclsh), and compiles that with mingw-w64 into a
# static library:
#
#   OUT/include/sqlite3.h  OUT/lib/libsqlite3.a  OUT/VERSION (the package's)
#
# OUT is the first argument, build-win/sqlite by default. A second run finds
# them and fetches nothing; with new compile flags it compiles the kept
# sqlite3.c again. Nothing of SQLite lands in the repository.
#
# apt works on a private configuration in a temporary folder: deb-src
# entries for the Debian suites the system's own sources name (same
# mirror, same keyring), their own lists and cache. The system's sources,
# lists and cache are left as they are. Progress goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-win/sqlite}
mkdir -p "$out"
out=$(cd "$out" && pwd)
say() { echo "sqlite-windows: $*" >&2; }

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar
# Debian's choices where they matter to the record store (secure delete,
# the schema retries, LIKE and blobs); no extension loading.
cflags=(-O2 -fno-strict-aliasing -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_MAX_SCHEMA_RETRY=25
  -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_USE_URI=1 -D_WIN32_WINNT=0x0601)
stamp="${cflags[*]}"

if [ -f "$out/lib/libsqlite3.a" ] && [ -f "$out/include/sqlite3.h" ] && [ "$(cat "$out/flags" 2>/dev/null)" = "$stamp" ]; then
  say "SQLite $(cat "$out/VERSION") already in $out"
  exit 0
fi

# What the fetch and the build need.
pkgs=(dpkg-dev gcc make tcl gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 xz-utils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -f "$out/src/sqlite3.c" ] || [ ! -f "$out/src/sqlite3.h" ] || [ ! -s "$out/VERSION" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT

  # The Debian suites of this system: the release's codename and the
  # suites named after it (-updates, -security), each from the mirror and
  # with the keyring the system's sources give for it.
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { say "cannot tell the Debian release (no VERSION_CODENAME in /etc/os-release)"; exit 1; }
  eval "$(apt-config shell sourcelist Dir::Etc::sourcelist/f sourceparts Dir::Etc::sourceparts/d)"
  # One "URI SUITE KEYRING" line per entry; the one-line format and the
  # deb822 .sources format both.
  entries=$(
    {
      for f in "$sourcelist" "$sourceparts"/*.list; do
        [ ! -f "$f" ] || awk '$1 == "deb" {
            keyring = "-"; i = 2
            if ($2 ~ /^\[/) {
              for (; i <= NF; i++) {
                if ($i ~ /^\[?signed-by=/) { keyring = $i; sub(/^\[?signed-by=/, "", keyring); sub(/\]$/, "", keyring) }
                if ($i ~ /\]$/) { i++; break }
              }
            }
            print $i, $(i + 1), keyring
          }' "$f"
      done
      for f in "$sourceparts"/*.sources; do
        [ ! -f "$f" ] || awk '
          function flush() {
            if (types ~ /(^| )deb( |$)/ && enabled != "no")
              for (u in uris) for (s in suites) print uris[u], suites[s], (keyring == "" ? "-" : keyring)
            types = ""; enabled = ""; keyring = ""; delete uris; delete suites
          }
          /^#/ { next }
          /^[ \t]*$/ { flush(); next }
          /^[A-Za-z-]+:/ {
            key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ /, "")
            if (key == "types") types = $0
            else if (key == "uris") split($0, uris, " ")
            else if (key == "suites") split($0, suites, " ")
            else if (key == "enabled") enabled = tolower($0)
            else if (key == "signed-by") keyring = $0
          }
          END { flush() }' "$f"
      done
    } | awk -v c="$codename" '$2 == c || index($2, c "-") == 1' | sort -u
  )
  if [ -z "$entries" ]; then
    say "the system's apt sources name no $codename suite; taking deb.debian.org"
    entries="http://deb.debian.org/debian $codename -"
  fi
  mkdir -p "$tmp/parts" "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/get"
  : >"$tmp/sources.list"
  while read -r uri suite keyring; do
    {
      echo "Types: deb-src"
      echo "URIs: $uri"
      echo "Suites: $suite"
      echo "Components: main"
      [ "$keyring" != "-" ] && echo "Signed-By: $keyring"
      echo
    } >>"$tmp/parts/debian-src.sources"
  done <<<"$entries"
  say "fetching Debian's sqlite3 source from: $(awk '{print $1 " " $2}' <<<"$entries" | paste -sd, -)"
  apt=(apt-get -q -o "Dir::Etc::sourcelist=$tmp/sources.list" -o "Dir::Etc::sourceparts=$tmp/parts"
    -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache")
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    # apt downloads as its own user _apt, who must reach these folders.
    chmod 755 "$tmp"
    chown _apt "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/get"
  fi
  "${apt[@]}" update >"$tmp/update.log" 2>&1 || { cat "$tmp/update.log" >&2; say "apt-get update failed"; exit 1; }
  (cd "$tmp/get" && "${apt[@]}" source sqlite3 >"$tmp/source.log" 2>&1) \
    || { cat "$tmp/source.log" >&2; say "apt-get source sqlite3 failed"; exit 1; }
  tree=$(find "$tmp/get" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)
  [ -n "$tree" ] || { say "apt-get source left no sqlite3 tree"; exit 1; }
  version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)

  # The tree holds SQLite's separate sources, not the single file: its
  # configure and `make sqlite3.c` join them (native tools, tclsh).
  say "making sqlite3.c of sqlite3 $version"
  mkdir "$tmp/native"
  (cd "$tmp/native" && "$tree/configure" --disable-tcl --disable-readline >"$tmp/configure.log" 2>&1 &&
    make sqlite3.c sqlite3.h >"$tmp/make.log" 2>&1) \
    || { tail -n 30 "$tmp/configure.log" "$tmp/make.log" >&2 2>/dev/null; say "making sqlite3.c failed"; exit 1; }
  mkdir -p "$out/src"
  cp "$tmp/native/sqlite3.c" "$tmp/native/sqlite3.h" "$out/src/"
  cp "$tree/LICENSE.md" "$out/src/" 2>/dev/null || true
  echo "$version" >"$out/VERSION"
fi

say "compiling SQLite $(cat "$out/VERSION") for Windows"
rm -rf "$out/lib" "$out/include" "$out/flags"
mkdir -p "$out/lib" "$out/include" "$out/obj"
"$cc" "${cflags[@]}" -c "$out/src/sqlite3.c" -o "$out/obj/sqlite3.o"
rm -f "$out/lib/libsqlite3.a"
"$ar" rcs "$out/lib/libsqlite3.a" "$out/obj/sqlite3.o"
cp "$out/src/sqlite3.h" "$out/include/"
echo "$stamp" >"$out/flags"
say "SQLite $(cat "$out/VERSION") in $out"
