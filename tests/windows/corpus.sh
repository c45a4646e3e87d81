#!/usr/bin/env bash
# Runs compare_file.sh over every file of the corpus catalog, or over every TIFF file below a folder without a
# catalog (the encoder files, whose statuses are held against the portable tool's alone), four at a time, then
# prints the notes (passing checks whose pictures match within the tolerance but not exactly, for
# information) and the failures.
#
#   corpus.sh RESULTS_FILE
#
# Environment as for compare_file.sh, with the files below $CORPUS (and its catalog.tsv when it has one). The
# check lines go to RESULTS_FILE; the caller counts them.
set -euo pipefail
results=$1
here=$(cd "$(dirname "$0")" && pwd)
catalog=$CORPUS/catalog.tsv
parallel=${MORA_WINE_JOBS:-4}

# The catalog's columns by name, so that a column added later moves nothing.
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

# "FILE EXPECTED_STATUS" lines.
files_to_compare() {
  if [ -f "$catalog" ]; then
    tail -n +2 "$catalog" | cut -f "$file_column,$status_column" | tr '\t' ' '
  else
    (cd "$CORPUS" && find . -type f \( -name '*.tif' -o -name '*.tiff' \) | sed 's|^\./||' | sort | sed 's/$/ -/')
  fi
}

if [ -f "$catalog" ]; then
  read -r header <"$catalog"
  file_column=$(column_of file)
  status_column=$(column_of expected_status)
  echo "corpus (${MORA_IMPORT:-extended} import): $(($(wc -l <"$catalog") - 1)) files from $catalog, $parallel at a time"
else
  echo "files (${MORA_IMPORT:-extended} import): $(files_to_compare | wc -l) below $CORPUS, $parallel at a time"
fi
files_to_compare | xargs -P "$parallel" -L 1 "$here/compare_file.sh" | sort >"$results"

notes=$(grep -c '^NOTE' "$results" || true)
if [ "$notes" -gt 0 ]; then
  # These checks passed: the device-scaled pictures of Wine and of the portable build may pick other source
  # pixels when a band is stretched, and the comparison allows that share of pixels to differ.
  echo "for information: $notes passing checks whose pictures match within the stretch tolerance, not pixel for pixel:"
  grep '^NOTE' "$results" | sed 's/^NOTE /  passed, /'
fi
if grep -q '^FAIL' "$results"; then
  echo "failed checks:"
  grep '^FAIL' "$results" | sed 's/^FAIL /  /'
fi
