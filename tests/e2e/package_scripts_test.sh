#!/usr/bin/env bash
# Runs the package's maintainer scripts against a scratch root with every command that would
# change this machine (account, stat override, ownership, systemd) replaced by a stub that
# records its arguments. Usage: package_scripts_test.sh CONTROL_DIR
set -euo pipefail
control=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package scripts: $*" >&2; exit 1; }

stubs=$scratch/stubs
mkdir -p "$stubs"
# A stub logs "name args"; systemctl is-active, getent (account and group) and the stat override
# list answer from files the case sets up.
for cmd in addgroup adduser chown dpkg-statoverride systemctl deb-systemd-invoke deb-systemd-helper getent; do
  cat > "$stubs/$cmd" <<STUB
#!/bin/sh
echo "$cmd \$*" >> "$scratch/calls"
case "$cmd \$*" in
  "systemctl --quiet is-active "*) [ -e "$scratch/active" ] ;;
  "getent "*) [ -e "$scratch/account" ] ;;
  "dpkg-statoverride --list "*) [ -e "$scratch/override" ] ;;
  *) exit 0 ;;
esac
STUB
  chmod +x "$stubs/$cmd"
done

root=$scratch/root
dir=$root/opt/movra-radio-agent
# The scripts as packaged, with their absolute paths moved into the scratch root.
for s in postinst prerm postrm; do
  sed -e "s|/opt/movra-radio-agent|$dir|g" -e "s|/run/systemd/system|$root/run/systemd/system|g" \
      -e "s|/etc/systemd/system|$root/etc/systemd/system|g" \
      "$control/$s" > "$scratch/$s"
  chmod +x "$scratch/$s"
done

# One case: a fresh root with systemd running, the given files, the given state; runs SCRIPT ARGS.
setup() {
  rm -rf "$root" "$scratch/calls" "$scratch/active" "$scratch/account" "$scratch/override"
  mkdir -p "$dir" "$root/run/systemd/system"
  touch "$scratch/calls"
  local f
  for f in "$@"; do touch "$dir/$f"; done
}
run() { PATH="$stubs:$PATH" "$scratch/$1" "${@:2}" > "$scratch/out" 2>&1 || { cat "$scratch/out" >&2; fail "$* failed"; }; }
called() { grep -qx -- "$1" "$scratch/calls" || { cat "$scratch/calls" >&2; fail "$2: no call '$1'"; }; }
not_called() { ! grep -q -- "$1" "$scratch/calls" || { cat "$scratch/calls" >&2; fail "$2: unexpected call '$1'"; }; }

data=(agent.log agent.log.1 radio-statusdb radio-statusdb-wal radio-statusdb-shm
      radio-outbox radio-outbox-wal radio-outbox-shm
      radio-statusdb.corrupt-20261216T063512Z radio-statusdb.corrupt-20261216T063512Z-wal
      radio-outbox.corrupt-20261216T063512Z-2 movra-radio-agent.lock)

# A first install: the account and the override are made; without settings.ini nothing is
# started, even with the unit active (an old unit of the same name).
setup
touch "$scratch/active"
run postinst configure
called "addgroup --system --quiet movra-agent" "first install"
called "adduser --system --ingroup movra-agent --quiet --no-create-home --home /nonexistent --shell /usr/sbin/nologin movra-agent" "first install"
called "dpkg-statoverride --update --add root movra-agent 1775 $dir" "first install"
not_called "restart" "first install without settings"
not_called "start" "first install without settings"
not_called "enable" "first install without settings"
grep -q "create $dir/settings.ini" "$scratch/out" || fail "first install: no word about settings.ini"

# An upgrade with settings and the service running: restarted, nothing made twice.
setup settings.ini
touch "$scratch/active" "$scratch/account" "$scratch/override"
run postinst configure 2.0.1
called "deb-systemd-invoke restart movraradioagent.service" "upgrade of a running service"
not_called "add" "upgrade"
not_called "dpkg-statoverride --update" "upgrade"

# An upgrade with settings and the service stopped: it stays stopped.
setup settings.ini
touch "$scratch/account" "$scratch/override"
run postinst configure 2.0.1
not_called "restart" "upgrade of a stopped service"
not_called "start" "upgrade of a stopped service"

# Without systemd (a container, a chroot) nothing talks to it.
setup settings.ini
rmdir "$root/run/systemd/system"
touch "$scratch/active"
run postinst configure
not_called "systemctl" "no systemd"
not_called "deb-systemd" "no systemd"

# Files an agent running as root left pass to the account; a symbolic link is never followed
# and a hard link to a file elsewhere is never handed over.
setup settings.ini agent.log radio-statusdb movra-radio-agent.lock
ln -s /etc/shadow "$dir/radio-outbox"
touch "$scratch/elsewhere"
ln "$scratch/elsewhere" "$dir/radio-statusdb-wal"
run postinst configure
called "chown -h movra-agent:movra-agent -- $dir/agent.log" "root's old files"
called "chown -h movra-agent:movra-agent -- $dir/radio-statusdb" "root's old files"
called "chown -h movra-agent:movra-agent -- $dir/movra-radio-agent.lock" "root's old files"
not_called "radio-outbox" "a link among the data files"
not_called "radio-statusdb-wal" "a hard link among the data files"
not_called "settings.ini" "settings.ini"

# prerm stops the service on remove, not on upgrade.
setup settings.ini
run prerm upgrade 2.0.3
not_called "stop" "prerm upgrade"
run prerm remove
called "deb-systemd-invoke stop movraradioagent.service" "prerm remove"

# remove keeps the data; purge deletes it and the override, and keeps settings.ini.
setup settings.ini "${data[@]}"
run postrm remove
for f in settings.ini "${data[@]}"; do [[ -e "$dir/$f" ]] || fail "remove deleted $f"; done
touch "$scratch/override"
run postrm purge
for f in "${data[@]}"; do [[ ! -e "$dir/$f" ]] || fail "purge left $f"; done
[[ -e "$dir/settings.ini" ]] || fail "purge deleted settings.ini"
called "dpkg-statoverride --remove $dir" "purge"

# purge with nothing left removes the folder itself.
setup "${data[@]}"
run postrm purge
[[ ! -e "$dir" ]] || fail "purge left an empty $dir"
echo "package scripts OK"
