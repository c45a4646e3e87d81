# Record listings (one record a line: the function number, then the parameter words, in hex) as both
# recorders write them, with the one difference between the two taken out. Every other word of every record
# must be equal.
#
# META_DIBBITBLT (0940): 1 function, 2-3 raster operation, 4-9 source y and x, height, width, destination y
# and x; then the DIB: 10-11 biSize, 12-13 biWidth, 14-15 biHeight, 16 biPlanes, 17 biBitCount, ...
#
# device-bitmap-format: GDI under Wine stores a 32-bit device bitmap as a 32-bit BI_BITFIELDS DIB, the
#   portable recorder as a 24-bit BI_RGB one: the same pixels in another layout. The raster operation, the
#   rectangles and the DIB's width, height and planes are compared; the DIB's depth, compression, colours and
#   bits are not, since the played pictures compare the pixels themselves. Monochrome bands (biBitCount 1)
#   have one layout in both and are compared whole.
$1 == "0940" && $17 != "0001" {
  line = $1
  for (i = 2; i <= 16 && i <= NF; i++) line = line " " $i
  print line " (bits left out)"
  next
}
{ print }
