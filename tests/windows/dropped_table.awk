# Exits 0 when a record listing holds a META_STRETCHDIB (0f43) of 1, 4 or 8 bits whose header says biClrUsed 0
# and which has no room for the colour table that this means: its parameters are exactly the call's 11 words,
# the 20-word header and the bits. GDI under Wine records StretchDIBits so (wine-drops-colour-table).
function hex(s, i, v) {
  v = 0
  for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
  return v
}
# 1 function, 2-12 the call, 13-32 the header: 20 biBitCount, 23-24 biSizeImage, 29-30 biClrUsed
$1 == "0f43" && hex($20) <= 8 && $29 == "0000" && $30 == "0000" {
  if (NF - 1 == 11 + 20 + (hex($23) + 65536 * hex($24)) / 2) found = 1
}
END { exit !found }
