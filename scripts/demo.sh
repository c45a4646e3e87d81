#!/usr/bin/env bash
# Builds the portable tool and converts the bundled sample to a metafile.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target mora-tif
tool=build/release/tools/mora-tif/mora-tif
if [ ! -x "$tool" ]; then
  echo "mora-tif is not built yet: the import path is still being assembled"
  exit 0
fi
mkdir -p out
"$tool" convert samples/sample.tif -o out/sample.wmf --force --preview out/sample.png
echo "wrote out/sample.wmf and its picture out/sample.png"
