#!/bin/sh
# Stands in for a video player in the tests: records its arguments (one per
# line) in args-<pid> beside itself, then stays open like a real player until
# it is closed.
dir=$(dirname "$0")
tmp="$dir/.args-$$"
: > "$tmp"
for arg in "$@"; do
    printf '%s\n' "$arg" >> "$tmp"
done
mv "$tmp" "$dir/args-$$"
exec sleep 600
