#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks its files and control data, unpacks it
# into a scratch root (it is never installed on this machine) and runs the unpacked agent's
# `check` there. Usage: package_test.sh CPACK BUILD_DIR VERSION SOURCE_DIR
set -euo pipefail
cpack=$1
build=$2
version=$3
source=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" > "$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb="$scratch/out/movra-radio-agent_${version}_$(dpkg --print-architecture).deb"
[[ -f $deb ]] || { ls "$scratch/out" >&2; fail "cpack made no $(basename "$deb")"; }

# Every entry with its mode and owner; links with their target.
dpkg-deb -c "$deb" | awk '{ line = $1 " " $2 " " $6; if ($7 == "->") line = line " -> " $8; print line }' \
  | sort > "$scratch/contents"
sort > "$scratch/expected" <<'LIST'
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/movraradioagent.service
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/movra-radio-agent/
-rwxr-xr-x root/root ./opt/movra-radio-agent/movra-radio-agent
-rw-r--r-- root/root ./opt/movra-radio-agent/movraradioagent.service.in
-rw-r--r-- root/root ./opt/movra-radio-agent/settings.ini.example
drwxr-xr-x root/root ./opt/movra-radio-agent/lib/
drwxr-xr-x root/root ./opt/movra-radio-agent/monitoring/
-rw-r--r-- root/root ./opt/movra-radio-agent/monitoring/movra-radio-agent.dashboard.json
-rw-r--r-- root/root ./opt/movra-radio-agent/monitoring/movra-radio-agent.rules.yml
lrwxrwxrwx root/root ./opt/movra-radio-agent/lib/cacert.pem -> /etc/ssl/certs/ca-certificates.crt
-rw-r--r-- root/root ./opt/movra-radio-agent/lib/libmra_sdk_runtime.so
drwxr-xr-x root/root ./opt/movra-radio-agent/trbonet/
drwxr-xr-x root/root ./opt/movra-radio-agent/trbonet/lib/
-rw-r--r-- root/root ./opt/movra-radio-agent/trbonet/lib/NS.Enterprise.ClientAPI.so
-rw-r--r-- root/root ./opt/movra-radio-agent/trbonet/lib/NS.Enterprise.Objects.so
-rw-r--r-- root/root ./opt/movra-radio-agent/trbonet/lib/NS.Shared.so
-rw-r--r-- root/root ./opt/movra-radio-agent/trbonet/lib/NS.Time.so
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/movra-radio-agent/
-rw-r--r-- root/root ./usr/share/doc/movra-radio-agent/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/movra-radio-agent/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/movra-radio-agent.8.gz
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/movra-radio-agent
LIST
diff -u "$scratch/expected" "$scratch/contents" || fail "the package's files differ from the list above"

# The test tools come in a package of their own, and only they.
tools_deb="$scratch/out/movra-radio-agent-tools_${version}_$(dpkg --print-architecture).deb"
[[ -f $tools_deb ]] || { ls "$scratch/out" >&2; fail "cpack made no $(basename "$tools_deb")"; }
dpkg-deb -c "$tools_deb" | awk '{ print $1 " " $2 " " $6 }' | sort > "$scratch/tools-contents"
sort > "$scratch/tools-expected" <<'LIST'
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/movra-radio-agent/
drwxr-xr-x root/root ./opt/movra-radio-agent/tools/
-rwxr-xr-x root/root ./opt/movra-radio-agent/tools/dispatch-sim
-rwxr-xr-x root/root ./opt/movra-radio-agent/tools/movra-sink
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/movra-radio-agent-tools/
-rw-r--r-- root/root ./usr/share/doc/movra-radio-agent-tools/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/movra-radio-agent-tools/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/movra-radio-agent-tools
LIST
diff -u "$scratch/tools-expected" "$scratch/tools-contents" || fail "the tools package's files differ from the list above"
[[ $(dpkg-deb -f "$tools_deb" Package) == movra-radio-agent-tools ]] || fail "tools Package: $(dpkg-deb -f "$tools_deb" Package)"

# Debian's own checks: no error, no warning that packaging/debian/lintian-overrides does not
# explain.
if command -v lintian > /dev/null; then
  lintian --fail-on error,warning "$deb" "$tools_deb" > "$scratch/lintian.out" 2>&1 || { cat "$scratch/lintian.out" >&2; fail "lintian"; }
else
  echo "package: lintian is not installed (scripts/install-deps installs it); not run"
fi

# Control data: the version, the dependencies found in the binaries (none on the package's own
# libraries) and the ones named by hand.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == movra-radio-agent ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), expected $version"
depends=$(field Depends)
for dep in adduser ca-certificates libc6 libcurl4 libsqlite3-0 libsystemd0; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
[[ $depends != *mra* ]] || fail "Depends names a library of the package itself: $depends"

# The changelog describes this version.
dpkg-deb -x "$deb" "$scratch/unpacked"
changelog=$(zcat "$scratch/unpacked/usr/share/doc/movra-radio-agent/changelog.gz")
[[ ${changelog%%$'\n'*} == "movra-radio-agent ($version) "* ]] \
  || fail "the changelog's first entry is not for $version (add one to packaging/debian/changelog)"
cmp -s <(printf '%s\n' "$changelog") "$source/packaging/debian/changelog" \
  || fail "changelog.gz is not packaging/debian/changelog"

# The maintainer scripts are there, parse, and do what they should (against a scratch root).
dpkg-deb -e "$deb" "$scratch/control"
for s in postinst prerm postrm; do
  [[ -x "$scratch/control/$s" ]] || fail "no executable $s"
  sh -n "$scratch/control/$s" || fail "$s does not parse"
done
"$(dirname "$0")/package_scripts_test.sh" "$scratch/control"

# The packaged unit runs the agent in /opt/movra-radio-agent as its own account.
unit="$scratch/unpacked/lib/systemd/system/movraradioagent.service"
for line in "User=movra-agent" "Group=movra-agent" "ExecStart=/opt/movra-radio-agent/movra-radio-agent" \
            "WorkingDirectory=/opt/movra-radio-agent" "ReadWritePaths=/opt/movra-radio-agent" \
            "Documentation=man:movra-radio-agent(8)"; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
! grep -q "{{" "$unit" || fail "the unit has a placeholder left"
# The manual page it points to is the checkout's, compressed.
zcat "$scratch/unpacked/usr/share/man/man8/movra-radio-agent.8.gz" | cmp -s - "$source/packaging/man/movra-radio-agent.8" \
  || fail "the packaged manual page is not packaging/man/movra-radio-agent.8"

# The unpacked agent, run from its own directory in the scratch root: its version is the
# package's, and `check` passes against the example settings.
prog="$scratch/unpacked/opt/movra-radio-agent"
# (Outputs go through variables: grep -q ending a pipe early would fail it under pipefail.)
libs=$(ldd "$prog/movra-radio-agent")
grep -q "=> $prog/lib/libmra_sdk_runtime.so" <<< "$libs" \
  || { echo "$libs" >&2; fail "the unpacked agent does not use its own lib/"; }
agent_version=$("$prog/movra-radio-agent" --version)
grep -q "^movra-radio-agent $version " <<< "$agent_version" \
  || fail "the agent's version is not $version: $agent_version"
install -m 600 "$prog/settings.ini.example" "$prog/settings.ini"
cd "$scratch"
"$prog/movra-radio-agent" check > check.out 2>&1 || { cat check.out >&2; fail "check failed"; }
grep -q "check: no problems found" check.out || { cat check.out >&2; fail "check did not pass"; }
grep -q "Added CLR reference for NS.Shared" check.out || { cat check.out >&2; fail "the SDK modules did not load"; }
echo "package OK: $(basename "$deb")"
