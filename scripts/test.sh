#!/usr/bin/env bash
# Builds everything and runs every test: the portable build under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows filter under Wine when its tools are there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"
# Fuzz ImportGR for two minutes: crashes, leaks, faults and malformed metafiles fail; inputs that only need
# much memory or time (large declared pictures) are saved and listed.
MORA_FUZZ_KEEP_GOING=1 scripts/fuzz.sh 120
# Eight threads importing at once, under ThreadSanitizer.
scripts/reliability.sh tsan
# The Windows filter under Wine (skips itself when mingw-w64 or Wine is missing).
# Both differences it knows how to excuse are mended, so every check counts.
if [ -x scripts/test-windows.sh ]; then
  MORA_WINE_STRICT=1 scripts/test-windows.sh
fi
