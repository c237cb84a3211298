#!/usr/bin/env bash
# Sets up, builds the fuzz targets with libFuzzer, AddressSanitizer and UBSan (clang) into
# build-fuzz/, and runs each for a bounded time as a CTest test; a crash, leak or timeout fails
# it and leaves the input under fuzz/regressions/<target>/. CTest's summary line comes last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILBO_FUZZ=ON \
  -DQUILBO_WERROR=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
cd build-fuzz
ctest --output-on-failure -j "$(nproc)"
