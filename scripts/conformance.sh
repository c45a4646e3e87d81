#!/usr/bin/env bash
# Writes docs/conformance.md: the extended import against libtiff's RGBA reader, by feature, compression and
# depth, over the shared corpus and the files that tests/conformance/make_encoder_files.sh writes with real
# encoders. Builds the dev preset's conformance test if needed.
#   scripts/conformance.sh [OUTPUT.md]     (default docs/conformance.md)
# MORA_CORPUS_DIR names the corpus (default ../shared/corpus beside the repository).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
output=$(realpath -m "${1:-docs/conformance.md}")
export MORA_CORPUS_DIR=${MORA_CORPUS_DIR:-$root/../shared/corpus}
work=$(mktemp -d "${TMPDIR:-/tmp}/mora-conformance.XXXXXX")
trap 'rm -rf "$work"' EXIT
[ -f build/dev/CMakeCache.txt ] || cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(($(nproc) < 8 ? $(nproc) : 8))" --target conformance_extended_test >/dev/null
tests/conformance/make_encoder_files.sh "$work/encoded"
MORA_ENCODER_DIR=$work/encoded MORA_CONFORMANCE_TABLE=$output build/dev/tests/conformance_extended_test \
  --gtest_brief=1 >"$work/log" || { cat "$work/log"; exit 1; }
echo "conformance: $output written"
