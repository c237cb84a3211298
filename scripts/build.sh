#!/usr/bin/env bash
# Configures and builds: `scripts/build.sh` is the Release build in build/; `scripts/build.sh DIR
# CMAKE-OPTION...` builds into DIR with those options instead. Used by the test and demo commands.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
[ $# -gt 0 ] || set -- -DCMAKE_BUILD_TYPE=Release
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
