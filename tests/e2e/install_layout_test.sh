#!/usr/bin/env bash
# Installs the build into a scratch folder with `cmake --install` and runs the installed
# programs from there. Usage: install_layout_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prog="$scratch/movra-radio-agent"

"$cmake" --install "$build" --prefix "$prog" > /dev/null

for f in movra-radio-agent lib/libmra_sdk_runtime.so lib/cacert.pem \
         trbonet/lib/NS.Enterprise.ClientAPI.so trbonet/lib/NS.Enterprise.Objects.so \
         trbonet/lib/NS.Shared.so trbonet/lib/NS.Time.so \
         settings.ini.example movraradioagent.service.in tools/dispatch-sim tools/movra-sink \
         monitoring/movra-radio-agent.rules.yml monitoring/movra-radio-agent.dashboard.json; do
  [[ -e "$prog/$f" ]] || { echo "missing from the install: $f" >&2; exit 1; }
done
cmp -s "$prog/lib/cacert.pem" /etc/ssl/certs/ca-certificates.crt || { echo "lib/cacert.pem is not the system bundle" >&2; exit 1; }

# The installed agent finds its runtime in its own lib/, not in the build tree.
# (Through a variable: grep -q ending the pipe before ldd has written all would fail it under
# pipefail.)
libs=$(ldd "$prog/movra-radio-agent")
grep -q "=> $prog/lib/libmra_sdk_runtime.so" <<< "$libs" \
  || { echo "the installed agent does not use $prog/lib" >&2; echo "$libs" >&2; exit 1; }
agent_version=$("$prog/movra-radio-agent" --version)
grep -q "^movra-radio-agent " <<< "$agent_version"
"$prog/tools/dispatch-sim" --help > /dev/null
"$prog/tools/movra-sink" --help > /dev/null

# `check` from another working directory: without settings.ini one problem, with the
# example copied in none; the modules load from the installed trbonet/lib either way.
cd "$scratch"
if "$prog/movra-radio-agent" check > check.out; then
  echo "check passed without a settings file" >&2; exit 1
fi
grep -q "problem: settings.ini: cannot be read: No such file or directory (tried $prog/settings.ini: a relative name is taken from the program directory)" check.out
grep -q "Added CLR reference for NS.Shared" check.out
cp "$prog/settings.ini.example" "$prog/settings.ini"
# A copy others may read holds the secrets in the open: reported, but the agent can run.
chmod 644 "$prog/settings.ini"
"$prog/movra-radio-agent" check > check.out || { cat check.out >&2; exit 1; }
grep -q "warning: settings.ini is readable by other users; it holds the dispatch password and the Movra token (chmod 600 settings.ini)" check.out
grep -q "check: 1 warning; none stops the agent" check.out
chmod 600 "$prog/settings.ini"
"$prog/movra-radio-agent" check > check.out || { cat check.out >&2; exit 1; }
grep -q "check: no problems found" check.out
echo "install layout OK"
