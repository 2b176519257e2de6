#!/usr/bin/env bash
# Compares what the completion scripts offer with what pelmora-cli says it
# takes, so that neither drifts from the program:
#
#   - the commands offered first are the commands of `pelmora-cli --help`;
#   - the options offered before a command are those of `pelmora-cli --help`;
#   - the options offered after a command are those of `pelmora-cli COMMAND
#     --help` and of `pelmora-cli --help` (options may stand anywhere), less
#     the ones the command refuses (REFUSED below; each refusal is checked
#     against the program too).
#
# Both ways: an option offered that the program does not list fails, and so
# does one the program lists that is not offered (one of its names, say
# --verbose for -v,--verbose, is enough). The bash completion is run as
# bash runs it (bash-completion's _init_completion), the zsh completion with
# a stand-in for _arguments that prints the option specs it is given. Port
# completion is checked against a ports directory with a COM link in it.
#
# Usage: check-completion.sh PELMORA_CLI BASH_COMPLETION ZSH_COMPLETION
# Prints each difference; status 1 when there is one.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 PELMORA_CLI BASH_COMPLETION ZSH_COMPLETION" >&2; exit 2; }
cli=$1 bash_file=$(realpath "$2") zsh_file=$(realpath "$3")

# Global options that a command refuses with a usage error of its own.
declare -A REFUSED=([station]="--verbose --trace")

failures=0
problem() { echo "completion drift: $*"; failures=$((failures + 1)); }

# The option lines of a --help text, one line each: its names, separated
# by blanks ("-v --verbose").
help_options() {
  sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' ' '
}
# The commands of a --help text.
help_commands() {
  sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'
}

# What the bash completion offers for the command line WORDS... (the last
# one is the word being completed), one a line.
bash_offers() {
  bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _pelmora_cli pelmora-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]})) && printf "%s\n" "${COMPREPLY[@]}"
    true' _ "$bash_file" "$@"
}

# The option names in the specs the zsh completion hands _arguments for
# the command line WORDS..., one a line.
zsh_offers() {
  zsh -f -c '
    _arguments() { while [[ $# -gt 0 && $1 != : ]]; do shift; done; shift; print -rl -- "$@"; }
    f=$1; shift
    words=("$@"); CURRENT=$#
    source $f' _ "$zsh_file" "$@" |
    sed -n -e 's/^([^)]*)//' -e 's/^\*//' -e 's/^\(--*[A-Za-z0-9][A-Za-z0-9-]*\).*/\1/p'
}

# The commands the zsh completion offers.
zsh_commands() {
  zsh -f -c '
    _arguments() { :; }
    _describe() { print -rl -- "${(@P)${@[-1]}}"; }
    f=$1; words=(pelmora-cli ""); CURRENT=2
    source $f
    _pelmora-cli_commands' _ "$zsh_file" | sed 's/:.*//'
}

# The ports the zsh completion offers.
zsh_ports() {
  zsh -f -c '
    _arguments() { :; }
    _wanted() { shift 3; "$@"; }
    compadd() { [[ $1 == -a ]] && print -rl -- "${(@P)2}"; }
    f=$1; words=(pelmora-cli --port ""); CURRENT=3
    source $f
    _pelmora-cli_ports' _ "$zsh_file"
}

# compare WHERE EXPECTED_LINES OFFERED: EXPECTED_LINES holds one option a
# line with all its names; OFFERED one name a line.
compare() {
  local where=$1 expected=$2 offered=$3 line name found
  local -A allowed=()
  while read -r line; do
    [ -n "$line" ] || continue
    found=
    for name in $line; do
      allowed[$name]=1
      grep -qxF -- "$name" <<<"$offered" && found=1
    done
    [ -n "$found" ] || problem "$where: ${line// /,} is not offered"
  done <<<"$expected"
  while read -r name; do
    [ -n "$name" ] || continue
    [ -n "${allowed[$name]:-}" ] || problem "$where: $name is offered, but the program does not list it there"
  done <<<"$offered"
}

# Leaves out the option lines that hold one of the names NAMES...
without() {
  local line name keep
  while read -r line; do
    keep=1
    for name in $line; do
      [[ " $* " == *" $name "* ]] && keep=
    done
    [ -z "$keep" ] || echo "$line"
  done
}

top_help=$("$cli" --help)
global=$(help_options <<<"$top_help")
commands=$(help_commands <<<"$top_help")
[ -n "$global" ] && [ -n "$commands" ] || { echo "cannot read the options and commands of $cli --help"; exit 1; }

# Before a command.
compare "bash, before a command" "$global" "$(bash_offers pelmora-cli -)"
compare "zsh, before a command" "$global" "$(zsh_offers pelmora-cli -)"
for shell in bash zsh; do
  if [ $shell = bash ]; then offered=$(bash_offers pelmora-cli ''); else offered=$(zsh_commands); fi
  for command in $commands; do
    grep -qx -- "$command" <<<"$offered" || problem "$shell: the command $command is not offered"
  done
  for command in $offered; do
    grep -qx -- "$command" <<<"$commands" || problem "$shell: the command $command is offered, but the program has none"
  done
done

# After each command, also with an option and its value before it.
for command in $commands; do
  own=$("$cli" "$command" --help | help_options)
  refused=${REFUSED[$command]:-}
  expected=$(printf '%s\n%s\n' "$own" "$global" | without $refused | sort -u)
  compare "bash, after $command" "$expected" "$(bash_offers pelmora-cli "$command" -)"
  compare "bash, after --wait 5 $command" "$expected" "$(bash_offers pelmora-cli --wait 5 "$command" -)"
  compare "zsh, after $command" "$expected" "$(zsh_offers pelmora-cli "$command" -)"
  compare "zsh, after --wait 5 $command" "$expected" "$(zsh_offers pelmora-cli --wait 5 "$command" -)"
done

# The refusals left out above are the program's own: it ends with a usage
# error that names the option.
for command in "${!REFUSED[@]}"; do
  for option in ${REFUSED[$command]}; do
    names=$(grep -E -- "(^| )$option( |$)" <<<"$global" || true)
    [ -n "$names" ] || { problem "$command refuses $option, which is no global option"; continue; }
    value=; [ "$option" = --trace ] && value=/dev/null
    set +e
    text=$("$cli" "$command" "$option" $value </dev/null 2>&1 >/dev/null)
    status=$?
    set -e
    said=
    for name in $names; do [[ $text == *"$name"* ]] && said=1; done
    [ "$status" -eq 2 ] && [ -n "$said" ] ||
      problem "$command does not refuse $option (status $status: $text): take it off REFUSED and offer it"
  done
done

# Port names: a COM link of the ports directory is offered, a dangling one
# not; so is a device of the fixed ranges with its COM number.
ports=$(mktemp -d)
trap 'rm -rf "$ports"' EXIT
ln -s /dev/null "$ports/COM7"
ln -s "$ports/nothing" "$ports/COM8"
for shell in bash zsh; do
  if [ $shell = bash ]; then
    offered=$(PELMORA_PORTS_DIR=$ports bash_offers pelmora-cli --port '')
    offered_station=$(PELMORA_PORTS_DIR=$ports bash_offers pelmora-cli station x.hex --port '')
  else
    offered=$(PELMORA_PORTS_DIR=$ports zsh_ports)
    offered_station=$offered
  fi
  grep -qx COM7 <<<"$offered" || problem "$shell: --port does not offer the ports directory's link COM7"
  grep -qx COM7 <<<"$offered_station" || problem "$shell: station --port does not offer COM7"
  ! grep -qx COM8 <<<"$offered" || problem "$shell: --port offers COM8, a link to nothing"
  if [ -e /dev/ttyS0 ]; then
    grep -qx COM1 <<<"$offered" || problem "$shell: --port does not offer COM1 for /dev/ttyS0"
    grep -qx /dev/ttyS0 <<<"$offered" || problem "$shell: --port does not offer /dev/ttyS0"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures difference(s) between the completion and pelmora-cli --help" \
    "(packaging/bash-completion/pelmora-cli, packaging/zsh-completion/_pelmora-cli)"
  exit 1
fi
echo "completion: the commands and the options of every command agree with pelmora-cli --help (bash and zsh)"
