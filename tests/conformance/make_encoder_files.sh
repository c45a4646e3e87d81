#!/usr/bin/env bash
# Writes TIFF files with real encoders into a folder, for the extended import's conformance test: ImageMagick,
# netpbm's pnmtotiff, Pillow, libtiff's tiffcp and Ghostscript's TIFF devices, each over a colour, a grey, a
# palette and a bilevel picture, in every compression, fill order and layout each offers. An encoder that is
# not installed is left out (and said so); the test compares whatever is there.
#   make_encoder_files.sh OUTPUT_FOLDER
set -uo pipefail
out=${1:?usage: make_encoder_files.sh OUTPUT_FOLDER}
rm -rf "$out"
mkdir -p "$out"/{src,magick,netpbm,pillow,tiffcp,ghostscript}
src=$out/src
have() { command -v "$1" >/dev/null 2>&1; }
missing=()

# The source pictures: ImageMagick's built-in rose (70 x 46) and a 203 x 61 test card drawn from it, so that
# rows are not a multiple of 8 pixels or of 4 bytes.
if have convert; then
  convert rose: "$src/rose.ppm"
  convert rose: -resize 203x61! -colorspace Gray "$src/card.pgm"
  convert rose: -resize 203x61! -colorspace Gray -threshold 50% -type bilevel "$src/card.pbm"
  convert rose: -resize 203x61! +dither -colors 13 "$src/palette.png"
else
  missing+=(imagemagick)
  # Without ImageMagick the sources come from Python alone.
  /usr/bin/python3 - "$src" <<'EOF'
import sys
d = sys.argv[1]
w, h = 203, 61
with open(d + "/rose.ppm", "wb") as f:
    f.write(b"P6\n70 46\n255\n" + bytes((x * 3 + y) & 255 for y in range(46) for x in range(70) for _ in range(3)))
with open(d + "/card.pgm", "wb") as f:
    f.write(b"P5\n%d %d\n255\n" % (w, h) + bytes((x + 2 * y) & 255 for y in range(h) for x in range(w)))
EOF
fi

if have convert; then
  m=$out/magick
  for c in None LZW RLE; do
    convert "$src/rose.ppm" -compress $c "$m/rgb-$c.tif"
    convert "$src/card.pgm" -compress $c "$m/grey-$c.tif"
    convert "$src/card.pbm" -compress $c "$m/bw-$c.tif"
    convert "$src/palette.png" -type Palette -compress $c "$m/palette-$c.tif"
    convert "$src/card.pgm" -depth 4 -compress $c "$m/grey4-$c.tif"
    convert "$src/card.pbm" -compress $c -define tiff:fill-order=lsb "$m/bw-lsb-$c.tif"
    convert "$src/rose.ppm" -compress $c -define tiff:rows-per-strip=5 "$m/rgb-rps5-$c.tif"
  done
  convert "$src/rose.ppm" -compress LZW -define tiff:predictor=2 "$m/rgb-LZW-predictor.tif"
  convert "$src/card.pgm" -compress LZW -define tiff:predictor=2 "$m/grey-LZW-predictor.tif"
  convert "$src/card.pbm" -compress Fax "$m/bw-fax.tif"
  convert "$src/rose.ppm" -compress None -depth 16 "$m/rgb16.tif"
  convert "$src/rose.ppm" -compress None -define tiff:tile-geometry=32x32 "$m/rgb-tiles.tif"
  convert "$src/card.pgm" "$src/card.pgm" -compress LZW "$m/grey-two-pages.tif"
fi

if have pnmtotiff; then
  n=$out/netpbm
  for f in rose.ppm card.pgm card.pbm; do
    [ -f "$src/$f" ] || continue
    b=${f/./-}
    pnmtotiff -none "$src/$f" >"$n/$b-none.tif" 2>/dev/null
    pnmtotiff -packbits "$src/$f" >"$n/$b-packbits.tif" 2>/dev/null
    pnmtotiff -lzw "$src/$f" >"$n/$b-lzw.tif" 2>/dev/null
    pnmtotiff -lzw -predictor=2 "$src/$f" >"$n/$b-lzw-predictor.tif" 2>/dev/null
    pnmtotiff -lzw -lsb2msb "$src/$f" >"$n/$b-lzw-lsb.tif" 2>/dev/null
    pnmtotiff -rowsperstrip=7 -packbits "$src/$f" >"$n/$b-packbits-rps7.tif" 2>/dev/null
  done
  if [ -f "$src/card.pbm" ]; then
    pnmtotiff -g3 -1d "$src/card.pbm" >"$n/card-g3-1d.tif" 2>/dev/null
    pnmtotiff -minisblack -packbits "$src/card.pbm" >"$n/card-minisblack.tif" 2>/dev/null
    pnmtotiff -miniswhite -lzw "$src/card.pbm" >"$n/card-miniswhite.tif" 2>/dev/null
  fi
  find "$n" -size 0 -delete
else
  missing+=(netpbm)
fi

if /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
  /usr/bin/python3 - "$src" "$out/pillow" <<'EOF'
import sys
from PIL import Image
src, out = sys.argv[1], sys.argv[2]
rgb = Image.open(src + "/rose.ppm").convert("RGB")
grey = Image.open(src + "/card.pgm").convert("L")
bw = grey.point(lambda v: 255 if v > 127 else 0).convert("1")
pal = rgb.convert("P", palette=Image.ADAPTIVE, colors=16)
for name, im in (("rgb", rgb), ("grey", grey), ("bw", bw), ("palette", pal)):
    for c in (None, "tiff_lzw", "packbits"):
        im.save("%s/%s-%s.tif" % (out, name, c or "raw"), compression=c)
bw.save(out + "/bw-ccitt.tif", compression="tiff_ccitt")
bw.save(out + "/bw-ccitt-200x100.tif", compression="tiff_ccitt", dpi=(200, 100))
grey.save(out + "/grey-pages.tif", save_all=True, append_images=[bw.convert("L"), grey], compression="tiff_lzw")
rgb.convert("RGBA").save(out + "/rgba-raw.tif")
rgb.convert("CMYK").save(out + "/cmyk-raw.tif")
EOF
else
  missing+=(python3-pil)
fi

if have tiffcp; then
  t=$out/tiffcp
  for b in magick/rgb-None magick/grey-None magick/bw-None magick/palette-None; do
    [ -f "$out/$b.tif" ] || continue
    n=$(basename "$b" -None)
    for c in none lzw lzw:2 packbits; do
      tiffcp -c $c "$out/$b.tif" "$t/$n-${c/:/-}.tif" 2>/dev/null
      tiffcp -c $c -f lsb2msb "$out/$b.tif" "$t/$n-${c/:/-}-lsb.tif" 2>/dev/null
    done
    tiffcp -c lzw -r 3 "$out/$b.tif" "$t/$n-lzw-rps3.tif" 2>/dev/null
    tiffcp -c packbits -p separate "$out/$b.tif" "$t/$n-packbits-planes.tif" 2>/dev/null
    tiffcp -c lzw -t -w 16 -l 16 "$out/$b.tif" "$t/$n-lzw-tiles.tif" 2>/dev/null
  done
  if [ -f "$out/magick/bw-None.tif" ]; then
    tiffcp -c g3:1d "$out/magick/bw-None.tif" "$t/bw-g3-1d.tif" 2>/dev/null
    tiffcp -c g4 "$out/magick/bw-None.tif" "$t/bw-g4.tif" 2>/dev/null
    tiffcp -f lsb2msb -c packbits "$out/magick/bw-None.tif" "$t/bw-packbits-lsb2msb.tif" 2>/dev/null
  fi
else
  missing+=(libtiff-tools)
fi

if have gs; then
  g=$out/ghostscript
  cat >"$src/page.ps" <<'EOF'
%!PS
0.9 setgray 0 0 250 120 rectfill
0 setgray 10 10 moveto 240 110 lineto 8 setlinewidth stroke
0.8 0.2 0.1 setrgbcolor 40 40 60 40 rectfill
0.1 0.3 0.9 setrgbcolor 125 60 40 0 360 arc fill
0.5 setgray 180 20 50 30 rectfill
showpage
EOF
  for device in tiffgray tiff24nc tiffcrle tifflzw tiffpack tiffg3 tiffg4; do
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=$device -r72 -g250x120 -sOutputFile="$g/$device.tif" "$src/page.ps" \
      >/dev/null 2>&1
  done
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffcrle -r204x98 -g250x120 -sOutputFile="$g/tiffcrle-204x98.tif" \
    "$src/page.ps" >/dev/null 2>&1
else
  missing+=(ghostscript)
fi

rm -rf "$src"
find "$out" -name '*.tif' -size 0 -delete
echo "make_encoder_files: $(find "$out" -name '*.tif' | wc -l) files in $out${missing:+; not installed: ${missing[*]}}"
