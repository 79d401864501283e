#!/usr/bin/env bash
# Soak: the daemon with a few hundred every-minute jobs over several minute
# boundaries, while a refresh storm switches its file between two
# configurations every few milliseconds, then a stop. Both configurations
# hold a common set of jobs; each also holds jobs of its own, and a set of
# jobs whose name both hold with a different line. It fails unless
#   - every common job ran exactly once at every boundary, and no job ran
#     twice in one minute or in a minute that is no boundary;
#   - every launch the daemon logged produced its job's record, within 10 s
#     of its boundary (precision is the benchmark's; this catches launches
#     that the storm held back);
#   - the daemon exited 0, logged its start and its stop once each, and
#     nothing at severity 4 (warning) or more severe, nor any line that is
#     not one of its records (a sanitizer report: under AddressSanitizer a
#     leak at exit fails it too);
#   - the state file, to which every refresh of the storm adds records,
#     stays within 8 MB;
#   - in a build without sanitizers, its resident memory does not grow:
#     after a warm-up (the first boundary and ten seconds), the median
#     reading of the second half of the run stands no more than the
#     tolerance above the median of the first half, or less than 16 B
#     above it for each refresh between them. Under a sanitizer the
#     allocator's quarantine and size classes move resident memory with no
#     leak, so there LeakSanitizer judges leaks instead.
#
# soak.sh [options]
#   --build DIR      build with corvane, jobprobe and soakflip (build)
#   --minutes N      minute boundaries to watch (5)
#   --common N       jobs with the same name and line in both files (200)
#   --own N          jobs of each file alone, and as many jobs whose line
#                    differs between the files (50)
#   --interval MS    milliseconds between two switches of the file (3)
#   --tolerance KB   growth of resident memory allowed (512)
#   --memory WHEN    judge memory: auto (in a build without sanitizers),
#                    yes or no (auto)
#   --keep           keep the work directory (it is named on failure)
set -euo pipefail

build=build minutes=5 common=200 own=50 interval=3 tolerance=512 memory=auto keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --common) common=$2; shift 2 ;;
    --own) own=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --tolerance) tolerance=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: soak.sh [--build DIR] [--minutes N] [--common N] [--own N]" \
            "[--interval MS] [--tolerance KB] [--memory auto|yes|no] [--keep]" >&2; exit 64 ;;
  esac
done
build=$(cd "$build" && pwd)
corvane=$build/tools/corvane/corvane jobprobe=$build/tests/helpers/jobprobe flip=$build/tests/soakflip
for b in "$corvane" "$jobprobe" "$flip"; do
  [ -x "$b" ] || { echo "soak: $b is not built" >&2; exit 1; }
done
name=$(basename "$build")
say() { echo "soak[$name]: $*"; }
if [ "$memory" = auto ]; then
  memory=yes
  grep -q '^CORVANE_SANITIZE:STRING=.' "$build/CMakeCache.txt" 2>/dev/null && memory=no
fi
case $memory in yes | no) ;; *) echo "soak: --memory auto, yes or no" >&2; exit 64 ;; esac
if [ "$memory" = yes ] && [ "$minutes" -lt 3 ]; then
  echo "soak: judging memory needs three boundaries at least (--minutes 3)" >&2; exit 64
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-soak.XXXXXX")
chmod 755 "$work"
dpid= fpid= apid=
cleanup() {
  local rc=$?
  [ -n "$fpid" ] && kill "$fpid" 2>/dev/null
  [ -n "$dpid" ] && kill -KILL "$dpid" 2>/dev/null
  wait 2>/dev/null || true
  if [ "$keep" = 1 ] || [ $rc -ne 0 ]; then say "work directory kept: $work"; else rm -rf "$work"; fi
  exit $rc
}
trap cleanup EXIT

# Sanitizer reports go to stderr, which is the daemon's log.
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

# Severity 7 keeps the per-task records, which say how many refreshes the
# daemon took; they and the other debug records are counted on the way to
# the log, not kept.
runs=$work/runs
config() {  # config SIDE
  printf '[log]\nlevel = 7\n[schedule]\n'
  local i
  for ((i = 0; i < common; i++)); do printf 'c%03d = "* * * * * %s %s c%03d"\n' $i "$jobprobe" "$runs" $i; done
  for ((i = 0; i < own; i++)); do
    printf '%s%03d = "* * * * * %s %s %s%03d"\n' "$1" $i "$jobprobe" "$runs" "$1" $i
    printf 'm%03d = "* * * * * %s %s m%03d-%s"\n' $i "$jobprobe" "$runs" $i "$1"
  done
}
config a >"$work/a.toml"
config b >"$work/b.toml"
chmod 600 "$work/a.toml" "$work/b.toml"
ln "$work/a.toml" "$work/corvane.toml"

mkfifo "$work/stderr"
awk -v counts="$work/counts" '
  / debug: scheduled task: / { scheduled++; next }
  / debug: removed task: / { removed++; next }
  / debug: starting / { starting++; next }
  / debug: / { next }
  { print; fflush() }
  END { print scheduled + 0, removed + 0, starting + 0 > counts }
' <"$work/stderr" >"$work/log" &
apid=$!
# Start well clear of a boundary, so that the first boundary the daemon
# meets is the first one counted, however long its start takes here.
while (( EPOCHSECONDS % 60 > 54 )); do sleep 0.5; done
started=$EPOCHSECONDS
# Its runtime directory (lock, control socket) is its own: soaks run side by side.
RUNTIME_DIRECTORY=$work STATE_DIRECTORY=$work/state "$corvane" --config "$work/corvane.toml" </dev/null >"$work/stdout" 2>"$work/stderr" &
dpid=$!
# A SIGHUP before the daemon has taken its signals would end it.
for ((i = 0; ; i++)); do
  grep -qs ' notice: starting up$' "$work/log" && break
  [ $i -lt 100 ] || { say "FAIL: the daemon did not start"; cat "$work/log"; exit 1; }
  sleep 0.1
done
"$flip" "$work/corvane.toml" "$work/a.toml" "$work/b.toml" "$dpid" "$interval" >"$work/switches" &
fpid=$!

first=$(( started / 60 * 60 + 60 ))
last=$(( first + 60 * (minutes - 1) ))
say "$((common + 3 * own)) entries, $minutes boundaries from $(date -d @$first +%T), file switched every $interval ms"

# Resident memory and CPU ticks, once a second, until ten seconds after
# the last boundary.
while [ "$EPOCHSECONDS" -lt $((last + 10)) ]; do
  sleep 1
  if ! read -r -a stat 2>/dev/null <"/proc/$dpid/stat" || [ "${stat[2]}" = Z ]; then
    say "FAIL: the daemon ended early"; cat "$work/log"; exit 1
  fi
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$dpid/status")
  echo "$EPOCHSECONDS $rss $((stat[13] + stat[14]))" >>"$work/samples"
done

# Stop during the storm; the storm ends by itself once the daemon is gone.
kill -TERM "$dpid"
status=0
wait "$dpid" || status=$?
dpid=
wait "$fpid"
fpid=
wait "$apid"
apid=

fail=0
check() {  # check CONDITION-TEXT OK
  if [ "$2" = 1 ]; then say "ok: $1"; else say "FAIL: $1"; fail=1; fi
}

check "the daemon exited with status $status" $((status == 0))

read -r scheduled removed starting <"$work/counts"
entries=$((common + 3 * own))
say "file switched $(cat "$work/switches") times; the daemon logged $scheduled scheduled" \
    "(about $((scheduled / entries)) refreshes) and $removed removed tasks"
check "the daemon took refreshes that switched its tasks" $((scheduled > 10 * entries && removed >= 10 * own))

# The start and the stop once each; nothing at warning or above, and no
# line that is not a record (info and notice records may come and go).
record=' corvane\[[0-9]+\]: '
bad=$(grep -c -v -E "$record(notice|info|debug): " "$work/log" || true)
ups=$(grep -c -E "$record"'notice: starting up$' "$work/log" || true)
downs=$(grep -c -E "$record"'notice: shutting down$' "$work/log" || true)
check "the log holds one start ($ups), one stop ($downs) and no warning, error or other text ($bad lines)" \
      $((ups == 1 && downs == 1 && bad == 0))
[ "$bad" = 0 ] || grep -v -E "$record(notice|info|debug): " "$work/log" | head -20

# Runs: one line per job, "TAG START_NS ...".
verdict=$(awk -v first=$first -v last=$last -v common=$common '
  {
    ns = $2; sec = substr(ns, 1, length(ns) - 9); ms = substr(ns, length(ns) - 8, 3)
    minute = sec - sec % 60
    name = $1; sub(/-[ab]$/, "", name)
    runs++
    if (++count[name, minute] > 1) { twice++; if (twice <= 5) print "twice in a minute: " name " at " minute > "/dev/stderr" }
    if (minute < first || minute > last) outside++
    delay = (sec - minute) * 1000 + ms
    if (delay > maxdelay) maxdelay = delay
    if (name ~ /^[ab]/) own[substr(name, 1, 1), minute] = 1
  }
  END {
    missed = 0
    for (m = first; m <= last; m += 60)
      for (i = 0; i < common; i++) {
        c = sprintf("c%03d", i)
        if (count[c, m] != 1) { missed++; if (missed <= 5) print "common job " c " ran " count[c, m] + 0 " times at " m > "/dev/stderr" }
      }
    for (m = first; m <= last; m += 60) { a += own["a", m]; b += own["b", m] }
    print runs + 0, missed + 0, twice + 0, outside + 0, maxdelay + 0, a + 0, b + 0
  }' "$runs")
read -r nruns missed twice outside maxdelay a_minutes b_minutes <<<"$verdict"
check "every common job ran once at each of the $minutes boundaries ($missed misses)" $((missed == 0))
check "no job ran twice in a minute ($twice) or off a boundary ($outside)" $((twice == 0 && outside == 0))
check "every one of $starting launches left its record ($nruns)" $((nruns == starting))
check "every launch within 10 s of its boundary (latest $maxdelay ms)" $((maxdelay < 10000))
say "jobs of a alone ran at $a_minutes boundaries, of b alone at $b_minutes"

# Every refresh of the storm changes lines, each a record in the state's
# log: compaction must keep up with it however little it pauses.
state_bytes=$(stat -c %s "$work/state/state" 2>/dev/null || echo 0)
check "the state file stays small under the storm ($state_bytes bytes, at most 8 MB)" \
      $((state_bytes > 0 && state_bytes <= 8 * 1024 * 1024))

# Memory: the readings from ten seconds after the first boundary on, split
# in two halves by time, and the median of each compared. Resident memory
# moves by a few hundred KB from one second to the next (a refresh's text
# and parse in flight, a boundary's runs and records), and the highest
# reading of a half depends on which of those a reading happened to meet;
# the median does not. The heap's high water still steps up at the first
# boundaries, by less at each (100-400 KB in all over four of them on a
# loaded 2-core machine), as the runs' blocks and then long-lived ones land
# higher in it. A block lost at each refresh is 32 B at least (glibc's
# smallest), which the tens of thousands of refreshes of a half turn into
# a megabyte; so the growth fails the soak when it passes the tolerance
# and also comes to 16 B a refresh or more.
if [ "$memory" = yes ]; then
  read -r n med1 med2 span <<<"$(awk -v from=$((first + 10)) '
    function median(a, k,   i, j, v) {
      for (i = 1; i < k; i++) { v = a[i]; for (j = i - 1; j >= 0 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
      return a[int(k / 2)]
    }
    BEGIN { n = 0 }
    $1 >= from { t[n] = $1; r[n] = $2; n++ }
    END {
      if (n < 4) { print n, 0, 0, 0; exit }
      mid = t[0] + (t[n - 1] - t[0]) / 2
      for (i = 0; i < n; i++)
        if (t[i] < mid) h1[k1++] = r[i]; else h2[k2++] = r[i]
      print n, median(h1, k1), median(h2, k2), t[n - 1] - t[0]
    }' "$work/samples")"
  growth=$((med2 - med1))
  refreshes=$(( scheduled / entries * span / (EPOCHSECONDS - started) ))
  per=$(( refreshes > 0 ? growth * 1024 * 2 / refreshes : 0 ))
  check "resident memory, median of each half of ${span} s (KB): $med1, $med2 (growth $growth KB, about $per B per refresh); tolerance $tolerance KB or 16 B per refresh" \
        $((span >= 100 && (growth <= tolerance || per < 16)))
else
  say "resident memory not judged in this build (sanitizer); LeakSanitizer judges leaks"
fi
cpu=$(awk 'END { print $3 }' "$work/samples")
say "daemon CPU time: $((cpu / $(getconf CLK_TCK))) s"

exit $fail
