#!/usr/bin/env bash
# Builds Mavlet and its tests with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ (or $MAVLET_ASAN_BUILD_DIR) and runs the quick test set there.
# For developers; CI does not run it.
#
#   scripts/sanitize.sh                     # every target, the quick set
#   scripts/sanitize.sh -R ShutdownDuring   # arguments go to ctest in place of the quick set
#   MAVLET_SANITIZE_TARGETS="mavlet app_shutdown_import_test" scripts/sanitize.sh -R ShutdownDuring
#
# A sanitizer report makes the process fail (a server under test then exits
# with a code other than 0). Leak reports are off unless ASAN_OPTIONS says
# otherwise: the checks are for wrong accesses, such as a thread still
# working while the process exits.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MAVLET_ASAN_BUILD_DIR:-$root/build-asan}"
jobs="${MAVLET_JOBS:-$(nproc)}"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAVLET_BUILD_TESTS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
if [[ -n "${MAVLET_SANITIZE_TARGETS:-}" ]]; then
  # shellcheck disable=SC2086 # a list of target names
  cmake --build "$build" --parallel "$jobs" --target ${MAVLET_SANITIZE_TARGETS}
else
  cmake --build "$build" --parallel "$jobs"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:strict_string_checks=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
if [[ $# -gt 0 ]]; then
  ctest --output-on-failure --parallel "$jobs" --timeout 900 "$@"
else
  ctest -LE slow --output-on-failure --parallel "$jobs" --timeout 900
fi
