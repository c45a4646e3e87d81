#!/usr/bin/env bash
# The Windows filter under Wine: cross-compiles the windows preset, checks the DLL's exports and imports,
# runs the fault guard's test, and imports the corpus through the DLL, comparing statuses with the catalog
# and statuses, pictures and record sequences with the portable build's mora-tif.
#
# Skips (exit 0) when mingw-w64 or Wine is missing. Environment:
#   MORA_CORPUS_DIR  the corpus folder with catalog.tsv (default: shared/corpus beside the repository)
#   MORA_TIF         the portable mora-tif to compare with (default: build/dev/tools/mora-tif/mora-tif)
#   MORA_WINE_JOBS   imports run at once (default 4)
#   MORA_KEEP_WORK   set to keep the scratch folder (Wine prefix, outputs of failed checks)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

skip() {
  echo "test-windows: skipped: $1"
  exit 0
}

first_of() { # the first of the named programs that exists
  for candidate in "$@"; do
    if command -v "$candidate" >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}

command -v x86_64-w64-mingw32-g++-win32 >/dev/null 2>&1 || skip "mingw-w64 (x86_64-w64-mingw32-g++-win32) is not installed"
objdump=$(first_of x86_64-w64-mingw32-objdump) || skip "x86_64-w64-mingw32-objdump is not installed"
wine=$(first_of wine64 /usr/lib/wine/wine64 /usr/lib64/wine/wine64) || skip "wine64 is not installed"
wineserver=$(first_of wineserver /usr/lib/wine/wineserver /usr/lib/wine/wineserver64) || skip "wineserver is not installed"
host_cxx=$(first_of c++ g++ clang++) || skip "no host C++ compiler for the picture comparer"

passed=0
failed=0
check() { # name, then the command that must succeed
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
  fi
}

# The build: the DLL, its test host and the guard's test.
jobs=$(($(nproc) < 4 ? $(nproc) : 4))
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
bin=$root/build/windows
flt=$bin/host/library/mora_tif.flt
filter_host=$bin/host/library/filter-host.exe
guard_test=$bin/tests/windows/guard-test.exe

# The export table holds exactly the three entry points, by name; the import table only system DLLs.
exports_are_the_entry_points() {
  local names
  names=$("$objdump" -p "$flt" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
  [ "$names" = "GetFilterInfo GetFilterPref ImportGR " ] || {
    echo "  exports: $names"
    return 1
  }
}
imports_are_system_dlls() {
  local dlls unexpected
  dlls=$("$objdump" -p "$flt" | sed -n 's/^[[:space:]]*DLL Name: //p')
  unexpected=$(echo "$dlls" | grep -viE '^(kernel32|user32|gdi32|msvcrt)\.dll$' || true)
  [ -n "$dlls" ] && [ -z "$unexpected" ] || {
    echo "  imports: $(echo "$dlls" | tr '\n' ' ')"
    return 1
  }
}
check "mora_tif.flt exports GetFilterInfo, ImportGR, GetFilterPref and nothing else" exports_are_the_entry_points
check "mora_tif.flt imports only KERNEL32, USER32, GDI32 and msvcrt" imports_are_system_dlls

# One Wine prefix and one wineserver for the whole run, stopped however the run ends.
work=$(mktemp -d "${TMPDIR:-/tmp}/mora-windows.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  if [ -n "${MORA_KEEP_WORK:-}" ]; then
    echo "test-windows: scratch kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot -i >/dev/null 2>&1

# The fault guard.
run_guard_test() { timeout 120 "$wine" "$guard_test"; }
check "fault guard under Wine (guard-test.exe)" run_guard_test

# The corpus.
corpus=${MORA_CORPUS_DIR:-}
if [ -z "$corpus" ]; then
  for candidate in "$root/../shared/corpus" /work/shared/corpus; do
    if [ -f "$candidate/catalog.tsv" ]; then
      corpus=$candidate
      break
    fi
  done
fi
if [ -z "$corpus" ] || [ ! -f "$corpus/catalog.tsv" ]; then
  echo "test-windows: no corpus catalog found (set MORA_CORPUS_DIR): the corpus comparisons are skipped"
else
  mora_tif=${MORA_TIF:-$root/build/dev/tools/mora-tif/mora-tif}
  if [ ! -x "$mora_tif" ]; then
    echo "test-windows: $mora_tif is not built: the statuses are compared with the catalog alone"
    mora_tif=""
  fi
  "$host_cxx" -std=c++20 -O2 -Wall -Wextra -Werror "$root/tests/windows/ppm_compare.cpp" -o "$work/ppm-compare"
  results=$work/corpus-results.txt
  WINE=$wine FILTER_HOST=$filter_host MORA_TIF=$mora_tif PPM_COMPARE=$work/ppm-compare CORPUS=$corpus \
    WORK=$work/corpus MORA_WINE_JOBS=${MORA_WINE_JOBS:-4} "$root/tests/windows/corpus.sh" "$results"
  # One line per kind of check: how many files passed it and how many failed it.
  awk '$1 == "PASS" || $1 == "FAIL" {
         kind = $3; sub(":$", "", kind); if ($1 == "PASS") p[kind]++; else f[kind]++; seen[kind] = 1
       }
       END { for (k in seen) printf "  %-22s passed %d, failed %d\n", k, p[k] + 0, f[k] + 0 }' "$results" | sort
  passed=$((passed + $(grep -c '^PASS' "$results" || true)))
  failed=$((failed + $(grep -c '^FAIL' "$results" || true)))
fi

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
