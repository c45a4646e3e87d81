#!/usr/bin/env bash
# Checks that the portable shared library defines exactly the names of its export map, and no C++ symbol.
set -euo pipefail
library="$1"
map="$2"
expected=$(sed -n '/global:/,/local:/p' "$map" | grep -oE '^[[:space:]]+[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' | sort)
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -vE '^_(init|fini)$|^__bss_start$|^_edata$|^_end$' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported names differ from the export map:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"
