#!/usr/bin/env bash
# Checks that includes point down the layers: platform <- core <- {tiff, decode, output} <- host <- tools.
# A file may include its own folder, any folder below its layer, and (in the middle layer) its neighbours;
# tests/, bench/ and fuzz/ may include anything. Run from anywhere: the argument is the source root.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

# The layer of a top-level folder; folders not named here (include/, the public header) are not checked.
layer() {
  case "$1" in
    platform) echo 0 ;;
    core) echo 1 ;;
    tiff | decode | output) echo 2 ;;
    host) echo 3 ;;
    tools) echo 4 ;;
    tests | bench | fuzz) echo 5 ;;
    *) echo "" ;;
  esac
}

failures=0
while IFS= read -r line; do
  file="${line%%:*}"
  rest="${line#*:}"
  rest="${rest#*:}"  # drop the line number
  target=$(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"/]+)\/.*/\1/p' <<<"$rest")
  [ -n "$target" ] || continue
  from_layer=$(layer "${file%%/*}")
  to_layer=$(layer "$target")
  [ -n "$from_layer" ] && [ -n "$to_layer" ] || continue
  if [ "$to_layer" -gt "$from_layer" ]; then
    echo "$line: ${file%%/*}/ includes $target/, a layer above it"
    failures=$((failures + 1))
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' platform core tiff decode output host tools \
           --include='*.h' --include='*.cpp' --include='*.c' --include='*.S' || true)

if [ "$failures" -gt 0 ]; then
  echo "$failures include(s) point up the layers"
  exit 1
fi
echo "includes point down the layers"
