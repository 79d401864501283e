#!/usr/bin/env bash
# The manual pages as man shows them: each renders without a single warning
# from man or groff, installed (gzipped) as well as built, and each program's
# page lists exactly the options its --help names.
#
# test_man.sh BUILD_DIR
set -euo pipefail
build=$1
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
[ $status -eq 0 ] && echo "man: ok"
exit $status
