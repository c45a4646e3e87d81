#!/usr/bin/env bash
# Imports one TIFF file through the DLL under Wine and through the portable tool, in the direct mode and in
# the device-scaled mode at the given zooms, and compares the statuses, the played pictures and the record
# sequences. Called by corpus.sh, several at a time.
#
#   compare_file.sh FILE EXPECTED_STATUS
#
# FILE lies below $CORPUS; EXPECTED_STATUS is the catalog's classic status, or "-" for a file without one (the
# encoder files), whose status is only held against the portable tool's.
#
# Environment: WINE (the wine64 loader), FILTER_HOST (filter-host.exe), MORA_TIF (the portable mora-tif, or
# empty to compare with the catalog alone), PPM_COMPARE, CORPUS (the folder of the files), WORK (a scratch
# folder), MORA_IMPORT ("strict": both tools get --strict, the classic import alone, and the statuses are held
# against the catalog; "extended", the default: both import extended, and the two are held against each other),
# MORA_WINE_ZOOMS (the device-scaled zooms, default "1/1 1/2 3/2"; 1/1 records the window extent as well).
#
# Prints one line per check: "PASS file check", "FAIL file check: why", or "NOTE file check: what" (pictures
# that agree within the tolerance only).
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
zooms=${MORA_WINE_ZOOMS-1/1 1/2 3/2}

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

# Record listings with the named differences between the two recorders taken out (records.awk).
normalised() { awk -f "$here/records.awk" "$1"; }

compare_records() { # mode
  local base=$scratch/$1
  if cmp -s <(normalised "$base.wine.txt") <(normalised "$base.portable.txt"); then
    pass "$1-records"
    return
  fi
  local at
  at=$(diff <(normalised "$base.wine.txt") <(normalised "$base.portable.txt") | sed -n 1,3p | cut -c 1-160 | tr '\n' ' ')
  fail "$1-records" "the record sequences differ (wine < > portable): $at"
}

compare_pictures() { # mode [--agree fraction]
  local mode=$1
  shift
  local result
  if result=$("$PPM_COMPARE" "$scratch/$mode.wine.ppm" "$scratch/$mode.portable.ppm" "$@"); then
    pass "$mode-picture"
    case $result in *differ*) note "$mode-picture" "$result" ;; esac
  else
    fail "$mode-picture" "$result"
  fi
}

# The direct mode: statuses against the catalog (whose statuses are the classic import's) and each other, then
# the pictures pixel for pixel.
run_both direct
if [ "$import" = strict ] && [ "$expected" != - ]; then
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
for zoom in $zooms; do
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
