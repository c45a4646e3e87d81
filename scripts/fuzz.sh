#!/usr/bin/env bash
# Fuzzes ImportGR for a bounded time: scripts/fuzz.sh SECONDS [WORKERS]
#
# Builds the libFuzzer target with clang under AddressSanitizer and UndefinedBehaviorSanitizer (build/fuzz),
# seeds it from the real-file corpus (MORA_CORPUS_DIR, copied into a temporary folder, each file with one of a
# few trailing setting bytes in turn: direct mode, device-scaled on a 96 dpi 32-bit, a 72 dpi 8-bit and a
# 1-bit device) and from tests/crashers, and fuzzes on WORKERS processes (default: nproc). Any crash, leak, timeout or
# out-of-memory (more than 2 GiB resident) stops the run: its input is saved under build/fuzz/findings and the
# script fails. MORA_FUZZ_KEEP_GOING=1 lets a run go on past out-of-memory and slow inputs, which are then saved
# and listed but fail the run no more; crashes and leaks always do. Minimise a
# finding with `import_fuzzer -minimize_crash=1 -runs=10000 FILE` and add it to tests/crashers/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-120}
workers=${2:-$(nproc)}
corpus_dir=${MORA_CORPUS_DIR:-$root/../shared/corpus}
build=$root/build/fuzz
# Seeds above this size slow every mutation down and add little that the smaller files of the same codecs lack.
largest_seed=65536

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORA_SANITIZE=ON -DMORA_BUILD_FUZZ=ON \
    -DMORA_FUZZ_ENGINE=libfuzzer -DMORA_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j 4 --target import_fuzzer >/dev/null
fuzzer=$build/fuzz/import_fuzzer

work=$(mktemp -d "${TMPDIR:-/tmp}/mora-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds" "$work/artifacts" "$build/corpus"
# The setting bytes: flags, zoom (numerator - 1 in the low nibble, denominator in the high), device dpi
# indices (x in bits 0-2, y in bits 3-5), device depth index; see the fuzz target's tables.
settings=('\x00\x10\x00\x05' '\x01\x10\x00\x05' '\x05\x10\x09\x02' '\x01\x21\x00\x00')
seeds=0
if [ -d "$corpus_dir" ]; then
  while IFS= read -r -d '' file; do
    [ "$(stat -c %s "$file")" -le "$largest_seed" ] || continue
    # One setting per file, in turn: every codec meets every mode, and the seeds stay few enough to load fast.
    i=$((seeds % ${#settings[@]}))
    { cat "$file"; printf "${settings[$i]}"; } >"$work/seeds/$seeds-$i"
    seeds=$((seeds + 1))
  done < <(find "$corpus_dir/files" "$corpus_dir/derived" -type f -print0 2>/dev/null)
fi
if [ -d tests/crashers ]; then
  find tests/crashers -type f ! -name README -exec cp {} "$work/seeds/" \;
fi
echo "fuzz: $seeds corpus files as $(ls "$work/seeds" | wc -l) seeds, $workers workers, $seconds s"

keep_going=${MORA_FUZZ_KEEP_GOING:-0}
# A single block may be as large as a 32-bit size (4 GiB), mapped lazily: what is judged is the memory an
# input makes the filter touch (-rss_limit_mb), not the size of one request (-malloc_limit_mb).
status=0
start=$(date +%s)
/usr/bin/time -f "%U %S" -o "$work/cpu" \
  "$fuzzer" -fork="$workers" -ignore_crashes=0 -ignore_timeouts="$keep_going" -ignore_ooms="$keep_going" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=16384 -timeout=10 -max_len=$((largest_seed + 4)) \
  -artifact_prefix="$work/artifacts/" "$build/corpus" "$work/seeds" >"$work/log" 2>&1 || status=$?
elapsed=$(( $(date +%s) - start ))
read -r user sys <"$work/cpu" || true
execs=$(grep -oE '^#[0-9]+' "$work/log" | tail -1 | tr -d '#')
echo "fuzz: ${execs:-0} executions in ${elapsed} s, $(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN{printf "%.1f", (u+s)/60}') CPU-minutes"

# libFuzzer's note of its slowest input is no finding.
rm -f "$work/artifacts/"slow-unit-*
if [ -n "$(ls -A "$work/artifacts")" ] || [ "$status" -ne 0 ]; then
  mkdir -p "$build/findings"
  cp "$work/artifacts/"* "$build/findings/" 2>/dev/null || true
  cp "$work/log" "$build/findings/fuzz-$(date +%Y%m%d-%H%M%S).log"
  echo "fuzz: findings saved in $build/findings: $(cd "$work/artifacts" && ls | tr '\n' ' ')"
  if [ "$keep_going" = 1 ] && [ "$status" -eq 0 ] && ! ls "$work/artifacts" | grep -qvE '^(oom|timeout)-'; then
    echo "fuzz: only out-of-memory and slow inputs, which MORA_FUZZ_KEEP_GOING=1 lets pass"
    exit 0
  fi
  tail -40 "$work/log"
  echo "fuzz: FAILED (exit $status)" >&2
  exit 1
fi
echo "fuzz: no findings"
