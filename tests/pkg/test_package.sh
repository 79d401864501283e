#!/usr/bin/env bash
# The Debian package as a packager makes it: a build of its own with
# BUILD_TESTING=OFF, prefix /usr and Debian's build flags, then cpack -G DEB.
# Checks the file name, the control fields, the exact file list with modes
# and owners, the conffile (the example whose entries are all commented
# out) and the README beside the copyright, stripped binaries and metrics
# module, the unit's
# paths and the changelog's version, and runs lintian when it is installed.
#
# test_package.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# Niced, so that the build does not hold back the timing of tests that run
# beside it.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" LDFLAGS=$(flags LDFLAGS) \
  nice -n 10 cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >"$work/log" ||
  { cat "$work/log"; exit 1; }
nice -n 10 cmake --build "$work/build" -j 3 >>"$work/log" || { cat "$work/log"; exit 1; }
(cd "$work/build" && nice -n 10 cpack -G DEB) >>"$work/log" 2>&1 || { cat "$work/log"; exit 1; }

# Without the tests, the test libraries are never looked for.
grep -E '^(GTest|benchmark)_DIR' "$work/build/CMakeCache.txt" &&
  fail "a build without tests looks for GoogleTest or Google Benchmark"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")-1
arch=$(dpkg --print-architecture)
deb=$work/build/corvane_${version}_${arch}.deb
[ -f "$deb" ] || { fail "no $deb: $(ls "$work/build"/*.deb)"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
for pair in Package=corvane Version="$version" Architecture="$arch" Section=admin \
            Priority=optional; do
  [ "$(field "${pair%%=*}")" = "${pair#*=}" ] ||
    fail "${pair%%=*} is \"$(field "${pair%%=*}")\", not \"${pair#*=}\""
done
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Description | wc -l)" -gt 3 ] || fail "no long description: $(field Description)"
# Only what the binaries load: libraries, found by dpkg-shlibdeps.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
grep -qx libc6 <<<"$depends" || fail "Depends lacks libc6: $(field Depends)"
grep -vE '^(lib|zlib1g$)' <<<"$depends" | grep . && fail "Depends names more than libraries: $(field Depends)"
grep -E -- '-dev$|gtest|gmock|benchmark' <<<"$depends" && fail "Depends on build packages"

# Every file, with its mode and owner; nothing else.
expected="-rw-r--r-- root/root ./etc/corvane/corvane.toml
-rw-r--r-- root/root ./lib/systemd/system/corvane.service
-rwxr-xr-x root/root ./usr/bin/corvane
-rwxr-xr-x root/root ./usr/bin/corvane-check
-rwxr-xr-x root/root ./usr/bin/corvanectl
-rw-r--r-- root/root ./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/corvane/corvane-cluster.so
-rw-r--r-- root/root ./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/corvane/metrics-http.so
-rw-r--r-- root/root ./usr/share/doc/corvane/README
-rw-r--r-- root/root ./usr/share/doc/corvane/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/corvane/cluster.md
-rw-r--r-- root/root ./usr/share/doc/corvane/copyright
-rw-r--r-- root/root ./usr/share/man/man1/corvane-check.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/corvanectl.1.gz
-rw-r--r-- root/root ./usr/share/man/man5/corvane.toml.5.gz
-rw-r--r-- root/root ./usr/share/man/man8/corvane.8.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
[ "$files" = "$expected" ] || fail "contents differ:
$(diff <(echo "$expected") <(echo "$files"))"
dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$dirs" ] || fail "directories not 0755 root: $dirs"

[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/corvane/corvane.toml ] ||
  fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"

dpkg-deb -x "$deb" "$work/root"
# The conffile runs nothing: only comments, blank lines and table headers.
conffile=$work/root/etc/corvane/corvane.toml
cmp -s "$conffile" "$src/packaging/corvane.toml" || fail "the conffile is not packaging/corvane.toml"
live=$(grep -vE '^[[:space:]]*(#.*)?$|^\[[a-z.]+\][[:space:]]*$' "$conffile") &&
  fail "the conffile holds live lines: $live"
cmp -s "$work/root/usr/share/doc/corvane/README" "$src/packaging/README" ||
  fail "/usr/share/doc/corvane/README is not packaging/README"
for b in bin/corvane bin/corvane-check bin/corvanectl \
         "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/corvane/corvane-cluster.so" \
         "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/corvane/metrics-http.so"; do
  file "$work/root/usr/$b" | grep -q ', stripped' || fail "$b is not stripped"
done
unit=$work/root/lib/systemd/system/corvane.service
grep -qx "ExecStart=/usr/bin/corvane --config /etc/corvane/corvane.toml" "$unit" ||
  fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx "ExecReload=/usr/bin/corvanectl --config /etc/corvane/corvane.toml reload" "$unit" ||
  fail "ExecReload: $(grep ExecReload "$unit")"
first=$(zcat "$work/root/usr/share/doc/corvane/changelog.Debian.gz" | head -1)
[[ $first == "corvane ($version) "* ]] || fail "changelog.Debian is at \"$first\", not $version"

# The package is not uploaded to Debian, so there is no bug for its first
# upload to close; every other warning or error counts.
if command -v lintian >/dev/null; then
  lintian --pedantic --suppress-tags initial-upload-closes-no-bugs "$deb" >"$work/lintian" 2>/dev/null || true
  cat "$work/lintian"
  grep -E '^[EW]: ' "$work/lintian" && fail "lintian reports errors or warnings"
else
  echo "no lintian: package not linted"
fi
[ $status -eq 0 ] && echo "package: ok"
exit $status
