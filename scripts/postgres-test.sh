#!/usr/bin/env bash
# Runs the record store's PostgreSQL tests against a real server of its own:
# a fresh cluster in a temporary directory (Debian's server programs from
# /usr/lib/postgresql/*/bin), listening on a Unix socket in that directory
# and on a free TCP port of 127.0.0.1 only, with one database; the tests
# get its address in PELMORA_TEST_PG. The server is stopped and the
# directory removed however the script ends.
#
#   bash scripts/postgres-test.sh BUILD_DIR
#
# The server runs as an ordinary user: the caller, or, when that is root
# (which the server refuses), the system user nobody. A server that does
# not start fails the script; it never skips. Needs the package postgresql
# (scripts/deps.sh installs it). ctest writes its log into BUILD_DIR.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
[ -x "$build/tests/pelmora_records_tests" ] ||
  { echo "missing: $build/tests/pelmora_records_tests (build with -DPELMORA_TESTS=ON)" >&2; exit 2; }

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
for tool in initdb pg_ctl createdb; do
  [ -n "$bindir" ] && [ -x "$bindir/$tool" ] ||
    { echo "no PostgreSQL server programs in /usr/lib/postgresql/*/bin (apt-get install postgresql)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/pelmora-pg.XXXXXX)
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  chown nobody:nogroup "$work"
fi
chmod 700 "$work"
data="$work/data"
log="$work/server.log"

started=
cleanup() {
  local status=$?
  if [ -n "$started" ]; then
    "${as_user[@]}" "$bindir/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  cd /
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cd "$work"
"${as_user[@]}" "$bindir/initdb" -D "$data" --username=pelmora --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
  --no-sync >"$work/initdb.log" 2>&1 ||
  { echo "initdb failed:" >&2; cat "$work/initdb.log" >&2; exit 1; }

# A free port: one nothing listens on, tried again with another should the
# server still lose it to someone else before it binds. fsync=off: the
# cluster is thrown away, and the tests kill clients, never the server.
port=
started=1  # from here on the cleanup stops whatever may have started
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  ss -Htln "sport = :$candidate" 2>/dev/null | grep -q . && continue
  if "${as_user[@]}" "$bindir/pg_ctl" -D "$data" -l "$log" -w -t 60 \
       -o "-c listen_addresses=127.0.0.1 -p $candidate -c unix_socket_directories=$work -c fsync=off" \
       start >/dev/null 2>&1; then
    port=$candidate
    break
  fi
done
if [ -z "$port" ]; then
  echo "the PostgreSQL server did not start:" >&2
  [ -f "$log" ] && tail -n 20 "$log" >&2
  exit 1
fi

"${as_user[@]}" "$bindir/createdb" -h "$work" -p "$port" -U pelmora pelmora_records ||
  { echo "createdb failed" >&2; exit 1; }
export PELMORA_TEST_PG="postgresql://pelmora@127.0.0.1:$port/pelmora_records"
echo "== PostgreSQL $("$bindir/postgres" --version | sed 's/.*) //') on 127.0.0.1:$port, socket in $work"

# A skipped test means PELMORA_TEST_PG did not reach it: a failure here.
out="$work/ctest.out"
status=0
ctest --test-dir "$build" -R Postgres --output-on-failure --no-tests=error -j2 >"$out" 2>&1 || status=$?
cat "$out"
if grep -q "(Skipped)" "$out"; then
  echo "PostgreSQL tests were skipped although the server runs" >&2
  exit 1
fi
exit "$status"
