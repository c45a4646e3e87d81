#!/usr/bin/env bash
# Writes the bash completion of mora-tif from the tool's own --help, so that it names every option the
# tool has: subcommands first, then each subcommand's options, and file names of the kind it reads.
#   make-bash-completion.sh path/to/mora-tif OUTPUT
set -euo pipefail
tool=${1:?usage: make-bash-completion.sh MORA_TIF OUTPUT}
out=${2:?usage: make-bash-completion.sh MORA_TIF OUTPUT}
listing=$("$(dirname "$0")/tool-options.sh" "$tool")
subcommands=$(awk 'NF == 1' <<<"$listing" | tr '\n' ' ')
top=$(awk '$1 == "-" {print $2}' <<<"$listing" | tr '\n' ' ')
{
  echo "# bash completion for mora-tif, made from its --help by make-bash-completion.sh"
  echo "_mora_tif() {"
  echo '  local cur=${COMP_WORDS[COMP_CWORD]} sub="" i'
  echo '  for ((i = 1; i < COMP_CWORD; i++)); do'
  echo '    case ${COMP_WORDS[i]} in -*) ;; *) sub=${COMP_WORDS[i]}; break ;; esac'
  echo '  done'
  echo '  local words'
  echo '  case $sub in'
  echo "    \"\") words=\"$subcommands$top\" ;;"
  for sub in $subcommands; do
    echo "    $sub) words=\"$(awk -v s="$sub" '$1 == s && NF == 2 {print $2}' <<<"$listing" | tr '\n' ' ')\" ;;"
  done
  echo '  esac'
  echo '  if [[ -z $sub || $cur == -* ]]; then'
  echo '    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")'
  echo '  else'
  echo '    mapfile -t COMPREPLY < <(compgen -f -- "$cur")'
  echo '    compopt -o filenames 2>/dev/null'
  echo '  fi'
  echo "}"
  echo "complete -F _mora_tif mora-tif"
} >"$out"
