#!/usr/bin/env bash
# The Windows filter under Wine: cross-compiles the windows preset, checks the DLL's exports and imports,
# runs the fault guard's test, and imports the corpus through the DLL in the classic import (--strict) and in
# the extended one, comparing the classic statuses with the catalog and, in both, statuses, pictures and record
# sequences with the portable build's mora-tif given the same option; then the files that real encoders write
# (tests/conformance/make_encoder_files.sh, those of the conformance table) in the extended import, the same way.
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
trap 'exit 143' TERM INT
mkdir -p "$WINEPREFIX"
# Kept up while the imports follow one another; a minute after the last one it would go by itself.
"$wineserver" -p60
"$wine" wineboot -i >/dev/null 2>&1 || echo "test-windows: wineboot reported a failure; going on"
# A machine whose Wine cannot start even its own programs has nothing to test the filter with.
if ! timeout 120 "$wine" cmd /c exit >/dev/null 2>&1; then
  skip "wine64 cannot run programs on this machine"
fi

# The fault guard.
run_guard_test() { timeout 120 "$wine" "$guard_test"; }
check "fault guard under Wine (guard-test.exe)" run_guard_test

# What a host sees at the boundary, through the real loader and GDI. The picture is a TIFF written here, so
# that its every value is known: 5 x 3 pixels of 8-bit grey, uncompressed, at 200 dots per inch, each row
# 00 40 80 c0 ff.
host_out=$work/host
mkdir -p "$host_out"
grey=$host_out/grey.tif
bytes() { for b in "$@"; do printf "\\$(printf '%03o' "$b")"; done; }
le16() { bytes $(($1 & 255)) $(($1 >> 8)); }
le32() { le16 $(($1 & 65535)) && le16 $(($1 >> 16)); }
entry() { # tag, type (3 SHORT, 4 LONG, 5 RATIONAL), the value or the offset of the value; one value each
  le16 "$1" && le16 "$2" && le32 1
  if [ "$2" -eq 3 ]; then le16 "$3" && le16 0; else le32 "$3"; fi
}
{ # the header, 12 entries at 8, the two resolutions at 158 and 166, the strip at 174
  printf 'II' && le16 42 && le32 8 && le16 12
  entry 256 3 5 && entry 257 3 3 && entry 258 3 8 && entry 259 3 1 && entry 262 3 1 && entry 273 4 174
  entry 277 3 1 && entry 278 3 3 && entry 279 4 15 && entry 282 5 158 && entry 283 5 166 && entry 296 3 2
  le32 0 && le32 200 && le32 1 && le32 200 && le32 1
  for row in 1 2 3; do bytes 0 64 128 192 255; done
} >"$grey"
{
  printf 'P6\n5 3\n255\n'
  for row in 1 2 3; do for v in 0 64 128 192 255; do bytes "$v" "$v" "$v"; done; done
} >"$host_out/grey-expected.ppm"

host_case() { # expected-exit expected-status-name filter-host-arguments...
  local want_exit=$1 want_status=$2 rc=0
  shift 2
  timeout 120 "$wine" "$filter_host" "$@" >/dev/null 2>"$host_out/err" || rc=$?
  [ "$rc" -eq "$want_exit" ] && { [ "$want_status" = - ] || grep -q ": $want_status ([0-9]*): " "$host_out/err"; } || {
    echo "  exit $rc: $(head -c 300 "$host_out/err")"
    return 1
  }
}
check "host: a missing file is StatusBadArguments" host_case 1 StatusBadArguments "$work/none.tif" -o "$host_out/b.wmf"
check "host: a missing file after the direct-mode retry too" \
  host_case 1 StatusBadArguments --scale-to-device "$work/none.tif" -o "$host_out/c.wmf"
# What is no regular file: the portable build gives the same (tests/host/import_arguments_test.cpp).
mkfifo "$work/fifo.tif"
mkdir -p "$work/folder.tif"
check "host: a FIFO without a writer is StatusBadFile, without waiting" \
  host_case 1 StatusBadFile "$work/fifo.tif" -o "$host_out/f.wmf"
check "host: a folder is StatusBadArguments" host_case 1 StatusBadArguments "$work/folder.tif" -o "$host_out/g.wmf"
check "host: a zoom denominator of 0 is StatusFault" \
  host_case 1 StatusFault --scale-to-device --zoom 1/0 "$grey" -o "$host_out/d.wmf"
check "host: no input is a usage error" host_case 2 - -o "$host_out/e.wmf"
check "host: a malformed zoom is a usage error" host_case 2 - --zoom 3 "$grey"
grey_picture_drawn() {
  host_case 0 - "$grey" -o "$host_out/a.wmf" --played "$host_out/a.ppm" --records "$host_out/a.txt" || return 1
  cmp -s "$host_out/a.ppm" "$host_out/grey-expected.ppm" && return 0
  echo "  played: $(od -An -tx1 -v "$host_out/a.ppm" 2>/dev/null | tr -s ' \n' ' ' | cut -c 1-200)"
  return 1
}
check "host: the grey picture plays back as its own pixel values" grey_picture_drawn
placeable_header_written() { # key, no handle, bounds 0 0 5 3, 200 units per inch, reserved, checksum
  local words want
  words=$(od -An -tx2 -N22 -v "$host_out/a.wmf" | tr -s ' \n' ' ')
  want=" cdd7 9ac6 0000 0000 0000 0005 0003 00c8 0000 0000 $(printf '%04x' $((0xcdd7 ^ 0x9ac6 ^ 5 ^ 3 ^ 200))) "
  [ "$words" = "$want" ] || {
    echo "  header: $words"
    return 1
  }
}
check "host: the placeable header holds the key, the bounds, the inch and the checksum" placeable_header_written
window_extent_recorded() {
  host_case 0 - --window-extent "$grey" -o "$host_out/f.wmf" --records "$host_out/f.txt" &&
    [ "$(head -n 2 "$host_out/f.txt" | tr '\n' ' ')" = "020b 0000 0000 020c 0003 0005 " ] || {
    echo "  records begin: $(head -n 2 "$host_out/f.txt" | tr '\n' ' ')"
    return 1
  }
}
check "host: --window-extent records the origin 0,0 and the extent 5x3 first" window_extent_recorded
strict_records_the_same() { # a picture both imports admit: the same metafile, byte for byte
  host_case 0 - --strict "$grey" -o "$host_out/g.wmf" && cmp -s "$host_out/a.wmf" "$host_out/g.wmf" || {
    echo "  the metafiles with and without --strict differ"
    return 1
  }
}
check "host: --strict records the grey picture as the extended import does" strict_records_the_same
second_page_refused_when_absent() { # the grey file has one page: a second one asked for is refused
  host_case 1 StatusBadFile --page 2 "$grey" -o "$host_out/h.wmf"
}
check "host: --page 2 of a one-page file is StatusBadFile" second_page_refused_when_absent
check "host: --page with --strict is a usage error" host_case 2 - --strict --page 2 "$grey"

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
  # Both imports, each tool given the same option: the classic one alone (--strict) and the extended one.
  results=$work/corpus-results.txt
  : >"$results"
  compare_files() { # import, folder, results file, then variables for compare_file.sh
    local import=$1 folder=$2 out=$3
    shift 3
    env "$@" MORA_IMPORT="$import" WINE="$wine" FILTER_HOST="$filter_host" MORA_TIF="$mora_tif" \
      PPM_COMPARE="$work/ppm-compare" CORPUS="$folder" WORK="$work/compared" MORA_WINE_JOBS="${MORA_WINE_JOBS:-4}" \
      "$root/tests/windows/corpus.sh" "$out"
    cat "$out" >>"$results"
  }
  for import in strict extended; do
    compare_files "$import" "$corpus" "$work/corpus-$import.txt"
  done
  # The encoder files, in the extended import (the classic one refuses most of their layouts, and the corpus
  # covers what it admits): the direct mode, and the device-scaled mode shrunk, where GDI's stretching and the
  # portable layer's meet the converted pictures.
  if [ -n "$mora_tif" ]; then
    "$root/tests/conformance/make_encoder_files.sh" "$work/encoded"
    compare_files extended "$work/encoded" "$work/encoded-extended.txt" MORA_WINE_ZOOMS=1/2
  fi
  # One line per kind of check: how many files passed it and failed it.
  awk '$1 == "PASS" || $1 == "FAIL" {
         kind = $3; sub(":$", "", kind); count[kind, $1]++; seen[kind] = 1
       }
       END {
         for (k in seen) printf "  %-22s passed %d, failed %d\n", k, count[k, "PASS"], count[k, "FAIL"]
       }' "$results" | sort
  passed=$((passed + $(grep -c '^PASS' "$results" || true)))
  failed=$((failed + $(grep -c '^FAIL' "$results" || true)))
fi

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
