#!/usr/bin/env bash
# Fails when the manual page's source leaves out an option that the tool's --help lists: a new option
# must be documented in docs/mora-tif.1.scd too.
#   check-man-options.sh path/to/mora-tif docs/mora-tif.1.scd
set -euo pipefail
tool=${1:?usage: check-man-options.sh MORA_TIF PAGE.scd}
page=${2:?usage: check-man-options.sh MORA_TIF PAGE.scd}
missing=0
while read -r sub option; do
  [ -n "$option" ] || continue
  case $option in -h|--help|--version) continue ;; esac
  if ! grep -qF -- "*$option*" "$page"; then
    echo "$page does not document ${sub/#-/mora-tif} $option"
    missing=1
  fi
done < <("$(dirname "$0")/tool-options.sh" "$tool")
exit $missing
