#!/bin/sh
# The filter in a sandbox without /proc: a private mount namespace with an empty tmpfs over /proc, as a chroot or
# bubblewrap without --proc leaves a process. The pointer probes must still judge, and an import must succeed.
# Skips (77) where this system does not let an unprivileged user make the namespace.
# Usage: without_proc.sh KERNEL_TEST MORA_TIF SAMPLE_TIF
set -eu
kernel_test=$1
mora_tif=$2
sample=$3

if ! unshare -rm sh -c 'mount -t tmpfs none /proc' 2>/dev/null; then
  echo "without_proc: skipped: unshare -rm with a tmpfs over /proc is not allowed here"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The whole of it runs inside the namespace; the probe tests use every way of probing there is. The sanitizers
# read their options from /proc/self/environ, and LeakSanitizer cannot work without /proc: that one file is
# given them, turning the leak check off.
unshare -rm sh -eu -c '
  mount -t tmpfs none /proc
  mkdir /proc/self
  printf "ASAN_OPTIONS=detect_leaks=0\0" > /proc/self/environ
  test ! -e /proc/self/maps
  "$1" --gtest_filter="KernelProbe.*" --gtest_brief=1
  "$2" convert --strict "$3" -o "$4/"
' sh "$kernel_test" "$mora_tif" "$sample" "$out"
test -s "$out/$(basename "$sample" .tif).wmf"
echo "without_proc: probes and an import work without /proc"
