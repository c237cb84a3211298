#!/usr/bin/env bash
# Sets up, builds the tool and every test with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang) into build-sanitize/, and runs the whole suite there; CTest's summary line comes last,
# but for any sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILBO_SANITIZE=ON \
  -DQUILBO_WERROR=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
# The children the tests start, the tool and death-test processes, inherit these. A report
# exits with 86, never with the tool's own status 1, so it cannot pass for a fail(). Leak
# checks stay on: the tool's failures end through _exit, which skips them by design, and a
# clean exit is checked like any test program. The tool points its standard error at /dev/null
# while the libraries run, so reports go to files of their own, shown and counted as a failure
# after the suite; the folder is open to all, for the tool run as another user.
logs=$(mktemp -d)
chmod 1777 "$logs"
export ASAN_OPTIONS=detect_leaks=1:exitcode=86:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$logs/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86:log_path=$logs/ubsan
cd build-sanitize
status=0
ctest --output-on-failure -j "$(nproc)" || status=$?
if compgen -G "$logs/*" >/dev/null; then
  for report in "$logs"/*; do
    echo "sanitizer report $report:"
    cat "$report"
  done
  status=1
fi
rm -rf "$logs"
exit $status
