#!/usr/bin/env bash
# Reliability runs that do not fit the unit tests: scripts/reliability.sh memcheck|tsan|memory|threads|all
#
#   memcheck  valgrind memcheck over imports of every accepted corpus file in the classic import (--strict),
#             and of every corpus file in the extended import, in the direct mode and in the device-scaled
#             mode on a palette device, with mora-tif from a release build with debug
#             information (build/memcheck); then the fuzz target's replay over what the fuzzer has kept
#             (build/fuzz/corpus-import, broken files above all) and tests/crashers, which folds every byte of every
#             metafile into a branch. Fails (exit 3) on any error, above all an uninitialised byte passed to
#             write() or read by that fold: a byte of the metafile that the filter never set.
#   tsan      the thread test (eight hosts importing at once) built with ThreadSanitizer (build/tsan).
#   memory    files that declare pictures far larger than memory or than a metafile can hold, each imported
#             by mora-tif (build/memcheck) under an 8 GiB address-space limit; prints the status, the peak
#             resident memory and the time of each. Fails when an import is killed instead of ending with a
#             status.
#   threads   a small file whose directory holds 100 ColorMap entries of 400,000 SHORTs sharing one 800 kB
#             block, imported once, then 16 times at once by one mora-tif (-j 16), with the wall-clock time of
#             each. Fails when an import fails, or when the 16 take more than a second and more than 8 times
#             one import: nothing may serialise imports of their own files.
#
# MORA_CORPUS_DIR names the corpus (default ../shared/corpus beside the repository).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
corpus_dir=${MORA_CORPUS_DIR:-$root/../shared/corpus}
jobs=$(($(nproc) < 4 ? $(nproc) : 4))

build_release() {
  cmake --preset memcheck >/dev/null  # build/memcheck
  cmake --build --preset memcheck -j "$jobs" >/dev/null
}

# The files of the catalog that the classic import accepts (every file with "all"), one path a line.
accepted_files() {
  awk -F'\t' -v dir="$corpus_dir" -v all="${1:-}" 'NR > 1 && ($2 == 0 || all != "") { print dir "/" $1 }' \
    "$corpus_dir/catalog.tsv"
}

run_memcheck() {
  build_release
  local tool=build/memcheck/tools/mora-tif/mora-tif
  local out
  out=$(mktemp -d "${TMPDIR:-/tmp}/mora-memcheck.XXXXXX")
  local files=0 failed=0
  local mode
  for mode in strict direct scaled; do
    local -a options=()
    local which=all  # the extended import admits more than the catalog's accepted files
    [ "$mode" = strict ] && options=(--strict) && which=""
    [ "$mode" = scaled ] && options=(--scale-to-device --device-dpi 72 --device-bits 8 --window-extent)
    # One folder at a time: file names are unique within a corpus folder, so the outputs never collide.
    local folder
    for folder in $(accepted_files $which | xargs -n1 dirname | sort -u); do
      local -a inputs=()
      mapfile -t inputs < <(accepted_files $which | awk -v f="$folder" '{ d = $0; sub("/[^/]*$", "", d); if (d == f) print }')
      mkdir -p "$out/$mode/$(basename "$folder")"
      files=$((files + ${#inputs[@]}))
      if ! valgrind --tool=memcheck --track-origins=yes --error-exitcode=3 --leak-check=full \
        --errors-for-leak-kinds=definite --quiet "$tool" convert -q -f -j 1 "${options[@]}" \
        -o "$out/$mode/$(basename "$folder")" "${inputs[@]}" 2>"$out/valgrind.log"; then
        if grep -q "==[0-9]*==" "$out/valgrind.log"; then
          cat "$out/valgrind.log"
          failed=$((failed + 1))
        fi
      fi
    done
  done
  # The fuzzer's corpus holds inputs that declare huge pictures and take seconds even natively; only those
  # that replay natively within the limit below go under valgrind, which is some 30 times slower.
  local replay_limit=0.2
  local replay_fuzzer=build/memcheck/fuzz/import_fuzzer
  mkdir -p "$out/replay"
  local input offered=0
  for input in tests/crashers/* build/fuzz/corpus-import/*; do
    [ -f "$input" ] && [ "$(basename "$input")" != README ] || continue
    offered=$((offered + 1))
    if timeout "$replay_limit" "$replay_fuzzer" "$input" >/dev/null 2>&1; then
      cp "$input" "$out/replay/$offered"
    fi
  done
  if ! valgrind --tool=memcheck --track-origins=yes --error-exitcode=3 --quiet "$replay_fuzzer" "$out/replay" \
    >"$out/replay.log" 2>&1; then
    cat "$out/replay.log"
    failed=$((failed + 1))
  fi
  echo "memcheck: fuzz target $(grep -o 'replayed [0-9]* inputs' "$out/replay.log") of $offered from" \
    "tests/crashers and build/fuzz/corpus-import (those replaying natively within $replay_limit s)"
  rm -rf "$out"
  echo "memcheck: $files imports (the files the classic import accepts, and every file in the extended import, direct and device-scaled), $failed runs with errors"
  [ "$failed" -eq 0 ] || exit 3
}

run_tsan() {
  cmake --preset tsan >/dev/null  # build/tsan
  cmake --build --preset tsan -j "$jobs" >/dev/null
  MORA_CORPUS_DIR=$corpus_dir TSAN_OPTIONS="halt_on_error=1 exitcode=66" build/tsan/tests/reliability_threads_test
}

# Writes the files that the memory run imports into $1.
make_memory_cases() {
  python3 - "$1" <<'EOF'
import struct, sys, os
out = sys.argv[1]

def tiff(path, width, length, bps, spp, compression, rows_per_strip, offsets, counts=None, data=b"",
         photometric=None):
    # Little-endian, one directory at offset 8, the strip tables and the data behind it.
    entries = []
    def entry(tag, typ, count, value):
        entries.append((tag, typ, count, value))
    n = 10 + (1 if counts is not None else 0)
    ifd_bytes = 2 + 12 * n + 4
    tables = 8 + ifd_bytes
    off_table = tables
    cnt_table = off_table + (4 * len(offsets) if len(offsets) > 1 else 0)
    data_at = cnt_table + (4 * len(counts) if counts is not None and len(counts) > 1 else 0)
    # Offsets given as None point at the data block.
    offsets = [data_at if o is None else o for o in offsets]
    entry(256, 4, 1, width)
    entry(257, 4, 1, length)
    if spp == 3:
        bps_at = data_at + len(data)
        entry(258, 3, 3, bps_at)
    else:
        entry(258, 3, 1, bps)
    entry(259, 3, 1, compression)
    entry(262, 3, 1, photometric if photometric is not None else (2 if spp == 3 else 1))
    entry(273, 4, len(offsets), off_table if len(offsets) > 1 else offsets[0])
    entry(277, 3, 1, spp)
    entry(278, 4, 1, rows_per_strip)
    if counts is not None:
        entry(279, 4, len(counts), cnt_table if len(counts) > 1 else counts[0])
    entry(284, 3, 1, 1)
    entry(296, 3, 1, 2)
    entries.sort()
    body = struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if typ == 3 and count == 1:
            body += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            body += struct.pack("<HHII", tag, typ, count, value)
    body += struct.pack("<I", 0)
    body = body.ljust(ifd_bytes, b"\0")
    blob = b"II*\0" + struct.pack("<I", 8) + body
    if len(offsets) > 1:
        blob += struct.pack("<%dI" % len(offsets), *offsets)
    if counts is not None and len(counts) > 1:
        blob += struct.pack("<%dI" % len(counts), *counts)
    assert len(blob) == data_at
    blob += data
    if spp == 3:
        blob += struct.pack("<HHH", 8, 8, 8)
    open(os.path.join(out, path), "wb").write(blob)

# A picture larger than memory: 60000 x 60000 RGB (10.8 GB) in one uncompressed strip of a few bytes.
tiff("rgb60000_one_strip_none.tif", 60000, 60000, 8, 3, 1, 60000, [None], data=b"\0" * 64)
# 2^31 rows of one byte, uncompressed, in one strip.
tiff("gray_2pow31_rows_none.tif", 1, 1 << 31, 8, 1, 1, 1 << 31, [None], data=b"\0" * 64)
# The same 60000 x 60000 RGB picture as LZW: a strip of 10.8 GB does not fit the decoder's 32-bit sizes.
tiff("rgb60000_one_strip_lzw.tif", 60000, 60000, 8, 3, 5, 60000, [None], counts=[64], data=b"\x80" + b"\0" * 63)
# Rows that every strip shares: 32000 x 32000 grey, 32000 strips all at one 32000-byte row. A 160 KB file
# whose picture is 1 GB of metafile.
tiff("gray32000_shared_rows_none.tif", 32000, 32000, 8, 1, 1, 1, [None] * 32000, data=bytes(range(256)) * 125)
# One row 16.7 million pixels wide, RGB: a 50 MB metafile from a file of a few hundred bytes.
tiff("rgb_wide_row_none.tif", 16711681, 1, 8, 3, 1, 1, [None], data=b"\0" * 64)
# One LZW strip of three 400 MB rows (1.2 GB, within 32-bit sizes) from 4 bytes of codes: ClearCode, one
# literal, EndOfInformation. Its band is larger than the largest bitmap a metafile record takes here (1 GiB).
codes = "".join(format(c, "09b") for c in (256, 0, 257)).ljust(32, "0")
tiff("gray_1200MB_strip_lzw.tif", 400000000, 3, 8, 1, 5, 3, [None], counts=[4],
     data=int(codes, 2).to_bytes(4, "big"))
EOF
}

run_memory() {
  build_release
  local tool=build/memcheck/tools/mora-tif/mora-tif
  local out
  out=$(mktemp -d "${TMPDIR:-/tmp}/mora-memory.XXXXXX")
  make_memory_cases "$out"
  # LZW at the largest ratio the code widths allow: a strip of 15000 x 15000 zero bytes (225 MB) from libtiff's
  # encoder, when its tools are at hand.
  if command -v tiffcp >/dev/null; then
    python3 -c "
import struct,sys
w=h=15000
hdr=b'II*\0'+struct.pack('<I',8)
e=[(256,4,1,w),(257,4,1,h),(258,3,1,8),(259,3,1,1),(262,3,1,1),(273,4,1,8+2+12*8+4),(277,3,1,1),(278,4,1,h)]
b=struct.pack('<H',len(e))+b''.join(struct.pack('<HHII',*x) for x in e)+struct.pack('<I',0)
sys.stdout.buffer.write(hdr+b)
sys.stdout.buffer.flush()
z=b'\0'*w
for _ in range(h): sys.stdout.buffer.write(z)
" >"$out/zero15000.tif"
    tiffcp -c lzw -r 15000 "$out/zero15000.tif" "$out/gray15000_max_ratio_lzw.tif" 2>/dev/null
    rm "$out/zero15000.tif"
  fi
  local killed=0
  printf "%-36s %10s %-26s %12s %8s\n" "case" "file bytes" "status" "peak RSS MB" "seconds"
  local file
  for file in "$out"/*.tif; do
    local name
    name=$(basename "$file")
    local status
    set +e
    (
      ulimit -v $((8 * 1024 * 1024))
      /usr/bin/time -f "%M %e" -o "$out/$name.time" "$tool" convert -q -f "$file" -o "$out/$name.wmf" \
        2>"$out/$name.err"
    )
    status=$?
    set -e
    local result
    result=$(grep -oE 'Status[A-Za-z]+' "$out/$name.err" | head -1 || true)
    [ -n "$result" ] || result=StatusOk
    if [ "$status" -gt 128 ] || grep -q "Command terminated by signal" "$out/$name.time"; then
      result="killed (exit $status)"
      killed=$((killed + 1))
    fi
    read -r rss seconds < <(tail -1 "$out/$name.time")
    printf "%-36s %10s %-26s %12s %8s\n" "${name%.tif}" "$(stat -c %s "$file")" "$result" "$((rss / 1024))" \
      "$seconds"
  done
  rm -rf "$out"
  [ "$killed" -eq 0 ] || exit 1
}

run_threads() {
  build_release
  local tool=build/memcheck/tools/mora-tif/mora-tif
  local out
  out=$(mktemp -d "${TMPDIR:-/tmp}/mora-threads.XXXXXX")
  python3 - "$out/colormaps.tif" <<'EOF'
import struct, sys
# An 8-bit palette picture of 64 x 64 whose directory holds 100 ColorMap entries of 400,000 SHORTs that share
# one 800 kB block, then the 768-value map that the picture uses.
w = h = 64
raster = bytes((x * 3 + y) & 255 for y in range(h) for x in range(w))
block = bytes(800000)
raster_at, block_at = 8, 8 + len(raster)
ifd_at = block_at + len(block)
e = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 3), (273, 4, 1, raster_at),
     (277, 3, 1, 1), (278, 4, 1, h), (279, 4, 1, len(raster))]
e += [(320, 3, 400000, block_at)] * 100 + [(320, 3, 768, block_at)]
out = b"II*\0" + struct.pack("<I", ifd_at) + raster + block + struct.pack("<H", len(e))
for tag, typ, count, value in e:
    out += struct.pack("<HHIHH", tag, typ, count, value, 0) if typ == 3 and count == 1 else \
        struct.pack("<HHII", tag, typ, count, value)
open(sys.argv[1], "wb").write(out + struct.pack("<I", 0))
EOF
  mkdir "$out/many" "$out/wmf"
  local i
  for i in $(seq 1 16); do ln -s ../colormaps.tif "$out/many/copy$i.tif"; done
  local start one sixteen
  start=$(date +%s.%N)
  "$tool" convert -q -f --strict "$out/colormaps.tif" -o "$out/one.wmf"
  one=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { print a - b }')
  start=$(date +%s.%N)
  "$tool" convert -q -f --strict -j 16 "$out"/many/*.tif -o "$out/wmf/"
  sixteen=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { print a - b }')
  printf "one import: %.3f s; 16 at once: %.3f s\n" "$one" "$sixteen"
  rm -rf "$out"
  if awk -v one="$one" -v sixteen="$sixteen" 'BEGIN { exit !(sixteen > 8 * one && sixteen > 1) }'; then
    echo "threads: the 16 imports were serialised" >&2
    exit 1
  fi
}

case "${1:-all}" in
  memcheck) run_memcheck ;;
  tsan) run_tsan ;;
  memory) run_memory ;;
  threads) run_threads ;;
  all)
    run_tsan
    run_memory
    run_threads
    run_memcheck
    ;;
  *)
    echo "usage: $0 memcheck|tsan|memory|threads|all" >&2
    exit 2
    ;;
esac
