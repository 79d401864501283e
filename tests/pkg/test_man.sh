#!/usr/bin/env bash
# The manual pages as man shows them, and as the one reference: each renders
# without a single warning from man or groff, installed (gzipped) as well
# as built; each program's page lists exactly the options its --help names
# and every exit status its code has; corvane(8) holds every record the
# daemon's code can log; corvane.toml(5) documents exactly the tables and
# keys of the daemon's schema.
#
# test_man.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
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

# section PAGE NAME: that section of the page, unwrapped, one line per
# paragraph.
section() {
  LC_ALL=C MANWIDTH=10000 man -l "$build/man/$1" 2>/dev/null |
    awk -v name="$2" '$0 == name { on = 1; next } /^[A-Z]/ { on = 0 } on'
}

# The exit statuses a program's code names (its kStatus constants, or the
# <sysexits.h> names it uses), each in its page's EXIT STATUS.
code_statuses() {
  perl -ne 'print "$1\n" while /\bkStatus\w*\s*=\s*(\d+)/g; print "$1\n" while /\b(EX_[A-Z]+)\b/g' "$@" |
    while read -r s; do
      case $s in
        EX_*) awk -v n="$s" '$1 == "#define" && $2 == n { print $3 }' /usr/include/sysexits.h ;;
        *) echo "$s" ;;
      esac
    done | sort -un
}
for sources in "corvane.8:tools/corvane/*.cpp lib/platform/service.cpp" \
            "corvane-check.1:tools/corvane-check/*.cpp" "corvanectl.1:tools/corvanectl/*.cpp"; do
  page=${sources%%:*}
  # shellcheck disable=SC2086
  statuses=$(cd "$src" && code_statuses ${sources#*:})
  [ -n "$statuses" ] || fail "no exit statuses found in the code of $page"
  listed=$(section "$page" "EXIT STATUS" | awk '$1 ~ /^[0-9]+$/ { print $1 }')
  for s in $statuses; do
    grep -qx "$s" <<<"$listed" || fail "$page lacks exit status $s"
  done
done

# Every record format in the daemon's code (a call of tavlog, tavlog_job,
# the log's own notices, the configuration's refusals), as a pattern in
# which each conversion stands for any text, must match a record of
# corvane(8)'s Records, where words in capitals stand for the same.
records=$(LC_ALL=C MANWIDTH=10000 man -l "$build/man/corvane.8" 2>/dev/null |
  awk '/^   Records$/ { on = 1; next } /^   [^ ]/ || /^[A-Z]/ { on = 0 } on && /^       [0-7] / { print substr($0, 10) }')
[ -n "$records" ] || fail "corvane.8 has no Records"
missing=$(cd "$src" && perl -e '
  my @records = split /\n/, shift;
  local $/;
  for my $file (@ARGV) {
    open my $fh, "<", $file or die "$file: $!";
    my $text = <$fh>;
    while ($text =~ /\b(?:tavlog|tavlog_job|log_always|refusal)\s*\(|\bsnprintf\s*\(\s*msg\s*,/g) {
      my $rest = substr($text, pos($text), 4000);
      # The format: the string literals before the first ";" of the call.
      next unless $rest =~ /^[^";]*?((?:"(?:[^"\\]|\\.)*"\s*)+)/s;
      my $fmt = join "", $1 =~ /"((?:[^"\\]|\\.)*)"/g;
      $fmt =~ s/\\(["\\])/$1/g;
      my @parts = split /(%(?:%|[-+ #0]*\d*(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z)?[diouxXsc]))/, $fmt;
      next unless grep { !/^%/ && /\S/ } @parts;  # "%s": a record made elsewhere
      my $re = join "", map { /^%%$/ ? "%" : /^%/ ? ".+" : quotemeta } @parts;
      print "$file: $fmt\n" unless grep { /^$re$/ } @records;
    }
  }' "$records" tools/corvane/*.cpp lib/platform/*.cpp)
[ -z "$missing" ] || fail "corvane.8 lacks the records of
$missing"

# The schema: the tables and keys the daemon knows, from the table its
# unknown-key warnings use ("*" a name of the operator's, a table of free
# keys as its own path), against corvane.toml(5)'s TABLES, where each
# table is a subsection and each key a tag (NAME for a name of the
# operator's).
schema=$(grep -rlE 'const config_known k[A-Za-z]+\[\] =' "$src/lib" "$src/tools" | head -1)
[ -n "$schema" ] || fail "no schema table (const config_known ...[]) under lib/ or tools/"
from_code=$(perl -e '
  local $/;
  my $text = <>;
  my %tables;
  while ($text =~ /const config_known (k\w+)\[\] = \{(.*?)\};/sg) {
    my ($name, $body) = ($1, $2);
    $tables{$name} = [ $body =~ /\{"([^"]+)",\s*(\w+)\}/g ];
  }
  sub walk {
    my ($table, $prefix) = @_;
    my @entries = @{ $tables{$table} || [] };
    while (my ($key, $sub) = splice @entries, 0, 2) {
      my $path = $prefix . $key;
      if ($sub eq "nullptr" || !@{ $tables{$sub} || [] }) { print "$path\n" }
      else { walk($sub, "$path.") }
    }
  }
  walk("kRoot", "");' "$schema" | sort -u)
from_page=$(section corvane.toml.5 TABLES | perl -ne '
  if (/^   \[([^\]]+)\]$/) { $table = $1; $table =~ s/\b[A-Z]+\b/*/g; next }
  next unless defined $table && /^ {7}\S+ = /;
  for my $key (/(?:^ {7}|, )(\w+) = /g) { print $key =~ /^[A-Z]+$/ ? "$table\n" : "$table.$key\n" }' |
  sort -u)
[ -n "$from_code" ] || fail "no keys read from $schema"
undocumented=$(comm -23 <(echo "$from_code") <(echo "$from_page"))
[ -z "$undocumented" ] || fail "corvane.toml.5 lacks the keys $(echo $undocumented)"
unknown=$(comm -13 <(echo "$from_code") <(echo "$from_page"))
[ -z "$unknown" ] || fail "corvane.toml.5 documents keys the daemon does not know: $(echo $unknown)"

[ $status -eq 0 ] && echo "man: ok"
exit $status
