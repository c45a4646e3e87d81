#!/usr/bin/env bash
# Builds the release preset and measures the filter on the benchmark images:
#   1. mora-bench: whole imports, each producer's decoding alone and libtiff's decoding of the same files, side
#      by side in one run (medians of interleaved passes), in MB/s of decoded raster;
#   2. the peak memory of one import (mora-tif convert) beside the size of the metafile it writes;
#   3. mora-tif convert -j 4 against -j 1 over 40 files.
# (and, between 1 and 2, the Deflate strip decoder, one picture in strips against the same in tiles, the fax
# decoders and the extended import's sample converter, each beside libtiff)
# Usage: scripts/bench.sh [PASSES]     (default 7; needs libtiff's tiffcp to make the inputs)
set -euo pipefail
cd "$(dirname "$0")/.."
passes="${1:-7}"
jobs="${MORA_BUILD_JOBS:-4}"
images="${MORA_BENCH_IMAGES:-$(cd .. && pwd)/shared/bench}"
build=build/release
inputs="$build/bench-inputs"

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target mora-bench deflate-bench ccitt-bench converter-bench chunks-bench mora-tif mora_tif_flt >/dev/null

# The inputs are made from the three large images once; they are never kept in the repository.
if [ ! -f "$inputs/.complete" ]; then
  rm -rf "$inputs"
  "$images/make-inputs.sh" "$inputs" >/dev/null
  touch "$inputs/.complete"
fi
cases=("$inputs"/*.tif)

echo "== Throughput: MB/s of decoded raster (rowBytes x imageLength), medians of $passes passes"
"$build/bench/mora-bench" --passes "$passes" "${cases[@]}"

# The Deflate copies (tiffcp -c zip, without and with Predictor 2) of the large images, made once.
extended="$build/bench-extended-inputs"
if [ ! -f "$extended/.complete" ]; then
  rm -rf "$extended"
  "$images/make-extended-inputs.sh" "$extended" >/dev/null
  touch "$extended/.complete"
fi
echo
echo "== Deflate strips: our decoder (libdeflate first, then zlib alone) beside libtiff's TIFFReadEncodedStrip,"
echo "   medians of $passes passes"
"$build/bench/deflate-bench" --passes "$passes" "$extended"/*_zip*.tif
echo "   and whole extended imports of the same files (the metafile included) beside the Deflate strip reader alone"
"$build/bench/mora-bench" --extended --passes "$passes" "$extended"/*_zip*.tif

# The shared RGB picture stored in strips of 64 rows and in tiles of 256 x 256, uncompressed, LZW and Deflate
# (both with Predictor 2), made once.
layouts="$build/bench-layout-inputs"
if [ ! -f "$layouts/.complete" ]; then
  rm -rf "$layouts"
  mkdir -p "$layouts"
  for c in none lzw:2 zip:2; do
    name="rgb_4000x3000_${c/:/}"
    tiffcp -c "$c" -r 64 "$images/rgb_4000x3000.tif" "$layouts/${name}_strips.tif"
    tiffcp -c "$c" -t -w 256 -l 256 "$images/rgb_4000x3000.tif" "$layouts/${name}_tiles.tif"
  done
  touch "$layouts/.complete"
fi
pairs=()
for c in none lzw2 zip2; do pairs+=("$layouts/rgb_4000x3000_${c}_strips.tif" "$layouts/rgb_4000x3000_${c}_tiles.tif"); done
echo
echo "== One picture in strips and in tiles: whole extended imports of both in turn, the tiles' throughput as a"
echo "   fraction of the strips' (the goal: 0.90 or more), beside libtiff reading the same two files;"
echo "   medians of $passes passes"
"$build/bench/mora-bench" --pairs --extended --passes "$passes" "${pairs[@]}"

echo
echo "== Group 4 and two-dimensional Group 3 strips of the bilevel page: our row decoder beside libtiff's"
echo "   TIFFReadEncodedStrip, medians of $passes passes"
"$build/bench/ccitt-bench" --passes "$passes" "$extended"/bilevel_*_g*.tif
echo
echo "== The same fax files through the extended import: whole imports and the strip producer beside libtiff's"
echo "   TIFFReadEncodedStrip, medians of $passes passes"
"$build/bench/mora-bench" --extended --passes "$passes" "$extended"/bilevel_*_g*.tif

echo
echo "== The extended import's sample converter beside libtiff's TIFFReadRGBAImageOriented on the same 4000 x 3000"
echo "   pictures, in MB/s of the converter's bitmap, medians of $passes passes"
"$build/bench/converter-bench" --passes "$passes"

echo
echo "== The extended import's chunk reader (each strip read from the file and decoded whole) beside libtiff's"
echo "   TIFFReadEncodedStrip, in MB/s of decoded strips, medians of $passes passes"
"$build/bench/chunks-bench" --passes "$passes" "$inputs"/*_none.tif "$inputs"/*_lzw1.tif "$inputs"/*_packbits.tif \
  "$inputs"/*_mh.tif "$extended"/*_zip1.tif "$extended"/bilevel_*_g*.tif

tool="$build/tools/mora-tif/mora-tif"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

echo
echo "== Peak memory of one import, direct mode: mora-tif convert (which also copies the metafile out to write"
echo "   it), and a process that only imports (mora-bench --only import --passes 1)"
printf '%-26s %9s | %9s %11s | %9s %11s\n' case "metafile" "convert" "convert-wmf" "import" "import-wmf"
printf '%-26s %9s | %9s %11s | %9s %11s\n' "" MB MB MB MB MB
peak_kb() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }
for input in "${cases[@]}"; do
  name="$(basename "$input" .tif)"
  /usr/bin/time -v "$tool" convert -q -f --no-placeable -o "$scratch/$name.wmf" "$input" 2>"$scratch/time.txt"
  /usr/bin/time -v "$build/bench/mora-bench" --only import --passes 1 "$input" >/dev/null 2>"$scratch/time2.txt"
  wmf_bytes="$(stat -c %s "$scratch/$name.wmf")"
  awk -v n="$name" -v w="$wmf_bytes" -v p="$(peak_kb "$scratch/time.txt")" -v q="$(peak_kb "$scratch/time2.txt")" \
    'BEGIN { printf "%-26s %9.1f | %9.1f %11.1f | %9.1f %11.1f\n", n, w / 1e6, p * 1024 / 1e6, (p * 1024 - w) / 1e6,
             q * 1024 / 1e6, (q * 1024 - w) / 1e6 }'
  rm -f "$scratch/$name.wmf"
done

echo
# The metafiles (some 400 MB a run) go to memory where the system has a memory file system, so that the figure
# is the tool's and not the disk's.
out="$scratch/out"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  out="$(mktemp -d -p /dev/shm)"
  trap 'rm -rf "$scratch" "$out"' EXIT
fi
echo "== mora-tif convert over 40 files: -j 4 against -j 1 (median wall time of 3 runs each, interleaved;"
echo "   metafiles written to $(df --output=fstype "$out" | tail -n 1))"
mkdir -p "$scratch/many" "$out"
for i in $(seq 0 39); do
  ln -s "$(realpath "${cases[i % ${#cases[@]}]}")" "$scratch/many/$(printf '%02d' "$i")_$(basename "${cases[i % ${#cases[@]}]}")"
done
run() {
  local start end
  start="$(date +%s.%N)"
  "$tool" convert -q -f -j "$1" -o "$out" "$scratch/many"/*.tif
  end="$(date +%s.%N)"
  echo "$end - $start" | bc
}
one=()
four=()
for r in 1 2 3; do
  one+=("$(run 1)")
  four+=("$(run 4)")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
m1="$(median "${one[@]}")"
m4="$(median "${four[@]}")"
awk -v a="$m1" -v b="$m4" 'BEGIN { printf "-j 1: %.3f s   -j 4: %.3f s   throughput -j 4 / -j 1: %.2f\n", a, b, a / b }'
