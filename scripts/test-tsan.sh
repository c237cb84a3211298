#!/usr/bin/env bash
# Sets up, builds the tool and its tests with ThreadSanitizer (clang) into build-tsan/, and runs
# the tests labelled threaded, those whose code hands work between threads (tests/CMakeLists.txt
# says how a test gets the label). CTest's summary line comes last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILBO_TSAN=ON \
  -DQUILBO_WERROR=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
# The tool's children inherit these. A report exits with 86, never with the tool's own status 1,
# so it cannot pass for a fail(). Thread leaks are not reported: fail() ends the process without
# joining the writer thread, by design. See tsan.supp for what FFmpeg's threads are excused.
export TSAN_OPTIONS="halt_on_error=1:exitcode=86:report_thread_leaks=0:suppressions=$PWD/scripts/tsan.supp"
cd build-tsan
ctest --output-on-failure -j "$(nproc)" -L threaded
