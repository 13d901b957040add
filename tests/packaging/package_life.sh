#!/usr/bin/env bash
# The package's life on this host, as root, from a host without lanboard: installed, the lab's
# key put in place, the services enabled, upgraded to a newer package, removed, purged, and
# nothing of it left but its user. After each step it shows the state folder, the units' links
# and the package's state, and checks them.
#
# No systemd runs here as the first process, so dpkg runs before a stand-in manager: in a mount
# namespace of its own, /run/systemd/system is there (the maintainer scripts' test for a
# running systemd), systemctl on PATH writes down what it is asked and answers yes, and
# policy-rc.d allows every action. The test checks that the scripts ask it to restart the
# running services on upgrade and to stop them on removal; that systemd then does so is
# systemd's part.
#
#   package_life.sh PACKAGE NEWER_PACKAGE
set -euo pipefail
old=$1 new=$2
[ "$(id -u)" -eq 0 ] || { echo "package_life.sh: run it as root" >&2; exit 1; }
for package in "$old" "$new"; do
  [ "$(dpkg-deb -f "$package" Package)" = lanboard ] ||
    { echo "$package: not a lanboard package" >&2; exit 1; }
done
old_version=$(dpkg-deb -f "$old" Version)
new_version=$(dpkg-deb -f "$new" Version)
dpkg --compare-versions "$new_version" gt "$old_version" ||
  { echo "$new: version $new_version is not newer than $old_version" >&2; exit 1; }
if dpkg-query -W lanboard >/dev/null 2>&1 || [ -e /var/lib/lanboard ]; then
  echo "package_life.sh: lanboard is (or was) installed here: start from a host without it" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The stand-in manager.
mkdir "$work/bin"
cat >"$work/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>"$SYSTEMCTL_LOG"
EOF
printf '#!/bin/sh\nexit 0\n' >"$work/policy-rc.d"
chmod 755 "$work/bin/systemctl" "$work/policy-rc.d"
export SYSTEMCTL_LOG=$work/systemctl.log
managed() {
  : >"$SYSTEMCTL_LOG"
  unshare --mount env STAND_IN="$work" sh -euc '
    mount -t tmpfs -o mode=0755 lanboard-test /run
    mkdir -p /run/systemd/system
    if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$STAND_IN/policy-rc.d" /usr/sbin/policy-rc.d; fi
    PATH=$STAND_IN/bin:$PATH exec "$@"' managed "$@"
}
# Whether the stand-in was asked for exactly this (the units in any order).
asked() {
  local want=$1
  while read -r line; do
    [ "$(tr ' ' '\n' <<<"$line" | sort | tr '\n' ' ')" = "$(tr ' ' '\n' <<<"$want" | sort |
      tr '\n' ' ')" ] && return 0
  done <"$SYSTEMCTL_LOG"
  return 1
}
asked_for_any() {
  grep -Eq -- "$1" "$SYSTEMCTL_LOG"
}

show() {
  echo "==== $*"
  echo "\$ ls -la /var/lib/lanboard"
  ls -la /var/lib/lanboard 2>&1 || true
  echo "\$ find /etc/systemd -name '*station*'"
  find /etc/systemd -name '*station*'
  echo "\$ dpkg -l lanboard"
  dpkg -l lanboard 2>&1 | grep lanboard || true
  if [ -s "$SYSTEMCTL_LOG" ]; then
    echo "systemctl was asked:"
    sed 's/^/  systemctl /' "$SYSTEMCTL_LOG"
  fi
}
state_of() { dpkg-query -W -f '${db:Status-Abbrev}${Version}' lanboard 2>/dev/null || true; }
# The state folder as the key step needs it: owned by the services' user, mode 0750.
check_folder() {
  local listing
  listing=$(stat -c '%F %U:%G %a' /var/lib/lanboard 2>&1) || true
  [ "$listing" = "directory lanboard:lanboard 750" ] ||
    fail "$1: /var/lib/lanboard is '$listing', not a folder of lanboard:lanboard, mode 0750"
}
check_key() {
  cmp -s "$work/lab.key" /var/lib/lanboard/key || fail "$1: the lab's key is not in place"
  [ "$(stat -c '%U:%G %a' /var/lib/lanboard/key 2>&1)" = "lanboard:lanboard 600" ] ||
    fail "$1: the key is not lanboard's, mode 0600"
}
links=(/etc/systemd/system/multi-user.target.wants/station@5.service
  /etc/systemd/system/multi-user.target.wants/goodstation.service)
check_links() {
  for link in "${links[@]}"; do
    [ -L "$link" ] || fail "$1: $link is gone"
  done
}

# Installed: the user and the state folder there at once, nothing started.
managed dpkg -i "$old" >/dev/null
show "installed $old_version"
[ "$(state_of)" = "ii $old_version" ] || fail "installed: the package is '$(state_of)'"
getent passwd lanboard >/dev/null || fail "installed: no user lanboard"
check_folder installed
! asked_for_any '(start|restart|stop) ' || fail "installed: a service was started or stopped"

# The lab's key, as the manual page puts it there.
head -c 32 /dev/urandom >"$work/lab.key"
(cd "$work" && install -o lanboard -g lanboard -m 600 lab.key /var/lib/lanboard/key) ||
  fail "the key step failed"
check_key "the key step"
: >"$SYSTEMCTL_LOG"
show "the key installed"

# Enabled, offline, as an administrator does.
systemctl enable station@5 goodstation
check_links enabled
show "enabled station@5 and goodstation"

# Upgraded: the running services restart on the new programs; the key, the folder and the
# enablement stay.
managed dpkg -i "$new" >/dev/null
show "upgraded to $new_version"
[ "$(state_of)" = "ii $new_version" ] || fail "upgraded: the package is '$(state_of)'"
asked "try-restart goodstation.service" ||
  fail "upgraded: the Good Station is not restarted"
asked "try-restart station@*.service" || fail "upgraded: the echo stations are not restarted"
! asked_for_any '^(stop|start) ' || fail "upgraded: a service was stopped or started"
check_folder upgraded
check_key upgraded
check_links upgraded

# Removed: the services stop; the programs go, the state and the enablement stay until purge.
managed dpkg -r lanboard >/dev/null
show "removed"
[ "$(state_of)" = "rc $new_version" ] || fail "removed: the package is '$(state_of)'"
asked "stop goodstation.service station@*.service" || fail "removed: the services are not stopped"
[ ! -e /usr/bin/station ] || fail "removed: /usr/bin/station is left"
check_key removed

# Purged: nothing left but the user.
managed dpkg -P lanboard >/dev/null
show "purged"
echo "the user stays: $(getent passwd lanboard || echo none)"
state=$(dpkg-query -W -f '${db:Status-Abbrev}' lanboard 2>/dev/null || true)
[ -z "$state" ] || fail "purged: dpkg still knows the package: '$state'"
[ ! -e /var/lib/lanboard ] || fail "purged: /var/lib/lanboard is left"
left=$(find /etc/systemd /var/lib/systemd -name '*station*')
[ -z "$left" ] || fail "purged: left $left"
left=$(dpkg-deb --contents "$new" | awk '$1 !~ /^d/ { print substr($6, 2) }' |
  while read -r file; do [ ! -e "$file" ] && [ ! -L "$file" ] || echo "$file"; done)
[ -z "$left" ] || fail "purged: left $left"
! compgen -G '/var/lib/dpkg/info/lanboard.*' >/dev/null || fail "purged: dpkg's files are left"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "the package's life: installed, keyed, enabled, upgraded, removed and purged cleanly"
