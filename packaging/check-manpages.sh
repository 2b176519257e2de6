#!/usr/bin/env bash
# Checks manual pages against their programs:
#
#   - man renders the page without a warning;
#   - the page has the sections NAME, SYNOPSIS, DESCRIPTION, OPTIONS,
#     EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES and SEE ALSO (and COMMANDS
#     for a program with commands);
#   - every option of `PROGRAM --help` is described, in a paragraph of its
#     own (for a program with commands also every command in COMMANDS and
#     the options of each `PROGRAM COMMAND --help`);
#   - every PELMORA_ variable named in the program's --help or in the
#     program file itself is in ENVIRONMENT.
#
# Usage: check-manpages.sh PAGE PROGRAM [PAGE PROGRAM ...]
#   PAGE a manual page (roff, or gzipped roff), PROGRAM the program it is
#   for (a path or a name on the PATH).
# Prints each problem; status 1 when there is one.
set -euo pipefail
[ $# -ge 2 ] && [ $(($# % 2)) -eq 0 ] || { echo "usage: $0 PAGE PROGRAM [PAGE PROGRAM ...]" >&2; exit 2; }

failures=0
problem() { echo "manual page $page: $*"; failures=$((failures + 1)); }

# The rendered page, wide enough that no option name is broken.
render() { LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=200 man -E UTF-8 -l "$1" 2>/dev/null; }
# The text of one section of a rendered page.
section() { awk -v want="$1" '/^[A-Z]/ { on = ($0 == want); next } on'; }
# The option names of a --help text, one a line.
help_option_names() {
  sed -n 's/^  \([-/][^ ]*\).*/\1/p' | tr ',' '\n' | grep -E '^(--?|/)[A-Za-z]' || true
}
# NAME as a regular expression.
quoted() { sed 's/[.[\*^$/]/\\&/g' <<<"$1"; }
# Whether TEXT holds NAME as a word of its own.
has_word() { grep -qE -- "(^|[^A-Za-z0-9_-])$(quoted "$2")([^A-Za-z0-9_-]|$)" <<<"$1"; }
# Whether the rendered TEXT describes the option NAME: a paragraph of its
# own whose tag starts with it ("--port PORT", "-p, --port PORT").
describes() {
  grep -qE -- "^ {7,}((-[A-Za-z0-9]|--[A-Za-z0-9-]+|/[A-Z_]+), )*$(quoted "$2")([ ,=]|$)" <<<"$1"
}

while [ $# -gt 0 ]; do
  page=$1 program=$2
  shift 2
  [ -f "$page" ] || { problem "missing"; continue; }

  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || problem "man warns: $warnings"

  text=$(render "$page")
  help=$("$program" --help)
  commands=$(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$help")
  sections=$(zcat -f "$page" | sed -n 's/^\.SH *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p')
  wanted=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO")
  [ -n "$commands" ] && wanted+=(COMMANDS)
  for s in "${wanted[@]}"; do
    grep -qxF "$s" <<<"$sections" || problem "has no section $s"
  done

  for name in $(help_option_names <<<"$help"); do
    describes "$text" "$name" || problem "does not describe $name (in $program --help)"
  done
  command_text=$(section COMMANDS <<<"$text")
  for command in $commands; do
    grep -qE "^ {7}$command( |$)" <<<"$command_text" || problem "has no entry for the command $command in COMMANDS"
    for name in $("$program" "$command" --help | help_option_names); do
      describes "$text" "$name" || problem "does not describe $name (in $program $command --help)"
    done
  done

  environment=$(section ENVIRONMENT <<<"$text")
  file=$(command -v "$program")
  file=$(readlink -f "$file")
  variables=$({ grep -oE 'PELMORA_[A-Z0-9_]+' <<<"$help"; grep -aoE 'PELMORA_[A-Z0-9_]+' "$file"; } | sort -u)
  # An optimising compiler may also keep a piece of a name (a string built
  # in 16-byte vector constants): a name ending in '_', or one that starts
  # a longer name found too in the middle of a word, is such a piece.
  variables=$(awk '!/_$/ { names[NR] = $0 } END {
      for (i in names) { piece = 0
        for (j in names) if (i != j && index(names[j], names[i]) == 1 &&
                             substr(names[j], length(names[i]) + 1, 1) != "_") piece = 1
        if (!piece) print names[i] } }' <<<"$variables" | sort)
  for variable in $variables; do
    has_word "$environment" "$variable" || problem "ENVIRONMENT lacks $variable (read by $program)"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures problem(s) in the manual pages (packaging/man/)"
  exit 1
fi
echo "manual pages: render without warnings, have their sections, describe every command, option and variable"
