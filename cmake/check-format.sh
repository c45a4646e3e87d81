#!/usr/bin/env bash
# Checks that every C++ file of the tree (.cpp, .h, .c) is laid out as clang-format 14 lays it out with the
# repository's .clang-format, and names each file that is not. Other versions of clang-format lay some
# constructs out differently, so only version 14 is used. Run from anywhere: the argument is the source root.
# To mend the layout: clang-format-14 -i FILE...
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

tool=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null && "$candidate" --version | grep -qE 'version 14\.'; then
    tool=$candidate
    break
  fi
done
if [ -z "$tool" ]; then
  echo "check-format: clang-format 14 not found (scripts/install-deps.sh installs it)"
  exit 1
fi

# The tracked files and the new ones not yet added, without what .gitignore leaves out (the build folders);
# a source tree without git is searched outside its build folders.
files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' file; do
    [ -f "$file" ] && files+=("$file")
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
else
  while IFS= read -r -d '' file; do files+=("$file"); done < <(
    find . \( -path ./build -o -path ./out -o -path ./.git \) -prune -o \
      -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: no C++ files found under $root"
  exit 1
fi

# One run over every file: clang-format names each place it would lay out differently as "FILE:LINE:COL: error",
# and fails without naming a file when it cannot run at all (an unreadable .clang-format).
code=0
said=$(printf '%s\0' "${files[@]}" | xargs -0 "$tool" --style=file --dry-run --Werror 2>&1) || code=$?
drifting=()
while IFS= read -r file; do drifting+=("$file"); done < <(
  sed -nE 's/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' <<<"$said" | sort -u)
if [ "$code" -ne 0 ] && [ "${#drifting[@]}" -eq 0 ]; then
  echo "$said"
  echo "check-format: $tool failed (exit $code) without naming a file that drifts"
  exit 1
fi
if [ "${#drifting[@]}" -gt 0 ]; then
  for file in "${drifting[@]}"; do
    echo "$file: not laid out as $tool lays it out; the first differences:"
    diff -u "$file" <("$tool" --style=file "$file") | sed -n '3,20p' || true
  done
  echo "check-format: ${#drifting[@]} of ${#files[@]} files drift (mend them with: $tool -i FILE...)"
  exit 1
fi
echo "check-format: ${#files[@]} files laid out as $tool lays them out"
