#!/usr/bin/env bash
# cmake --install of a finished build, as an operator does it: into a
# prefix of its own (--prefix DIR) and into a staging directory with prefix
# /usr (DESTDIR, as a package is made). In each the installed files stand
# where systemd, man and the programs look (the daemon finds the metrics
# server's module), the unit names the installed
# binaries and configuration and verifies, and the installed configuration
# is the example whose entries are all commented out: the installed checker
# accepts it with no entry, the installed daemon starts on it with no job,
# takes a line appended at its end as a job of [schedule], and stops with
# status 0. A second install keeps an edited configuration.
#
# test_install.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-install.XXXXXX")
chmod 755 "$work"
dpid=
cleanup() {
  [ -n "$dpid" ] && kill -KILL "$dpid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for FILE TEXT: until FILE holds TEXT (at most 20 s).
wait_for() {
  for _ in $(seq 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no \"$2\" in $1: $(cat "$1")"
}

# check_tree ROOT BINDIR ETC UNITDIR MANDIR DOCDIR: every installed file
# where it belongs, with its mode; the unit says the installed paths.
check_tree() {
  local root=$1 bin=$2 etc=$3 unitdir=$4 mandir=$5 docdir=$6
  local f
  for f in "$bin/corvane" "$bin/corvane-check" "$bin/corvanectl"; do
    [ -x "$root$f" ] || fail "$root$f is not installed"
  done
  for f in "$etc/corvane/corvane.toml:644" "$unitdir/corvane.service:644" \
           "$mandir/man8/corvane.8.gz:644" "$mandir/man1/corvane-check.1.gz:644" \
           "$mandir/man1/corvanectl.1.gz:644" "$mandir/man5/corvane.toml.5.gz:644" \
           "$docdir/copyright:644" "$docdir/changelog.Debian.gz:644" \
           "$docdir/README:644" "$docdir/cluster.md:644"; do
    [ "$(stat -c %a "$root${f%:*}" 2>/dev/null)" = "${f##*:}" ] ||
      fail "$root${f%:*}: not installed with mode ${f##*:}"
  done
  local unit=$root$unitdir/corvane.service
  grep -qxF "ExecStart=$bin/corvane --config $etc/corvane/corvane.toml" "$unit" ||
    fail "ExecStart in $unit: $(grep ExecStart "$unit")"
  grep -qxF "ExecReload=$bin/corvanectl --config $etc/corvane/corvane.toml reload" "$unit" ||
    fail "ExecReload in $unit: $(grep ExecReload "$unit")"
}

# run_installed BIN CONFIG: the file holds no live entry (only comments,
# blank lines and table headers), the checker accepts it with none, and
# the daemon starts on it with no job; a line appended to the file (as a
# new file renamed over it) is a job of [schedule] at the next refresh;
# the daemon stops on SIGTERM with status 0.
run_installed() {
  local bin=$1 config=$2 log=$work/daemon.log live
  live=$(grep -vE '^[[:space:]]*(#.*)?$|^\[[a-z.]+\][[:space:]]*$' "$config") &&
    fail "$config holds live lines: $live"
  "$bin/corvane-check" --config "$config" >"$work/check.out" ||
    fail "corvane-check exits $? on $config: $(cat "$work/check.out")"
  grep -qx "0 entries: 0 scheduled, 0 refused" "$work/check.out" ||
    fail "corvane-check on $config: $(cat "$work/check.out")"
  # Its lock in the test's directory, not in the machine's /run/corvane.
  RUNTIME_DIRECTORY=$work "$bin/corvane" --config "$config" 2>"$log" &
  dpid=$!
  wait_for "$log" "on configuration $config: 0 tasks"
  cp -p "$config" "$work/saved.toml"
  cp -p "$config" "$config.new"
  echo 'heartbeat = "* * * * * /bin/true"' >>"$config.new"
  mv "$config.new" "$config"
  kill -HUP "$dpid"
  wait_for "$log" "scheduled task: heartbeat, schedule: * * * * * /bin/true"
  kill -TERM "$dpid"
  local rc=0
  wait "$dpid" || rc=$?
  dpid=
  [ $rc -eq 0 ] || fail "corvane exits $rc after SIGTERM: $(cat "$log")"
  wait_for "$log" "shutting down"
  mv "$work/saved.toml" "$config"
}

# reload_check UNIT CONFIG: the unit's reload, as systemd runs it (in the
# runtime directory it makes for the service), against the installed
# daemon: 0 on the installed file, 3 with a refused entry, 1 on a broken or
# unsafe file, each answered with the daemon's own verdict.
reload_check() {
  local unit=$1 config=$2 saved=$work/saved.toml log=$work/reload.log cmd c want rc
  cmd=$(sed -n 's|^ExecReload=||p' "$unit")
  [ -n "$cmd" ] || fail "no ExecReload in $unit"
  export RUNTIME_DIRECTORY=$work/run
  mkdir -p -m 755 "$RUNTIME_DIRECTORY"
  "$(dirname "${cmd%% *}")/corvane" --config "$config" 2>"$log" &
  dpid=$!
  wait_for "$log" "on configuration $config: 0 tasks"
  cp -p "$config" "$saved"
  for c in "as installed:0" "refused entry:3" "broken TOML:1" "writable by others:1"; do
    cp -p "$saved" "$config.new"
    case ${c%:*} in
      "refused entry") echo 'typo = "0 24 * * * /bin/true"' >>"$config.new" ;;
      "broken TOML") echo '[schedule' >>"$config.new" ;;
    esac
    mv "$config.new" "$config"
    [ "${c%:*}" = "writable by others" ] && chmod 666 "$config"
    want=${c##*:} rc=0
    $cmd >/dev/null 2>&1 || rc=$?
    [ $rc -eq "$want" ] || fail "reload of a file ${c%:*}: status $rc, not $want"
  done
  kill -TERM "$dpid"
  wait "$dpid" || fail "corvane exits $? after SIGTERM: $(cat "$log")"
  dpid=
  unset RUNTIME_DIRECTORY
  cp -p "$saved" "$config"
  chmod 644 "$config"
}

# verify_unit UNIT ROOT MANDIR: systemd's own check, with the installed
# manual pages for the unit's Documentation=.
verify_unit() {
  command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: unit not verified"; return; }
  local out
  out=$(MANPATH="$2$3" SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$1" 2>&1) ||
    fail "systemd-analyze verify $1: $out"
  # It reports some faults without failing; corvane's unit has none.
  [ -z "$(grep -F corvane.service <<<"$out")" ] || fail "systemd-analyze verify $1: $out"
}

# run_metrics BIN ROOT: the installed daemon with [metrics] finds its server's
# module (one only, installed under ROOT, not beside the binary) and answers
# a scrape.
run_metrics() {
  local bin=$1 root=$2 config=$work/metrics.toml log=$work/metrics.log port modules
  modules=$(find "$root" -name metrics-http.so)
  [ "$(wc -l <<<"$modules")" -eq 1 ] && [ "${modules%/corvane/metrics-http.so}" != "$modules" ] ||
    fail "the metrics module is not installed once in a corvane directory: $modules"
  [ "$(stat -c %a "$modules")" = 644 ] || fail "$modules has mode $(stat -c %a "$modules")"
  printf '[metrics]\nlisten = "127.0.0.1:0"\n[schedule]\n' >"$config"
  chmod 600 "$config"
  RUNTIME_DIRECTORY=$work "$bin/corvane" --config "$config" 2>"$log" &
  dpid=$!
  wait_for "$log" "metrics: serving http://127.0.0.1:"
  port=$(sed -n 's|.*metrics: serving http://127.0.0.1:\([0-9]*\)/metrics$|\1|p' "$log")
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
  grep -qx "corvane_jobs 0" <(tr -d '\r' <&3) || fail "no scrape from the installed daemon"
  exec 3<&-
  kill -TERM "$dpid"
  wait "$dpid" || fail "corvane with metrics exits $?: $(cat "$log")"
  dpid=
}

# An own prefix: everything under it, and runs from it.
p=$work/prefix
cmake --install "$build" --prefix "$p" >/dev/null
check_tree "" "$p/bin" "$p/etc" "$p/lib/systemd/system" "$p/share/man" "$p/share/doc/corvane"
run_installed "$p/bin" "$p/etc/corvane/corvane.toml"
run_metrics "$p/bin" "$p"
reload_check "$p/lib/systemd/system/corvane.service" "$p/etc/corvane/corvane.toml"
verify_unit "$p/lib/systemd/system/corvane.service" "" "$p/share/man"

# A second install leaves an edited configuration alone.
echo "# edited" >>"$p/etc/corvane/corvane.toml"
cmake --install "$build" --prefix "$p" >/dev/null
grep -qx "# edited" "$p/etc/corvane/corvane.toml" || fail "reinstall overwrote the configuration"

# Prefix /usr in a staging directory: /etc and /lib/systemd/system, as the
# package holds them.
s=$work/stage
DESTDIR=$s cmake --install "$build" --prefix /usr >/dev/null
check_tree "$s" /usr/bin /etc /lib/systemd/system /usr/share/man /usr/share/doc/corvane
[ ! -e "$s/usr/etc" ] || fail "prefix /usr installed into /usr/etc"
run_metrics "$s/usr/bin" "$s"
echo "install: ok"
