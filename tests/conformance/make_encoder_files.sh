#!/usr/bin/env bash
# Writes TIFF files with real encoders into a folder, for the extended import's conformance test: ImageMagick,
# netpbm's pnmtotiff, Pillow, libtiff's tiffcp and Ghostscript's TIFF devices, each over a colour, a grey, a
# palette and a bilevel picture, in every compression, fill order and layout each offers: strips and tiles,
# chunky and separate planes, 1, 2, 4, 8 and 16 bits, alpha (associated and not), CMYK, YCbCr, CIELab,
# Orientation 1-8, Predictor 2, and pictures wider or taller than 32767 pixels. The pictures are small, so that
# the whole set is written in a few seconds. An encoder that is not installed is left out (and said so); the
# test compares whatever is there.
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
  # The rose with an alpha ramp from transparent on the left to opaque on the right, in colour and in grey.
  convert rose: -alpha set -channel A -fx 'i/w' +channel "$src/rgba.png"
  convert "$src/rgba.png" -colorspace Gray "$src/greya.png"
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
  convert "$src/rose.ppm" -compress None -define tiff:tile-geometry=32x32 "$m/rgb-tiles.tif"
  convert "$src/card.pgm" "$src/card.pgm" -compress LZW "$m/grey-two-pages.tif"
  # The extended import's layouts, each in three compressions.
  for c in None LZW Zip; do
    convert "$src/rose.ppm" -compress $c -define tiff:tile-geometry=16x16 "$m/rgb-tiles16-$c.tif"
    convert "$src/card.pgm" -compress $c -define tiff:tile-geometry=32x16 "$m/grey-tiles-$c.tif"
    convert "$src/card.pbm" -compress $c -define tiff:tile-geometry=64x16 "$m/bw-tiles-$c.tif"
    convert "$src/palette.png" -type Palette -compress $c -define tiff:tile-geometry=48x32 "$m/palette-tiles-$c.tif"
    convert "$src/rose.ppm" -compress $c -interlace plane "$m/rgb-planes-$c.tif"
    convert "$src/rose.ppm" -compress $c -depth 16 "$m/rgb16-$c.tif"
    convert "$src/card.pgm" -compress $c -depth 16 "$m/grey16-$c.tif"
    convert "$src/card.pgm" -compress $c -depth 2 "$m/grey2-$c.tif"
    convert "$src/rgba.png" -compress $c -define tiff:alpha=unassociated "$m/rgba-unassociated-$c.tif"
    convert "$src/rgba.png" -compress $c -define tiff:alpha=associated "$m/rgba-associated-$c.tif"
    convert "$src/greya.png" -compress $c -define tiff:alpha=unassociated "$m/greya-unassociated-$c.tif"
    convert "$src/rose.ppm" -colorspace CMYK -compress $c "$m/cmyk-$c.tif"
    convert "$src/rose.ppm" -colorspace YCbCr -compress $c "$m/ycbcr-$c.tif"
    convert "$src/rose.ppm" -colorspace Lab -compress $c "$m/lab-$c.tif"
  done
  convert "$src/rgba.png" -depth 16 -compress None -define tiff:alpha=associated "$m/rgba16-associated.tif"
  convert "$src/rgba.png" -compress LZW -interlace plane "$m/rgba-planes-LZW.tif"
  convert "$src/rose.ppm" -colorspace CMYK -depth 16 -compress None "$m/cmyk16.tif"
  convert "$src/rose.ppm" -colorspace CMYK -compress LZW -interlace plane "$m/cmyk-planes-LZW.tif"
  convert "$src/rose.ppm" -colorspace Lab -depth 16 -compress None "$m/lab16.tif"
  convert "$src/rose.ppm" -colorspace YCbCr -compress LZW -define tiff:tile-geometry=16x16 "$m/ycbcr-tiles-LZW.tif"
  # Predictor 2 at 8 and 16 bits, in LZW and Deflate, in strips and tiles.
  convert "$src/rose.ppm" -compress Zip -define tiff:predictor=2 "$m/rgb-Zip-predictor2.tif"
  convert "$src/card.pgm" -compress Zip -define tiff:predictor=2 "$m/grey-Zip-predictor2.tif"
  for c in LZW Zip; do
    convert "$src/rose.ppm" -depth 16 -compress $c -define tiff:predictor=2 "$m/rgb16-$c-predictor2.tif"
    convert "$src/card.pgm" -depth 16 -compress $c -define tiff:predictor=2 "$m/grey16-$c-predictor2.tif"
    convert "$src/rgba.png" -compress $c -define tiff:predictor=2 "$m/rgba-$c-predictor2.tif"
    convert "$src/rose.ppm" -compress $c -define tiff:predictor=2 -define tiff:tile-geometry=16x16 \
      "$m/rgb-tiles-$c-predictor2.tif"
  done
  # Orientation 2 to 8: the samples as stored, the tag saying how to turn them.
  o=2
  for orient in TopRight BottomRight BottomLeft LeftTop RightTop RightBottom LeftBottom; do
    convert "$src/rose.ppm" -orient $orient -compress None "$m/rgb-orientation$o.tif"
    convert "$src/card.pgm" -orient $orient -compress LZW "$m/grey-orientation$o.tif"
    convert "$src/card.pbm" -orient $orient -compress Group4 "$m/bw-orientation$o.tif"
    o=$((o + 1))
  done
  convert "$src/rose.ppm" -orient RightTop -compress LZW -define tiff:tile-geometry=16x16 "$m/rgb-tiles-orientation6.tif"
  # Fax codes, in both fill orders and in tiles.
  convert "$src/card.pbm" -compress Group4 "$m/bw-group4.tif"
  convert "$src/card.pbm" -compress Group4 -define tiff:fill-order=lsb "$m/bw-group4-lsb.tif"
  convert "$src/card.pbm" -compress Fax -define tiff:fill-order=lsb "$m/bw-fax-lsb.tif"
  convert "$src/card.pbm" -compress Group4 -define tiff:tile-geometry=64x16 "$m/bw-tiles-group4.tif"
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
    pnmtotiff -flate -predictor=2 "$src/$f" >"$n/$b-flate-predictor.tif" 2>/dev/null
  done
  if [ -f "$src/card.pbm" ]; then
    pnmtotiff -g3 -1d "$src/card.pbm" >"$n/card-g3-1d.tif" 2>/dev/null
    pnmtotiff -g3 -2d -fill "$src/card.pbm" >"$n/card-g3-2d-fill.tif" 2>/dev/null
    pnmtotiff -g4 "$src/card.pbm" >"$n/card-g4.tif" 2>/dev/null
    pnmtotiff -g4 -lsb2msb "$src/card.pbm" >"$n/card-g4-lsb.tif" 2>/dev/null
    pnmtotiff -flate "$src/card.pbm" >"$n/card-flate.tif" 2>/dev/null
    pnmtotiff -minisblack -packbits "$src/card.pbm" >"$n/card-minisblack.tif" 2>/dev/null
    pnmtotiff -miniswhite -lzw "$src/card.pbm" >"$n/card-miniswhite.tif" 2>/dev/null
    # Wider and taller than a metafile's 32767 units: reduced to fit (ImageMagick's policy refuses such sizes).
    if have pamscale; then
      pamscale -xsize 40000 -ysize 4 "$src/card.pbm" 2>/dev/null | pamditherbw -threshold 2>/dev/null | pnmtotiff -g4 >"$n/card-wide-40000-g4.tif" 2>/dev/null
      pamscale -xsize 33000 -ysize 3 "$src/card.pgm" 2>/dev/null | pnmtotiff -lzw >"$n/card-wide-33000-lzw.tif" 2>/dev/null
      pamscale -xsize 2 -ysize 34000 "$src/rose.ppm" 2>/dev/null | pnmtotiff -flate >"$n/rose-tall-34000-flate.tif" 2>/dev/null
    fi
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
rgb.convert("CMYK").save(out + "/cmyk-tiff_lzw.tif", compression="tiff_lzw")
rgb.convert("YCbCr").save(out + "/ycbcr-tiff_lzw.tif", compression="tiff_lzw")
rgb.convert("LAB").save(out + "/lab-raw.tif")
rgb.convert("RGBA").save(out + "/rgba-tiff_lzw.tif", compression="tiff_lzw")
rgba = Image.open(src + "/rgba.png").convert("RGBA") if __import__("os").path.exists(src + "/rgba.png") else None
if rgba is not None:
    rgba.save(out + "/rgba-ramp-tiff_deflate.tif", compression="tiff_deflate")
    rgba.convert("LA").save(out + "/la-ramp-tiff_lzw.tif", compression="tiff_lzw")
grey.convert("I").point(lambda v: v * 257).convert("I;16").save(
    out + "/grey16-tiff_lzw.tif", compression="tiff_lzw")
for c in ("group3", "group4", "tiff_deflate", "tiff_adobe_deflate"):
    bw.save("%s/bw-%s.tif" % (out, c), compression=c)
for c in ("tiff_deflate", "tiff_adobe_deflate"):
    rgb.save("%s/rgb-%s.tif" % (out, c), compression=c)
    grey.save("%s/grey-%s.tif" % (out, c), compression=c)
    pal.save("%s/palette-%s.tif" % (out, c), compression=c)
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
    for c in zip zip:2 zip:p2; do
      tiffcp -c $c "$out/$b.tif" "$t/$n-${c/:/-}.tif" 2>/dev/null
      tiffcp -c $c -f lsb2msb "$out/$b.tif" "$t/$n-${c/:/-}-lsb.tif" 2>/dev/null
    done
    for c in none packbits lzw:2 zip:2; do
      tiffcp -c $c -t -w 32 -l 16 "$out/$b.tif" "$t/$n-${c/:/-}-tiles.tif" 2>/dev/null
    done
    tiffcp -c lzw:2 -p separate "$out/$b.tif" "$t/$n-lzw-2-planes.tif" 2>/dev/null
    tiffcp -c zip -p separate -t -w 16 -l 16 "$out/$b.tif" "$t/$n-zip-planes-tiles.tif" 2>/dev/null
  done
  # 16 bits, CMYK and alpha copied into tiles, planes and predicted Deflate.
  for b in magick/rgb16-None magick/grey16-None magick/cmyk-None magick/rgba-unassociated-None; do
    [ -f "$out/$b.tif" ] || continue
    n=$(basename "$b" -None)
    tiffcp -c zip:2 "$out/$b.tif" "$t/$n-zip-2.tif" 2>/dev/null
    tiffcp -c lzw:2 -p separate "$out/$b.tif" "$t/$n-lzw-2-planes.tif" 2>/dev/null
    tiffcp -c lzw -t -w 16 -l 16 "$out/$b.tif" "$t/$n-lzw-tiles.tif" 2>/dev/null
  done
  if [ -f "$out/magick/bw-None.tif" ]; then
    bw=$out/magick/bw-None.tif
    tiffcp -c g3:1d "$bw" "$t/bw-g3-1d.tif" 2>/dev/null
    tiffcp -c g3:1d:fill "$bw" "$t/bw-g3-1d-fill.tif" 2>/dev/null
    tiffcp -c g3:2d "$bw" "$t/bw-g3-2d.tif" 2>/dev/null
    tiffcp -c g3:2d:fill "$bw" "$t/bw-g3-2d-fill.tif" 2>/dev/null
    tiffcp -c g4 "$bw" "$t/bw-g4.tif" 2>/dev/null
    tiffcp -c g4 -r 7 "$bw" "$t/bw-g4-rps7.tif" 2>/dev/null
    for c in g3:1d g3:2d g4; do
      tiffcp -f lsb2msb -c $c "$bw" "$t/bw-${c/:/-}-lsb2msb.tif" 2>/dev/null
      tiffcp -c $c -t -w 64 -l 16 "$bw" "$t/bw-${c/:/-}-tiles.tif" 2>/dev/null
    done
    tiffcp -f lsb2msb -c packbits "$bw" "$t/bw-packbits-lsb2msb.tif" 2>/dev/null
  fi
  # tiffcp writes some separate-plane copies of one-sample pictures without StripOffsets, which no reader opens.
  for f in "$t"/*planes*.tif; do
    tiffinfo "$f" >/dev/null 2>&1 || rm -f "$f"
  done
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
  for device in tiffgray tiff24nc tiffcrle tifflzw tiffpack tiffg3 tiffg32d tiffg4 tiff12nc tiff32nc tiff48nc \
    tiff64nc tiffscaled tiffscaled4 tiffscaled8 tiffscaled24; do
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=$device -r72 -g250x120 -sOutputFile="$g/$device.tif" "$src/page.ps" \
      >/dev/null 2>&1
  done
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffcrle -r204x98 -g250x120 -sOutputFile="$g/tiffcrle-204x98.tif" \
    "$src/page.ps" >/dev/null 2>&1
  for device in tiffg3 tiffg32d tiffg4; do
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=$device -dFillOrder=2 -r72 -g250x120 \
      -sOutputFile="$g/$device-fillorder2.tif" "$src/page.ps" >/dev/null 2>&1
  done
else
  missing+=(ghostscript)
fi

rm -rf "$src"
find "$out" -name '*.tif' -size 0 -delete
echo "make_encoder_files: $(find "$out" -name '*.tif' | wc -l) files in $out${missing:+; not installed: ${missing[*]}}"
