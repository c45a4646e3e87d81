#!/usr/bin/env python3
"""Writes samples/sample.tif: a 160 x 120 RGB picture (colour bars over a grey ramp), uncompressed,
one strip per 16 rows, 96 dots per inch. The project's own bundled sample for the demo command."""
import struct, sys

W, H, RPS = 160, 120, 16
bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
rows = []
for y in range(H):
    row = bytearray()
    for x in range(W):
        if y < 80:
            r, g, b = bars[x * len(bars) // W]
        else:
            v = x * 255 // (W - 1)
            r, g, b = (v, v, v) if y < 100 else (255 - v, (v * 2) % 256, v)
        row += bytes((r, g, b))
    rows.append(bytes(row))
pixels = b"".join(rows)
strips = [pixels[i * RPS * W * 3:(i + 1) * RPS * W * 3] for i in range((H + RPS - 1) // RPS)]

entries = []
def entry(tag, typ, count, value):
    entries.append((tag, typ, count, value))

header_size = 8
n_entries = 12
ifd_size = 2 + 12 * n_entries + 4
data_at = header_size + ifd_size
extra = bytearray()
def put(blob):
    off = data_at + len(extra)
    extra.extend(blob)
    if len(extra) % 2:
        extra.append(0)
    return off

bps_off = put(struct.pack("<3H", 8, 8, 8))
xres_off = put(struct.pack("<2I", 96, 1))
yres_off = put(struct.pack("<2I", 96, 1))
counts_off = put(struct.pack("<%dI" % len(strips), *[len(s) for s in strips]))
offsets_off = put(b"\0" * 4 * len(strips))
strip_offsets = []
for s in strips:
    strip_offsets.append(put(s))
extra[offsets_off - data_at:offsets_off - data_at + 4 * len(strips)] = struct.pack("<%dI" % len(strips), *strip_offsets)

entry(256, 3, 1, W)
entry(257, 3, 1, H)
entry(258, 3, 3, bps_off)
entry(259, 3, 1, 1)
entry(262, 3, 1, 2)
entry(273, 4, len(strips), offsets_off)
entry(277, 3, 1, 3)
entry(278, 3, 1, RPS)
entry(279, 4, len(strips), counts_off)
entry(282, 5, 1, xres_off)
entry(283, 5, 1, yres_off)
entry(296, 3, 1, 2)
assert len(entries) == n_entries

out = bytearray(b"II" + struct.pack("<HI", 42, header_size))
out += struct.pack("<H", n_entries)
for tag, typ, count, value in entries:
    if typ == 3 and count == 1:
        out += struct.pack("<HHIHH", tag, typ, count, value, 0)
    else:
        out += struct.pack("<HHII", tag, typ, count, value)
out += struct.pack("<I", 0)
out += extra
open(sys.argv[1] if len(sys.argv) > 1 else "samples/sample.tif", "wb").write(out)
