#!/usr/bin/env bash
# Makes the man pages of a program from its --help with help2man: PROGRAM.1 from `PROGRAM
# --help`, and PROGRAM-SUB.1 from `PROGRAM SUB --help` for every subcommand that the "Subcommands:"
# list of a help names (one level down too: quon-admin-serve.1). The page's name line is the
# subcommand's line of that list. The pages are compressed as Debian installs them (PAGE.1.gz,
# gzip -9n: no name or time in the file, so the same help makes the same bytes).
#   packaging/man/make_man_pages.sh PROGRAM NAME OUT_DIR "ONE-LINE DESCRIPTION"
# PROGRAM is the path of the program, NAME its installed name (quon, quon-admin).
set -euo pipefail
program=$1 name=$2 out=$3 description=$4
version=$("$program" --version | awk '{print $NF}')
mkdir -p "$out"

# subcommands HELP: "name<TAB>summary" for each line of the "Subcommands:" list of HELP.
subcommands() {
  awk '/^Subcommands:$/ {inside = 1; next}
       inside && /^$/ {exit}
       inside { sub(/^  /, ""); word = $1; sub(/^[^ ]+ +/, ""); print word "\t" $0 }' <<<"$1"
}

# page PAGE_NAME SUMMARY WORDS...: PAGE_NAME.1 from `program WORDS... --help`.
page() {
  local page_name=$1 summary=$2
  shift 2
  local help_option="--help"
  [ $# -eq 0 ] || help_option="$* --help"
  help2man --no-info --no-discard-stderr --section=1 --name="$summary" \
           --version-string="$page_name $version" --help-option="$help_option" \
           --output="$out/$page_name.1" "$program"
}

page "$name" "$description"
while IFS=$'\t' read -r sub summary; do
  page "$name-$sub" "$summary" "$sub"
  while IFS=$'\t' read -r subsub subsummary; do
    page "$name-$sub-$subsub" "$subsummary" "$sub" "$subsub"
  done < <(subcommands "$("$program" "$sub" --help)")
done < <(subcommands "$("$program" --help)")
gzip -9nf "$out"/*.1
