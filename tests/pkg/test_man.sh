#!/usr/bin/env bash
# The manual pages as man shows them: each renders without a single warning
# from man or groff, installed (gzipped) as well as built; each program's
# page lists exactly the options its --help names, and corvane(8) every
# exit status and log record of the README's tables.
#
# test_man.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 readme=$2/README.md
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# render FILE: the page as text; warnings go to stderr.
render() { LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings=w -E UTF-8 -l "$1"; }

for page in corvane.8 corvane-check.1 corvanectl.1 corvane.toml.5; do
  for file in "$build/man/$page" "$build/man/$page.gz"; do
    warnings=$(render "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l $file: $warnings"
  done
  warnings=$(groff -ww -z -t -man "$build/man/$page" 2>&1)
  [ -z "$warnings" ] || fail "groff $page: $warnings"
done

# options PROGRAM PAGE: the options of --help and of the page's OPTIONS.
for pair in tools/corvane/corvane:corvane.8 tools/corvane-check/corvane-check:corvane-check.1; do
  program=$build/${pair%:*} page=$build/man/${pair#*:}
  from_help=$("$program" --help | grep -oE -- '^ +--[a-z-]+' | tr -d ' ' | sort -u)
  from_page=$(LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null |
    awk '/^OPTIONS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' |
    grep -oE -- '^ {7}--[a-z-]+' | tr -d ' ' | sort -u)
  [ "$from_help" = "$from_page" ] ||
    fail "${pair#*:} lists $(echo $from_page), --help $(echo $from_help)"
done
# section NAME: that section of corvane(8), unwrapped, one line per paragraph.
section() {
  LC_ALL=C MANWIDTH=10000 man -l "$build/man/corvane.8" 2>/dev/null |
    awk -v name="$1" '$0 == name { on = 1; next } /^[A-Z]/ { on = 0 } on'
}
statuses=$(section "EXIT STATUS" | awk '$1 ~ /^[0-9]+$/ { print $1 }')
for s in $(awk '/^Exit statuses:/ { on = 1 } on && /^\| [0-9]+ \|/ { print $2 }
                on && /^## / { on = 0 }' "$readme"); do
  grep -qx "$s" <<<"$statuses" || fail "corvane.8 lacks exit status $s"
done
records=$(section LOG)
while read -r record; do
  grep -qF -- "$record" <<<"$records" || fail "corvane.8 lacks the record $record"
done < <(awk '/^The daemon.s records/ { on = 1 } on && /^\| [0-9] \|/ { print }
              /^Status numbers/ { on = 0 }' "$readme" | grep -oE '"[^"]+"')

[ $status -eq 0 ] && echo "man: ok"
exit $status
