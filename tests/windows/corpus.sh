#!/usr/bin/env bash
# Runs compare_file.sh over every file of the corpus catalog, four at a time, then prints the notes (passing
# checks whose pictures match within the tolerance but not exactly, for information), the known differences by name with a few examples each,
# and the failures.
#
#   corpus.sh RESULTS_FILE
#
# Environment as for compare_file.sh, plus the catalog at $CORPUS/catalog.tsv. The check lines go to
# RESULTS_FILE; the caller counts them.
set -euo pipefail
results=$1
here=$(cd "$(dirname "$0")" && pwd)
catalog=$CORPUS/catalog.tsv
parallel=${MORA_WINE_JOBS:-4}

# The catalog's columns by name, so that a column added later moves nothing.
read -r header <"$catalog"
column_of() {
  local i=1
  for name in $header; do
    if [ "$name" = "$1" ]; then
      echo "$i"
      return
    fi
    i=$((i + 1))
  done
  echo "corpus.sh: the catalog has no column $1" >&2
  exit 1
}
file_column=$(column_of file)
status_column=$(column_of expected_status)

count=$(($(wc -l <"$catalog") - 1))
echo "corpus (${MORA_IMPORT:-extended} import): $count files from $catalog, $parallel at a time"
tail -n +2 "$catalog" | cut -f "$file_column,$status_column" | tr '\t' ' ' |
  xargs -P "$parallel" -L 1 "$here/compare_file.sh" | sort >"$results"

notes=$(grep -c '^NOTE' "$results" || true)
if [ "$notes" -gt 0 ]; then
  # These checks passed: the device-scaled pictures of Wine and of the portable build may pick other source
  # pixels when a band is stretched, and the comparison allows that share of pixels to differ.
  echo "for information: $notes passing checks whose pictures match within the stretch tolerance, not pixel for pixel:"
  grep '^NOTE' "$results" | sed 's/^NOTE /  passed, /'
fi
if grep -q '^KNOWN' "$results"; then
  echo "known differences (see tests/windows/compare_file.sh; MORA_WINE_STRICT=1 fails them):"
  for name in $(sed -n 's/^KNOWN [^ ]* [^ ]* (\([a-z-]*\)).*/\1/p' "$results" | sort -u); do
    echo "  $name: $(grep -c "^KNOWN [^ ]* [^ ]* ($name)" "$results") checks, for example:"
    grep "^KNOWN [^ ]* [^ ]* ($name)" "$results" | awk "NR <= 3 { print \"    \" substr(\$0, 7, 214) }"
  done
fi
if grep -q '^FAIL' "$results"; then
  echo "failed checks:"
  grep '^FAIL' "$results" | sed 's/^FAIL /  /'
fi
