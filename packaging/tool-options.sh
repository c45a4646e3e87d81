#!/usr/bin/env bash
# Prints the tool's subcommands and options as its --help lists them, one "SUBCOMMAND OPTION" a line
# ("- OPTION" for the top level), for the bash completion and the manual page check.
#   tool-options.sh path/to/mora-tif
set -euo pipefail
tool=${1:?usage: tool-options.sh MORA_TIF}
options() {  # the -x and --long names at the start of each option line of a --help text
  sed -n 's/^  \(-[A-Za-z0-9],\)\{0,1\}\(--[A-Za-z0-9][-A-Za-z0-9]*\).*/\1\2/p' | tr ',' '\n' | grep -v '^$'
}
"$tool" --help | options | sed 's/^/- /'
subcommands=$("$tool" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][-a-z]*\) .*/\1/p')
for sub in $subcommands; do
  echo "$sub"
  "$tool" "$sub" --help | options | sed "s/^/$sub /"
done
