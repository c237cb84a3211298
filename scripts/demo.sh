#!/usr/bin/env bash
# The main job: sets up, builds, and runs the tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
build/quilbo-encode || true
