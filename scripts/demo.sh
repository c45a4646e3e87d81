#!/usr/bin/env bash
# Builds the filter and the portable tool (the "tool" preset: no tests, so only the packages the build needs
# are installed) and converts the bundled sample to a metafile and a picture of it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
cmake --preset tool >/dev/null
cmake --build --preset tool -j "$(nproc)"
tool=build/tool/tools/mora-tif/mora-tif
mkdir -p out
"$tool" convert samples/sample.tif -o out/sample.wmf --force --preview out/sample.png
echo "wrote out/sample.wmf and its picture out/sample.png with $tool"
echo "install it with: cmake --install build/tool --prefix \$HOME/.local"
