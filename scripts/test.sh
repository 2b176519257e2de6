#!/usr/bin/env bash
# Builds everything and runs every test (docs/testing.md):
#   1. the normal build (build/) and the whole CTest suite,
#   2. the end-to-end run as an unprivileged user (scripts/e2e-unprivileged.sh),
#      a short seeded fault soak (bench/FaultSoak.cpp), and the records'
#      PostgreSQL tests against a server started for them
#      (scripts/postgres-test.sh), and the line view in chromium
#      (scripts/browser-test.sh),
#   3. the whole CTest suite again under AddressSanitizer + UBSan (build-asan/),
#   4. the threaded channel tests, the window's tests (the timer beside
#      the com thread) and the command line's station and Ctrl-C tests (a
#      ThreadSanitizer build of pelmora-cli) under ThreadSanitizer (build-tsan/),
#   5. each libFuzzer target briefly (scripts/fuzz.sh, clang),
#   6. the Debian package built, installed with apt-get and checked
#      (scripts/package-test.sh),
#   7. the Windows build (mingw-w64) with its tests and an upload end to end
#      under wine (scripts/test-windows.sh).
# Every stage runs even when an earlier one failed; the summary at the end
# names the failed stages and the status is 1 if there is one.
#
# Environment: PELMORA_JOBS (default: the number of cores),
# PELMORA_FUZZ_SECONDS per fuzz target (default 20; 0 skips the stage).
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh || exit 1
jobs=${PELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
fuzz_seconds=${PELMORA_FUZZ_SECONDS:-20}
ctest_args=(--output-on-failure --no-tests=error -j"$jobs")

summary=()
failed=0
failed_logs=()
stage_logs=$(mktemp -d)
trap 'rm -rf "$stage_logs"' EXIT
# stage NAME COMMAND...: runs the command, times it, records the outcome.
# Its output is kept too: a failed stage's last lines are repeated above the
# summary, where a CI log cut to its end still shows them.
stage() {
  local name=$1; shift
  local start=$SECONDS status log
  log=$stage_logs/${#summary[@]}.log
  echo
  echo "==== $name"
  "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  [ $status -eq 0 ] || failed_logs+=("$name|$log")
  local line
  line=$(printf '%-28s %5ss  %s' "$name" "$((SECONDS - start))" "$([ $status -eq 0 ] && echo ok || echo "FAILED ($status)")")
  summary+=("$line")
  [ $status -eq 0 ] || failed=$((failed + 1))
  return 0
}

# Every cache option the tree relies on is set here, so a tree configured
# by another script (run.sh builds build/ without tests) is put right.
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DPELMORA_TESTS=ON "$@" >/dev/null
}

normal_suite() {
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_ASAN=OFF -DPELMORA_TSAN=OFF &&
    cmake --build build -j"$jobs" &&
    ctest --test-dir build "${ctest_args[@]}"
}

asan_suite() {
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DPELMORA_ASAN=ON -DPELMORA_TSAN=OFF &&
    cmake --build build-asan -j"$jobs" &&
    ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
      ctest --test-dir build-asan "${ctest_args[@]}"
}

tsan_suite() {
  configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DPELMORA_TSAN=ON -DPELMORA_ASAN=OFF &&
    cmake --build build-tsan -j"$jobs" --target pelmora_link_tests pelmora_device_tests pelmora_app_tests \
      pelmora_cli_tests &&
    TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan "${ctest_args[@]}" \
      -R "Channel|^(Auto|Flow|Tools|FormStart|Display/JobResults)\.|^(Station|CliTrust)\.|Interrupt"
}

stage "normal suite" normal_suite
stage "end-to-end, unprivileged" bash scripts/e2e-unprivileged.sh build

# A short seeded fault soak: uploads with random faults, none of which may
# end in a false success, a hang or a crash (docs/fault-soak.md).
stage "fault soak (50 uploads)" build/bench/pelmora_fault_soak --uploads 50 --seed 1

# The records' PostgreSQL side against a real server started for the run
# (as an unprivileged user): the store's tests and two stations at once.
stage "PostgreSQL records" bash scripts/postgres-test.sh build

# The line view in Debian's chromium (headless, puppeteer-core from npm)
# against `serve` on a database a real station fills (docs/line-view.md).
stage "Line view in chromium" bash scripts/browser-test.sh build

stage "ASan+UBSan suite" asan_suite
stage "TSan channel tests" tsan_suite
if [ "$fuzz_seconds" != 0 ]; then
  stage "fuzz smoke (${fuzz_seconds}s each)" bash scripts/fuzz.sh "$fuzz_seconds"
fi

stage "Debian package" bash scripts/package-test.sh
stage "Windows under wine" bash scripts/test-windows.sh

for entry in "${failed_logs[@]}"; do
  echo
  echo "==== the last lines of the failed stage: ${entry%%|*}"
  grep -v '^0x[0-9a-f]*:[0-9]*: ' "${entry#*|}" | tail -n 60
done
echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "$failed stage(s) failed"
  exit 1
fi
echo "all stages passed"
