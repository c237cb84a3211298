#!/usr/bin/env bash
# Sets up, builds and runs every test: the sanitized suite, the ThreadSanitizer suite, the bounded
# fuzzer runs, and last the Release suite, each built with warnings as errors. Fails when any of
# them fails. Then each test skipped, with its reason; the last line is a CTest summary: the
# Release suite's, or when a suite failed, the summary of each one that did.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

failed=()
summary=""
# suite NAME COMMAND...: runs one suite to the end and notes its summary line, and whether it
# failed.
suite() {
  local name=$1 log
  shift
  log=$(mktemp)
  if ! "$@" | tee "$log"; then
    failed+=("$name: $(grep -E '^[0-9]+% tests passed' "$log" || echo 'failed before its tests ran')")
  fi
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || true)
  rm -f "$log"
}
# skipped DIR: each test of the suite in DIR that skipped itself, and the reason it gave.
skipped() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -e "$log" ] || return 0
  awk -v suite="$1" '/^\[ RUN +\] / { name = $NF }
    /: Skipped$/ { getline why; print "skipped in " suite ": " name ": " why }' "$log"
}
# Run as a condition, where set -e does not act: each step is chained to the one before.
release() {
  scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DQUILBO_WERROR=ON && cd build &&
    ctest --output-on-failure -j "$(nproc)"
}

suite build-sanitize scripts/test-sanitized.sh
suite build-tsan scripts/test-tsan.sh
suite build-fuzz scripts/fuzz.sh
suite build release
for dir in build-sanitize build-tsan build-fuzz build; do skipped "$dir"; done
if [ ${#failed[@]} -gt 0 ]; then
  printf '%s\n' "${failed[@]}"
  exit 1
fi
echo "$summary"
