#!/usr/bin/env bash
# Builds everything and runs every test: the portable build under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz target, the thread test under ThreadSanitizer, and the Windows
# filter under Wine when its tools are there. Every stage runs even when an earlier one fails; the run ends
# with one line per stage and fails when any stage did.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
jobs=$(nproc)
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
started=$(date +%s)
summary=()
failed=0

# stage NAME COMMAND...: runs the command with its output shown and kept, and notes how it ended.
stage() {
  local name=$1
  shift
  local begin=$SECONDS
  "$@" 2>&1 | tee "$log/$name"
  local code=${PIPESTATUS[0]}
  local took=$((SECONDS - begin))
  local line
  line=$(summarise "$name" "$code")
  summary+=("$(printf '%-8s %s (%d s)' "$name:" "$line" "$took")")
  [ "$code" -eq 0 ] || failed=$((failed + 1))
  return "$code"
}

# What a stage's own output says about it, in one line.
summarise() {
  local name=$1 code=$2 text
  case $name in
    build) [ "$code" -eq 0 ] && text="built" || text="FAILED to build (exit $code)" ;;
    ctest)
      # "100% tests passed, 0 tests failed out of 412"
      text=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\2 \1/p' "$log/$name" |
             tail -1 | awk '{ printf "%d passed, %d failed", $1 - $2, $2 }')
      [ -n "$text" ] || text="no result line (exit $code)" ;;
    fuzz) text=$(grep -E '^fuzz: [0-9]+ executions' "$log/$name" | tail -1 | sed 's/^fuzz: //')
          [ "$code" -eq 0 ] && text="passed, ${text:-no figures}" || text="FAILED, ${text:-no figures}" ;;
    tsan) [ "$code" -eq 0 ] && text="passed" || text="FAILED (exit $code)"
          text="$text, $(grep -E '^\[  PASSED  \]' "$log/$name" | tail -1 | sed 's/^\[  PASSED  \] //')" ;;
    windows)
      text=$(grep -E '^(windows: [0-9]+ passed|test-windows: skipped)' "$log/$name" | tail -1 |
             sed 's/^windows: //; s/^test-windows: //')
      [ -n "$text" ] || text="no result line (exit $code)" ;;
  esac
  [ "$code" -eq 0 ] || case $text in *FAIL*) ;; *) text="$text, FAILED (exit $code)" ;; esac
  echo "$text"
}

# The steps of the "ci" workflow preset (cmake --workflow --preset ci), one by one so that each reports.
cmake --preset dev || exit 1
if CMAKE_BUILD_PARALLEL_LEVEL=$jobs stage build cmake --build --preset ci; then
  CTEST_PARALLEL_LEVEL=$jobs stage ctest ctest --preset ci
  # Fuzz ImportGR for two minutes, a minute for each target: crashes, leaks, faults, malformed metafiles, wrong
  # pixels, out-of-memory and timeouts fail (inputs that declare a picture above the targets' limit are skipped).
  stage fuzz scripts/fuzz.sh 120
  # Eight threads importing at once, under ThreadSanitizer.
  stage tsan scripts/reliability.sh tsan
  # The Windows filter under Wine (skips itself when mingw-w64 or Wine is missing); every check counts.
  stage windows scripts/test-windows.sh
fi

echo
echo "test.sh: $(( $(date +%s) - started )) s in all"
for line in "${summary[@]}"; do echo "$line"; done
stages=${#summary[@]}
echo "stages: $((stages - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
