#!/usr/bin/env bash
# Imports one corpus file through the DLL under Wine and through the portable tool, in the direct mode and in
# the device-scaled mode at three zooms, and compares the statuses, the played pictures and the record
# sequences. Called by corpus.sh, several at a time.
#
#   compare_file.sh FILE EXPECTED_STATUS
#
# Environment: WINE (the wine64 loader), FILTER_HOST (filter-host.exe), MORA_TIF (the portable mora-tif, or
# empty to compare with the catalog alone), PPM_COMPARE, CORPUS (the corpus folder), WORK (a scratch folder),
# MORA_WINE_STRICT (set: a known difference fails like any other), MORA_IMPORT ("strict": both tools get
# --strict, the classic import alone, and the statuses are held against the catalog; "extended", the default:
# both import extended, and the two are held against each other).
#
# Prints one line per check: "PASS file check", "FAIL file check: why", "NOTE file check: what" (pictures that
# agree within the tolerance only), or "KNOWN file check (name): why" for a failure that one of the known
# differences below explains exactly. Known differences:
#
#   wine-drops-colour-table  Wine's metafile recorder keeps no colour table in a META_STRETCHDIB whose header
#                            says biClrUsed 0 (which means a full table), so the direct-mode picture of a 1, 4
#                            or 8-bit image plays with the pixels read as colours. Taken as known only when
#                            Wine's records show exactly that: such a record with no room for its table.
#   stretch-sampling         The portable StretchDIBits picks other source pixels than GDI when it shrinks or
#                            enlarges a band. Taken as known only when the two record sequences agree in every
#                            word but the bits of the device bitmaps.
set -uo pipefail

file=$1
expected=$2
input=$CORPUS/$file
import=${MORA_IMPORT:-extended}
import_options=()
[ "$import" = strict ] && import_options=(--strict)
scratch=$WORK/$import/$(printf '%s' "$file" | tr '/' '_')
mkdir -p "$scratch"
here=$(dirname "$0")
strict=${MORA_WINE_STRICT:-}

# A run that takes this long has hung: the largest corpus file imports and plays in a few seconds.
limit=120
# Device-scaled pictures are stretched by GDI on one side and by the portable layer on the other; they must
# agree on nearly every pixel.
scaled_agree=0.999

failed=0
# Every check is named with the import it ran in.
pass() { echo "PASS $file $import-$1"; }
fail() {
  echo "FAIL $file $import-$1: $2"
  failed=1
}
note() { echo "NOTE $file $import-$1: $2"; }
# A failure that the named known difference explains; a failure all the same in the strict mode.
known() { # check name why
  if [ -n "$strict" ]; then
    fail "$1" "$3 [$2]"
  else
    echo "KNOWN $file $import-$1 ($2): $3"
  fi
}
# The outputs stay for a look when a check failed.
finish() {
  [ "$failed" -eq 1 ] || rm -rf "$scratch"
  exit 0
}

# The status of one run: 0 for exit code 0, else the code in its "INPUT: Name (code): meaning" line.
status_of() { # rc stderr-file
  if [ "$1" -eq 0 ]; then
    echo 0
    return
  fi
  local code
  code=$(grep -m 1 -o ': Status[A-Za-z]* ([0-9]*): ' "$2" | sed 's/.*(\([0-9]*\)).*/\1/')
  echo "${code:-exit$1}"
}

# The status line without the carriage return that the Windows C runtime writes before the newline.
status_line() { grep -m 1 ': Status[A-Za-z]* ([0-9]*): ' "$1" | tr -d '\r'; }
# The status line up to its code: the Windows filter hands out no reason, so the host gives the status's general
# meaning where the portable tool gives the reason.
status_head() { status_line "$1" | sed 's/\(: Status[A-Za-z]* ([0-9]*)\): .*/\1/'; }
# For messages: the status line, or without one the first line the run wrote, which says why it ended.
what_ended() {
  local line
  line=$(status_line "$1")
  [ -n "$line" ] || line=$(grep -m 1 -v '^$' "$1" | tr -d '\r' | cut -c 1-160)
  printf '%s' "$line"
}

# mode: a name for the files and the checks; the rest: the options both tools take.
run_both() {
  local mode=$1
  shift
  local w=$scratch/$mode.wine p=$scratch/$mode.portable
  local attempt
  for attempt in 1 2; do
    timeout "$limit" "$WINE" "$FILTER_HOST" "${import_options[@]}" "$@" "$input" -o "$w.wmf" --played "$w.ppm" --records "$w.txt" \
      >/dev/null 2>"$w.err"
    wine_rc=$?
    wine_status=$(status_of "$wine_rc" "$w.err")
    # A run that failed without naming a status never reached the filter's result (Wine could not start the
    # host, or the host its display context, on a loaded machine): it is run once more before it counts.
    case $wine_status in exit*) ;; *) break ;; esac
    [ "$attempt" -eq 1 ] && note "$mode-wine-retry" "$wine_status: $(what_ended "$w.err")"
  done
  portable_rc=0
  portable_status=""
  if [ -n "$MORA_TIF" ]; then
    timeout "$limit" "$MORA_TIF" convert "${import_options[@]}" "$@" "$input" -o "$p.wmf" --played "$p.ppm" --records "$p.txt" \
      >/dev/null 2>"$p.err"
    portable_rc=$?
    portable_status=$(status_of "$portable_rc" "$p.err")
  fi
}

# Record listings with the named differences between the two recorders taken out (records.awk); with
# "without-bits", the bits of every device bitmap are left out as well.
normalised() { awk -v bits="${2:-}" -f "$here/records.awk" "$1"; }
same_records() { cmp -s <(normalised "$1.wine.txt" "${2:-}") <(normalised "$1.portable.txt" "${2:-}"); }

# Wine's direct-mode records show the dropped colour table (dropped_table.awk).
wine_dropped_colour_table() { awk -f "$here/dropped_table.awk" "$scratch/direct.wine.txt"; }

compare_records() { # mode
  local base=$scratch/$1
  if same_records "$base"; then
    pass "$1-records"
    return
  fi
  local at
  at=$(diff <(normalised "$base.wine.txt") <(normalised "$base.portable.txt") | sed -n 1,3p | cut -c 1-160 | tr '\n' ' ')
  if [ "$1" = direct ] && wine_dropped_colour_table; then
    known "$1-records" wine-drops-colour-table "the record sequences differ: $at"
  elif [ "$1" != direct ] && same_records "$base" without-bits; then
    known "$1-records" stretch-sampling "the device bitmaps' bits differ: $at"
  else
    fail "$1-records" "the record sequences differ (wine < > portable): $at"
  fi
}

compare_pictures() { # mode [--agree fraction]
  local mode=$1
  shift
  local result
  result=$("$PPM_COMPARE" "$scratch/$mode.wine.ppm" "$scratch/$mode.portable.ppm" "$@")
  if [ $? -eq 0 ]; then
    pass "$mode-picture"
    case $result in *differ*) note "$mode-picture" "$result" ;; esac
  elif [ "$mode" = direct ] && wine_dropped_colour_table; then
    known "$mode-picture" wine-drops-colour-table "$result"
  elif [ "$mode" != direct ] && same_records "$scratch/$mode" without-bits; then
    known "$mode-picture" stretch-sampling "$result"
  else
    fail "$mode-picture" "$result"
  fi
}

# The direct mode: statuses against the catalog (whose statuses are the classic import's) and each other, then
# the pictures pixel for pixel.
run_both direct
if [ "$import" = strict ]; then
  if [ "$wine_status" = "$expected" ]; then
    pass direct-status
  else
    fail direct-status "Wine gives $wine_status, the catalog $expected ($(what_ended "$scratch/direct.wine.err"))"
  fi
fi
[ -n "$MORA_TIF" ] || finish
if [ "$portable_status" != "$wine_status" ]; then
  fail direct-same-status "Wine gives $wine_status, the portable tool $portable_status ($(what_ended "$scratch/direct.wine.err"))"
elif [ "$wine_status" != 0 ] &&
  [ "$(status_head "$scratch/direct.wine.err")" != "$(status_head "$scratch/direct.portable.err")" ]; then
  fail direct-same-status "the status lines differ"
else
  pass direct-same-status
fi
if [ "$wine_rc" -ne 0 ] || [ "$portable_rc" -ne 0 ]; then finish; fi
compare_pictures direct
compare_records direct

# The device-scaled mode: at 1/1 with the window extent as well, shrunk and enlarged.
for zoom in 1/1 1/2 3/2; do
  mode=scaled-${zoom/\//-}
  extra=()
  [ "$zoom" = 1/1 ] && extra=(--window-extent)
  run_both "$mode" --scale-to-device --zoom "$zoom" "${extra[@]}"
  if [ "$wine_status" != "$portable_status" ]; then
    fail "$mode-status" "Wine gives $wine_status, the portable tool $portable_status"
    continue
  fi
  pass "$mode-status"
  [ "$wine_rc" -eq 0 ] || continue
  compare_pictures "$mode" --agree "$scaled_agree"
  compare_records "$mode"
done
finish
