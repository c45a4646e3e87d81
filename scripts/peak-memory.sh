#!/usr/bin/env bash
# The peak memory of one import, case by case: scripts/peak-memory.sh [CASE-PATTERN]
#
# Writes a table of pictures (one strip and many strips, tiles; 8-bit RGB, 16-bit grey and bilevel; every
# compression the filter reads: 1, 2, 3, 4, 5, 8, 32773) and of bombs (tiny files that declare a huge picture of
# one colour in LZW, Deflate, T.6 and PackBits), imports each with mora-tif convert from the release build, in
# the extended import (the default) and the classic one (--strict), under an 8 GiB address-space limit, and
# prints the status, the metafile's size, the peak resident memory ("Maximum resident set size" of
# /usr/bin/time) and the peak beyond the metafile. An import that is killed instead of ending with a status
# fails the run.
#
# The pictures are made by the Python below (uncompressed, and the bombs by its own encoders) and by libtiff's
# tiffcp (the other compressions). CASE-PATTERN, a shell pattern, keeps only the cases whose names match.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern="${1:-*}"
build=build/release
tool="$build/tools/mora-tif/mora-tif"
cmake --preset release >/dev/null
cmake --build --preset release -j "${MORA_BUILD_JOBS:-4}" --target mora-tif mora_tif_flt >/dev/null

out="$(mktemp -d "${TMPDIR:-/tmp}/mora-peak.XXXXXX")"
trap 'rm -rf "$out"' EXIT

python3 - "$out" <<'EOF'
import struct, sys, zlib

out = sys.argv[1]

def tiff(path, width, length, bits, samples, photometric, strips, compression=1, rows=None, extra=()):
    """A little-endian TIFF: strips is a list of stored byte strings, written after the directory."""
    rows = rows or length
    entries = [(256, 4, [width]), (257, 4, [length]), (258, 3, [bits] * samples), (259, 3, [compression]),
               (262, 3, [photometric]), (273, 4, None), (277, 3, [samples]), (278, 4, [rows]), (279, 4, None)]
    entries += list(extra)
    entries.sort()
    n = len(entries)
    ifd_bytes = 2 + 12 * n + 4
    arrays = b""
    at = 8 + ifd_bytes
    # Out-of-line values follow the directory, then the strips.
    offsets_at = counts_at = bits_at = None
    def place(values, typ):
        nonlocal arrays, at
        size = 2 if typ == 3 else 4
        data = b"".join(struct.pack("<H" if typ == 3 else "<I", v) for v in values)
        if len(data) <= 4:
            return data.ljust(4, b"\0"), False
        pos = at + len(arrays)
        arrays += data + (b"\0" if len(data) % 2 else b"")
        return struct.pack("<I", pos), True
    # Strip offsets depend on the arrays' size: reserve the arrays first.
    nstrips = len(strips)
    reserve = 0
    for tag, typ, values in entries:
        count = nstrips if values is None else len(values)
        size = (2 if typ == 3 else 4) * count
        if size > 4:
            reserve += size + (size % 2)
    data_at = 8 + ifd_bytes + reserve
    offs, pos = [], data_at
    for s in strips:
        offs.append(pos)
        pos += len(s) + (len(s) % 2)
    ifd = struct.pack("<H", n)
    for tag, typ, values in entries:
        if tag == 273:
            values = offs
        elif tag == 279:
            values = [len(s) for s in strips]
        field, _ = place(values, typ)
        ifd += struct.pack("<HHI", tag, typ, len(values)) + field
    ifd += struct.pack("<I", 0)
    assert len(arrays) == reserve, (len(arrays), reserve)
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 8) + ifd + arrays)
        for s in strips:
            f.write(s + (b"\0" if len(s) % 2 else b""))

def raw_rows(width, length, bits, samples):
    """Rows that compress somewhat (a gradient with a little texture): 251 distinct rows, cycled."""
    row_bytes = (width * bits * samples + 7) // 8
    distinct = []
    for y in range(251):
        base = bytes(((x * 7 + y * 13) ^ (x >> 5)) & 255 for x in range(min(row_bytes, 4096)))
        distinct.append((base * (row_bytes // len(base) + 1))[:row_bytes])
    return [distinct[y % 251] for y in range(length)]

def uncompressed(path, width, length, bits, samples, photometric, rows_per_strip):
    rows = raw_rows(width, length, bits, samples)
    strips = [b"".join(rows[y:y + rows_per_strip]) for y in range(0, length, rows_per_strip)]
    tiff(path, width, length, bits, samples, photometric, strips, rows=rows_per_strip)

# The base pictures that tiffcp recompresses.
uncompressed(f"{out}/base_rgb8.tif", 6000, 6000, 8, 3, 2, 6000)
uncompressed(f"{out}/base_grey16.tif", 6000, 6000, 16, 1, 1, 6000)
uncompressed(f"{out}/base_bilevel.tif", 20000, 20000, 1, 1, 0, 20000)
# The widest picture, in tiles of 256 x 256: 128 of them across, each decoded in pieces by a reader of its own.
uncompressed(f"{out}/base_wide.tif", 32767, 768, 8, 3, 2, 768)

# ---- Bombs: one colour, as large as a picture can be drawn (32767 x 32767), from a few bytes.
W = H = 32767

def lzw_codes_of_zeros(total, late=False):
    """LZW codes (MSB first) for total zero bytes: ClearCode, then 0, 258, 259, ... until the table is full; late:
    then on past a full table as libtiff reads codes (the extended import), each naming the longest string, up
    to entry 5118: 11.3 MB between ClearCodes, the most the extended reading allows."""
    bits = []
    out_bits = bytearray()
    acc = 0
    nacc = 0
    def put(code, width):
        nonlocal acc, nacc
        acc = (acc << width) | code
        nacc += width
        while nacc >= 8:
            nacc -= 8
            out_bits.append((acc >> nacc) & 255)
        acc &= (1 << nacc) - 1
    written = 0
    width = 9
    while written < total:
        put(256, width)
        width, next_free = 9, 258
        put(0, width)
        written += 1
        length = 1
        while written < total and next_free < 4094:
            # The string one longer than the last; the tail that is shorter is the entry that holds its length.
            length = min(length + 1, total - written)
            put(next_free if length == next_free - 256 else (256 + length if length > 1 else 0), width)
            written += length
            next_free += 1
            if next_free + 1 == 1 << width and width < 12:
                width += 1
        while late and written < total and next_free < 5118:
            code = min(next_free, 4095)
            length = min(code - 256, total - written)
            put(code if length == code - 256 else (256 + length if length > 1 else 0), width)
            written += length
            next_free += 1
    put(257, width)
    if nacc:
        out_bits.append((acc << (8 - nacc)) & 255)
    return bytes(out_bits)

# LZW: a grey picture of zeros, every code present (the largest ratio the code widths allow).
tiff(f"{out}/bomb_lzw_grey_32767.tif", W, H, 8, 1, 1, [lzw_codes_of_zeros(W * H)], compression=5)
# LZW: the same with codes past a full table (the extended import reads them; the classic one refuses them).
tiff(f"{out}/bomb_lzw_late_clears_grey_32767.tif", W, H, 8, 1, 1, [lzw_codes_of_zeros(W * H, late=True)],
     compression=5)
# LZW: the same picture from 4 bytes of codes: ClearCode, 0, EndOfInformation (the rest of the strip is missing).
tiff(f"{out}/bomb_lzw_short_grey_32767.tif", W, H, 8, 1, 1, [bytes([0x80, 0x00, 0x20, 0x20])], compression=5)
# Deflate: a grey picture of zeros in one zlib stream.
z = zlib.compressobj(9)
chunk = bytes(1 << 20)
parts, left = [], W * H
while left:
    n = min(left, len(chunk))
    parts.append(z.compress(chunk[:n]))
    left -= n
parts.append(z.flush())
tiff(f"{out}/bomb_deflate_grey_32767.tif", W, H, 8, 1, 1, [b"".join(parts)], compression=8)
# T.6: a white bilevel picture, each row one V0 code (1 bit), in one strip; WhiteIsZero.
g4 = bytes([0xFF]) * ((H + 7) // 8) + bytes([0x00, 0x10, 0x01])  # then EOFB
tiff(f"{out}/bomb_g4_bilevel_32767.tif", W, H, 1, 1, 0, [g4], compression=4)
# PackBits: a grey picture of zeros, each row in runs of 128 bytes.
row = (bytes([0x81, 0x00]) * (W // 128)) + bytes([256 - (W % 128 - 1), 0])
tiff(f"{out}/bomb_packbits_grey_32767.tif", W, H, 8, 1, 1, [row * H], compression=32773)
# Modified Huffman (compression 2): 20000 x 20000, every row the same stripes of 64 pixels, in one strip and in
# strips of 64 rows.
def bits_to_bytes(bits):
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
mh_row = bits_to_bytes(("11011" "00110101" "0000001111" "0000110111") * 156 + "00011011")
tiff(f"{out}/bilevel_c2_one_strip.tif", 20000, 20000, 1, 1, 0, [mh_row * 20000], compression=2)
tiff(f"{out}/bilevel_c2_orientation2_one_strip.tif", 20000, 20000, 1, 1, 0, [mh_row * 20000], compression=2,
     extra=[(274, 3, [2])])
tiff(f"{out}/bilevel_c2_strips64.tif", 20000, 20000, 1, 1, 0, [mh_row * min(64, 20000 - y) for y in range(0, 20000, 64)],
     compression=2, rows=64)
# RGB in separate planes, zeros (libtiff encodes it below): one LZW strip per plane.
with open(f"{out}/zero_rgb_8000.tif", "wb") as f:
    n = 8000
    e = [(256, 4, 1, n), (257, 4, 1, n), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2), (273, 4, 1, 8 + 2 + 12 * 9 + 4),
         (277, 3, 1, 3), (278, 4, 1, n), (279, 4, 1, n * n * 3)]
    f.write(b"II*\0" + struct.pack("<IH", 8, len(e)))
    for tag, typ, count, value in e:
        f.write(struct.pack("<HHIHH", tag, typ, count, value, 0) if typ == 3 else struct.pack("<HHII", tag, typ, count, value))
    f.write(struct.pack("<I", 0))
    rows = bytes(n * 3 * 100)
    for _ in range(n // 100):
        f.write(rows)
# 16-bit grey LZW (the converted path): zeros.
tiff(f"{out}/bomb_lzw_grey16_16000.tif", 16000, 16000, 16, 1, 1, [lzw_codes_of_zeros(16000 * 16000 * 2)],
     compression=5)
EOF

# The other compressions of the base pictures: one strip, strips of 64 rows, tiles of 256 x 256.
for entry in rgb8:none:1 rgb8:lzw:5 rgb8:zip:8 rgb8:packbits:32773 grey16:none:1 grey16:lzw:5 grey16:zip:8 \
  grey16:packbits:32773 bilevel:none:1 bilevel:g3:3 bilevel:g3:3:2d bilevel:g4:4 bilevel:lzw:5 bilevel:zip:8 \
  bilevel:packbits:32773; do
  IFS=: read -r base c number twod <<<"$entry"
  codec="$c"
  [ "$c" = g3 ] && codec="g3${twod:+:2d}"
  name="${base}_c${number}${twod:+2d}"
  if [ "$c" != none ]; then
    tiffcp -c "$codec" -r 1000000 "$out/base_$base.tif" "$out/${name}_one_strip.tif"
  else
    cp "$out/base_$base.tif" "$out/${name}_one_strip.tif"
  fi
  tiffcp -c "$codec" -r 64 "$out/base_$base.tif" "$out/${name}_strips64.tif"
  case "$c" in g3 | g4) ;; *) tiffcp -c "$codec" -t -w 256 -l 256 "$out/base_$base.tif" "$out/${name}_tiles.tif" ;; esac
done
# One LZW strip per plane, decoded side by side; a large compressed strip drawn bottom first (Orientation 3),
# large compressed tiles, and fax-coded strips mirrored (Orientation 2), all decoded in pieces.
tiffcp -p separate -c lzw -r 1000000 "$out/base_rgb8.tif" "$out/rgb8_c5_planes_one_strip.tif"
tiffcp -c lzw -r 1000000 "$out/base_grey16.tif" "$out/grey16_c5_orientation3_one_strip.tif"
tiffset -s 274 3 "$out/grey16_c5_orientation3_one_strip.tif"
tiffcp -c lzw -t -w 4096 -l 4096 "$out/base_grey16.tif" "$out/grey16_c5_tiles4096.tif"
tiffcp -c zip -t -w 4096 -l 4096 "$out/base_grey16.tif" "$out/grey16_c8_tiles4096.tif"
for codec in g4:4 g3:3; do
  tiffcp -c "${codec%:*}" -r 1000000 "$out/base_bilevel.tif" "$out/bilevel_c${codec#*:}_orientation2_one_strip.tif"
  tiffset -s 274 2 "$out/bilevel_c${codec#*:}_orientation2_one_strip.tif"
done
tiffcp -p separate -c lzw -r 8000 "$out/zero_rgb_8000.tif" "$out/bomb_lzw_planes_rgb_8000.tif"
tiffcp -p separate -c lzw -t -w 1024 -l 1024 "$out/zero_rgb_8000.tif" "$out/bomb_lzw_planes_tiles1024_rgb_8000.tif"
for codec in lzw:5 zip:8; do
  tiffcp -c "${codec%:*}" -t -w 256 -l 256 "$out/base_wide.tif" "$out/rgb8_c${codec#*:}_tiles_32767_wide.tif"
done
rm "$out"/base_*.tif "$out/zero_rgb_8000.tif"

printf '%-34s %-7s %10s %-24s %9s %9s %9s\n' case import "file bytes" status "wmf MB" "peak MB" "beyond MB"
killed=0
for file in "$out"/$pattern.tif; do
  name="$(basename "$file" .tif)"
  for mode in extended strict; do
    options=()
    [ "$mode" = strict ] && options=(--strict)
    set +e
    (
      ulimit -v $((8 * 1024 * 1024))
      /usr/bin/time -f "%M" -o "$out/time.txt" "$tool" convert -q -f "${options[@]}" --no-placeable \
        -o "$out/out.wmf" "$file" 2>"$out/err.txt"
    )
    code=$?
    set -e
    result="$(grep -oE 'Status[A-Za-z]+' "$out/err.txt" | head -1 || true)"
    [ -n "$result" ] || result=StatusOk
    if [ "$code" -gt 128 ] || grep -q "terminated by signal" "$out/time.txt"; then
      result="killed (exit $code)"
      killed=$((killed + 1))
    fi
    wmf=0
    [ -f "$out/out.wmf" ] && wmf="$(stat -c %s "$out/out.wmf")"
    rss="$(tail -1 "$out/time.txt")"
    awk -v n="$name" -v m="$mode" -v f="$(stat -c %s "$file")" -v s="$result" -v w="$wmf" -v p="$rss" \
      'BEGIN { printf "%-34s %-7s %10d %-24s %9.1f %9.1f %9.1f\n", n, m, f, s, w / 1e6, p * 1024 / 1e6,
               (p * 1024 - w) / 1e6 }'
    rm -f "$out/out.wmf"
  done
done
[ "$killed" -eq 0 ]
