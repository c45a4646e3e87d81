#!/usr/bin/env bash
# Imports one corpus file through the DLL under Wine and through the portable tool, in the direct mode and in
# the device-scaled mode at three zooms, and compares the statuses, the played pictures and the record
# sequences. Called by corpus.sh, several at a time.
#
#   compare_file.sh FILE EXPECTED_STATUS
#
# Environment: WINE (the wine64 loader), FILTER_HOST (filter-host.exe), MORA_TIF (the portable mora-tif, or
# empty to compare with the catalog alone), PPM_COMPARE, CORPUS (the corpus folder), WORK (a scratch folder).
# Prints one line per check: "PASS file check", "FAIL file check: why", or "NOTE file check: what".
set -uo pipefail

file=$1
expected=$2
input=$CORPUS/$file
scratch=$WORK/$(printf '%s' "$file" | tr '/' '_')
mkdir -p "$scratch"
here=$(dirname "$0")

# A run that takes this long has hung: the largest corpus file imports and plays in a few seconds.
limit=120
# Device-scaled pictures are stretched by GDI on one side and by the portable player on the other; they must
# agree on nearly every pixel.
scaled_agree=0.999

failed=0
pass() { echo "PASS $file $1"; }
fail() {
  echo "FAIL $file $1: $2"
  failed=1
}
note() { echo "NOTE $file $1: $2"; }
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
  code=$(grep -o ': Status[A-Za-z]* ([0-9]*): ' "$2" | head -n 1 | sed 's/.*(\([0-9]*\)).*/\1/')
  echo "${code:-exit$1}"
}

status_line() { grep -m 1 ': Status[A-Za-z]* ([0-9]*): ' "$1"; }

# mode: a name for the files and the checks; the rest: the options both tools take.
run_both() {
  local mode=$1
  shift
  local w=$scratch/$mode.wine p=$scratch/$mode.portable
  timeout "$limit" "$WINE" "$FILTER_HOST" "$@" "$input" -o "$w.wmf" --played "$w.ppm" --records "$w.txt" \
    >/dev/null 2>"$w.err"
  wine_rc=$?
  wine_status=$(status_of "$wine_rc" "$w.err")
  portable_rc=0
  portable_status=""
  if [ -n "$MORA_TIF" ]; then
    timeout "$limit" "$MORA_TIF" convert "$@" "$input" -o "$p.wmf" --played "$p.ppm" --records "$p.txt" \
      >/dev/null 2>"$p.err"
    portable_rc=$?
    portable_status=$(status_of "$portable_rc" "$p.err")
  fi
}

# Record listings with the documented differences between the two recorders taken out (see records.awk).
normalised() { awk -f "$here/records.awk" "$1"; }

compare_records() { # check
  local w=$scratch/$1.wine p=$scratch/$1.portable
  if cmp -s <(normalised "$w.txt") <(normalised "$p.txt"); then
    pass "$1-records"
  else
    local at
    at=$(diff <(normalised "$w.txt") <(normalised "$p.txt") | head -n 3 | cut -c 1-160 | tr '\n' ' ')
    fail "$1-records" "the record sequences differ (wine < > portable): $at"
  fi
}

compare_pictures() { # check [--agree fraction]
  local check=$1
  shift
  local result
  result=$("$PPM_COMPARE" "$scratch/$check.wine.ppm" "$scratch/$check.portable.ppm" "$@")
  case $? in
    0)
      pass "$check-picture"
      case $result in *differ*) note "$check-picture" "$result" ;; esac
      ;;
    *) fail "$check-picture" "$result" ;;
  esac
}

# The direct mode: statuses against the catalog and each other, then the pictures pixel for pixel.
run_both direct
if [ "$wine_status" = "$expected" ]; then
  pass direct-status
else
  fail direct-status "Wine gives $wine_status, the catalog $expected ($(status_line "$scratch/direct.wine.err"))"
fi
[ -n "$MORA_TIF" ] || finish
if [ "$portable_status" != "$wine_status" ]; then
  fail direct-same-status "Wine gives $wine_status, the portable tool $portable_status"
elif [ "$wine_status" != 0 ] &&
  [ "$(status_line "$scratch/direct.wine.err")" != "$(status_line "$scratch/direct.portable.err")" ]; then
  fail direct-same-status "the status lines differ"
else
  pass direct-same-status
fi
if [ "$wine_rc" -ne 0 ] || [ "$portable_rc" -ne 0 ]; then finish; fi
compare_pictures direct
compare_records direct

# The device-scaled mode: at 1/1 with the window extent as well, shrunk and enlarged.
for zoom in 1/1 1/2 3/2; do
  check=scaled-${zoom/\//-}
  extra=()
  [ "$zoom" = 1/1 ] && extra=(--window-extent)
  run_both "$check" --scale-to-device --zoom "$zoom" "${extra[@]}"
  if [ "$wine_status" != "$portable_status" ]; then
    fail "$check-status" "Wine gives $wine_status, the portable tool $portable_status"
    continue
  fi
  pass "$check-status"
  [ "$wine_rc" -eq 0 ] || continue
  compare_pictures "$check" --agree "$scaled_agree"
  compare_records "$check"
done
finish
