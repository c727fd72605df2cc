#!/usr/bin/env bash
# Builds Mavlet and starts it with the default configuration. The executable
# lives in build/bin/; config.json (optional) and the data directory sit beside it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" -DMAVLET_BUILD_TESTS=OFF
exec "${MAVLET_BUILD_DIR:-$root/build}/bin/mavlet" "$@"
