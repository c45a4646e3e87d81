#!/usr/bin/env bash
# Writes docs/conformance.md: the extended import against libtiff's RGBA reader, by feature, compression and
# depth, over the shared corpus and the files that tests/conformance/make_encoder_files.sh writes with real
# encoders, with the refused files grouped by reason. Builds the dev preset's conformance test if needed, and
# prints what is still refused and why, and every file that differs from libtiff (then exits 1; the table is
# written all the same, with those files in its "differing" column).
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
rc=0
MORA_ENCODER_DIR=$work/encoded MORA_CONFORMANCE_TABLE=$output build/dev/tests/conformance_extended_test \
  --gtest_brief=1 >"$work/log" 2>&1 || rc=$?
[ -s "$output" ] || { cat "$work/log"; exit 1; }
echo "still refused, by reason:"
sed -n 's/^refused /  /p' "$work/log"
sed -n 's/^other reference: /held against another of libtiff'"'"'s readers: /p; s/^libtiff cannot draw /no reference: /p' "$work/log"
if [ "$rc" -ne 0 ]; then
  echo "differing from libtiff (or leaving resources behind):"
  grep -A1 'Failure$' "$work/log" | grep -v -e 'Failure$' -e '^--$' | sed 's/^/  /'
  echo "conformance: $output written; some files differ"
  exit 1
fi
echo "conformance: $output written"
