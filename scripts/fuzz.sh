#!/usr/bin/env bash
# Fuzzes ImportGR for a bounded time: scripts/fuzz.sh SECONDS [WORKERS] [TARGET...]
#
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer (build/fuzz) and
# runs each TARGET (default: both) for its share of SECONDS on WORKERS processes (default: nproc):
#   import        statuses, processor faults, malformed metafiles and leaks, over both imports, both recording
#                 modes and every reference device (chosen by four trailing setting bytes);
#   differential  every picture that imports in the direct mode against libtiff's decoding of the same file.
# Seeds come from the real-file corpus (MORA_CORPUS_DIR; for the import target each file with one of a few
# setting suffixes in turn: direct, device-scaled on a 96 dpi 32-bit, a 72 dpi 8-bit and a 1-bit device, each in
# the strict and the extended import), from the files that real encoders write in every layout the extended
# import reads (tests/conformance/make_encoder_files.sh: tiles, planes, 2- and 16-bit samples, alpha, CMYK,
# YCbCr, CIELab, orientations, predictors, fax codes; with the extended settings) and from tests/crashers. Inputs that declare a picture larger than the
# targets' limit are skipped before the import; so every crash, leak, timeout (10 s) and out-of-memory (more than
# 2 GiB resident) is a finding: it stops the run, its input is saved under build/fuzz/findings and the script
# fails. Minimise a finding with `TARGET -minimize_crash=1 -runs=10000 FILE` and add it to tests/crashers/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-120}
workers=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(import differential)
corpus_dir=${MORA_CORPUS_DIR:-$root/../shared/corpus}
build=$root/build/fuzz
# Seeds above this size slow every mutation down and add little that the smaller files of the same codecs lack.
largest_seed=65536

cmake --preset fuzz >/dev/null  # build/fuzz
cmake --build --preset fuzz -j 4 --target "${targets[@]/%/_fuzzer}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/mora-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The setting bytes: flags, zoom (numerator - 1 in the low nibble, denominator in the high), device dpi
# indices (x in bits 0-2, y in bits 3-5), device depth index; see the import target's tables. The flags are
# taken with and without the extended import's bit (8).
settings=('\x00\x10\x00\x05' '\x01\x10\x00\x05' '\x05\x10\x09\x02' '\x01\x21\x00\x00'
          '\x08\x10\x00\x05' '\x09\x10\x00\x05' '\x0d\x10\x09\x02' '\x09\x21\x00\x00')
corpus_files=()
if [ -d "$corpus_dir" ]; then
  while IFS= read -r -d '' file; do
    [ "$(stat -c %s "$file")" -le "$largest_seed" ] && corpus_files+=("$file")
  done < <(find "$corpus_dir/files" "$corpus_dir/derived" -type f -print0 2>/dev/null | sort -z)
fi
tests/conformance/make_encoder_files.sh "$work/encoded" >/dev/null
first_encoded=${#corpus_files[@]}
while IFS= read -r -d '' file; do
  [ "$(stat -c %s "$file")" -le "$largest_seed" ] && corpus_files+=("$file")
done < <(find "$work/encoded" -type f -name '*.tif' -print0 | sort -z)

share=$((seconds / ${#targets[@]}))
total_execs=0
total_cpu=0
figures=()
failed=0
for target in "${targets[@]}"; do
  seeds="$work/$target-seeds"
  artifacts="$work/$target-artifacts"
  mkdir -p "$seeds" "$artifacts" "$build/corpus-$target"
  n=0
  for file in "${corpus_files[@]}"; do
    if [ "$target" = import ]; then
      # One setting per file, in turn: every codec meets every mode, and the seeds stay few enough to load fast.
      # The fax files and the encoder files take the extended settings only, as only the extended import
      # decodes them.
      i=$((n % ${#settings[@]}))
      case "$(tiffinfo "$file" 2>/dev/null | sed -n 's/.*Compression Scheme: //p' | head -n 1)" in
        "CCITT Group 3" | "CCITT Group 4") i=$((4 + n % 4)) ;;
      esac
      [ "$n" -lt "$first_encoded" ] || i=$((4 + n % 4))
      { cat "$file"; printf "${settings[$i]}"; } >"$seeds/$n-$i"
    else
      cp "$file" "$seeds/$n"
    fi
    n=$((n + 1))
  done
  [ -d tests/crashers ] && find tests/crashers -type f ! -name README ! -name expected.tsv -exec cp {} "$seeds/" \;
  echo "fuzz $target: $first_encoded corpus and $((${#corpus_files[@]} - first_encoded)) encoder files as $(ls "$seeds" | wc -l) seeds, $workers workers, $share s"

  # A single block may be as large as a 32-bit size (4 GiB), mapped lazily: what is judged is the memory an
  # input makes the filter touch (-rss_limit_mb), not the size of one request (-malloc_limit_mb).
  status=0
  start=$(date +%s)
  /usr/bin/time -f "%U %S" -o "$work/$target-cpu" \
    "$build/fuzz/${target}_fuzzer" -fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 \
    -max_total_time="$share" -rss_limit_mb=2048 -malloc_limit_mb=16384 -timeout=10 \
    -max_len=$((largest_seed + 4)) -artifact_prefix="$artifacts/" "$build/corpus-$target" "$seeds" \
    >"$work/$target-log" 2>&1 || status=$?
  elapsed=$(($(date +%s) - start))
  read -r user sys <"$work/$target-cpu" || true
  execs=$(grep -oE '^#[0-9]+' "$work/$target-log" | tail -1 | tr -d '#')
  cpu=$(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN{printf "%.1f", (u+s)/60}')
  echo "fuzz $target: ${execs:-0} executions in ${elapsed} s, $cpu CPU-minutes"
  total_execs=$((total_execs + ${execs:-0}))
  total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN{printf "%.1f", a + b}')
  figures+=("$target ${execs:-0}")

  # libFuzzer's note of its slowest input is no finding.
  rm -f "$artifacts/"slow-unit-*
  if [ -n "$(ls -A "$artifacts")" ] || [ "$status" -ne 0 ]; then
    mkdir -p "$build/findings"
    for f in "$artifacts"/*; do [ -e "$f" ] && cp "$f" "$build/findings/$target-$(basename "$f")"; done
    cp "$work/$target-log" "$build/findings/fuzz-$target-$(date +%Y%m%d-%H%M%S).log"
    echo "fuzz $target: findings saved in $build/findings: $(cd "$artifacts" && ls | tr '\n' ' ')"
    tail -40 "$work/$target-log"
    echo "fuzz $target: FAILED (exit $status)" >&2
    failed=1
  else
    echo "fuzz $target: no findings"
  fi
done
echo "fuzz: $total_execs executions in $seconds s, $total_cpu CPU-minutes ($(IFS=,; echo "${figures[*]}" | sed 's/,/, /g'))"
exit "$failed"
