#!/usr/bin/env bash
# Builds Mavlet with its tests and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MAVLET_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" -DMAVLET_BUILD_TESTS=ON
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
