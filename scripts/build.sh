#!/usr/bin/env bash
# Configures and builds into build/ (Release). Used by the test and demo commands.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
