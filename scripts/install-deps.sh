#!/usr/bin/env bash
# Installs the Debian packages that are missing: with "demo", only what building the filter and the tool
# needs; otherwise also everything the tests, the benchmarks, the packaging checks and the Windows build use.
#   install-deps.sh [demo]
set -euo pipefail
# The filter and mora-tif.
packages=(cmake g++ make pkg-config libcli11-dev libpng-dev zlib1g-dev libdeflate-dev)
if [ "${1:-}" != demo ]; then packages+=(
  libgtest-dev libgmock-dev libbenchmark-dev
  libtiff-dev libtiff-tools netpbm
  imagemagick libmagickcore-6.q16-6-extra libwmf-bin gsfonts ghostscript python3-pil
  parallel jq
  g++-mingw-w64-x86-64-win32 wine64
  clang libclang-rt-14-dev clang-format-14
  scdoc lintian man-db libz-mingw-w64-dev python3-pil
); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
