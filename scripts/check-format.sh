#!/usr/bin/env bash
# Fails, naming the files, when a C++ file under src/, tests/, bench/ or
# tools/ is not in the house style of .clang-format. With --fix it formats
# them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "check-format: $tool not found (scripts/install-deps.sh installs clang-format)" >&2
  exit 2
fi

mapfile -d '' files < <(find src tests bench tools -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$tool" -i --style=file
  exit 0
fi

# --dry-run names each place that differs as "file:line:col: error: ...".
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$tool" --dry-run --Werror --style=file 2>&1) || true
if [ -n "$report" ]; then
  mapfile -t unformatted < <(printf '%s\n' "$report" | grep -E '^[^ :]+:[0-9]+:[0-9]+: error' | cut -d: -f1 | sort -u)
  echo "check-format: ${#unformatted[@]} file(s) differ from .clang-format; scripts/check-format.sh --fix formats them:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files in the house style"
