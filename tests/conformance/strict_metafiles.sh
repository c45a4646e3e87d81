#!/usr/bin/env bash
# Imports every file of the corpus catalog in the strict mode (what a host that sets only the original
# preference bits gets) in five ways, and compares each result with strict_metafiles.tsv: the SHA-1 of the
# metafile written, or the status of the refusal. The strict mode must never change, so any difference fails.
#   strict_metafiles.sh MORA_TIF CORPUS_DIR TABLE           compare
#   strict_metafiles.sh MORA_TIF CORPUS_DIR TABLE --write   record the table anew (only for a change that is
#                                                           meant to alter the strict mode's results)
# Exit 77 (skipped) when the corpus is missing.
set -euo pipefail
tool=${1:?usage: strict_metafiles.sh MORA_TIF CORPUS_DIR TABLE [--write]}
corpus=${2:?usage}
table=${3:?usage}
write=${4:-}
if [ ! -f "$corpus/catalog.tsv" ]; then
  echo "no corpus catalog at $corpus: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
strict=""
"$tool" convert --help 2>&1 | grep -q -- '--strict' && strict="--strict"

one() {
  local rel=$1 mode opts out status
  for mode in direct scaled-1-1 scaled-3-2 scaled-1-2-8bit window; do
    case $mode in
      direct) opts="" ;;
      scaled-1-1) opts="--scale-to-device --zoom 1/1" ;;
      scaled-3-2) opts="--scale-to-device --zoom 3/2 --device-dpi 96 --device-bits 32" ;;
      scaled-1-2-8bit) opts="--scale-to-device --zoom 1/2 --device-dpi 150 --device-bits 8" ;;
      window) opts="--window-extent" ;;
    esac
    out="$work/$(printf '%s' "$rel" | tr '/' '_').$mode.wmf"
    # shellcheck disable=SC2086
    if "$tool" convert $strict $opts "$corpus/$rel" -o "$out" -q >/dev/null 2>"$out.err"; then
      printf '%s\t%s\t%s\n' "$rel" "$mode" "$(sha1sum "$out" | cut -c1-40)"
    else
      status=$(grep -oE 'Status[A-Za-z]+ \([0-9]+\)' "$out.err" | head -1 | grep -oE '[0-9]+' || true)
      printf '%s\t%s\trefused %s\n' "$rel" "$mode" "${status:-?}"
    fi
    rm -f "$out" "$out.err"
  done
}
export -f one
export tool strict work corpus
awk -F'\t' 'NR > 1 { print $1 }' "$corpus/catalog.tsv" | xargs -P "$(nproc)" -I{} bash -c 'one "$1"' _ {} |
  LC_ALL=C sort >"$work/now.tsv"

if [ "$write" = --write ]; then
  cp "$work/now.tsv" "$table"
  echo "wrote $(wc -l <"$table") results to $table"
  exit 0
fi
if ! diff <(LC_ALL=C sort "$table") "$work/now.tsv" >"$work/diff"; then
  echo "the strict mode's results changed (< recorded, > now):"
  head -n 60 "$work/diff"
  echo "$(grep -c '^[<>]' "$work/diff") lines differ"
  exit 1
fi
echo "strict mode unchanged: $(wc -l <"$table") results over $(($(wc -l <"$corpus/catalog.tsv") - 1)) files"
