#!/usr/bin/env bash
# The services as systemd runs them, sandbox and all, in a container booted with systemd as its
# first process (systemd-nspawn, on a copy-on-write view of this host's root, with a network of
# its own: only its loopback). In it the package is installed, the lab's key put in place, an
# echo station (station@5) and the Good Station started, and a Test Station run against them
# as root: the sweep finds station 5 and the message round trip with the Good Station passes.
# Then: each service runs with its system-call filter, no capabilities, no new privileges and
# a user namespace of its own, and what the filter and /proc's restrictions refuse is refused
# to a service's own commands; an upgrade to a newer package restarts both on the new programs;
# removing the package stops them; purging it leaves no state folder and no unit link.
#
#   services_test.sh PACKAGE NEWER_PACKAGE
set -euo pipefail
old=$1 new=$2
[ "$(id -u)" -eq 0 ] || { echo "services_test.sh: run it as root" >&2; exit 1; }
command -v systemd-nspawn >/dev/null ||
  { echo "services_test.sh: systemd-nspawn (systemd-container) is missing" >&2; exit 1; }

work=$(mktemp -d)
root=$work/root
nspawn=
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill "$nspawn" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  mountpoint -q "$root" && umount "$root"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# This host's root file system, its changes kept in the work folder and thrown away.
mkdir "$root" "$work/upper" "$work/overlay"
mount -t overlay lanboard-test -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay" "$root"
mkdir -p "$root/root/lanboard-test"
cp "$old" "$root/root/lanboard-test/old.deb"
cp "$new" "$root/root/lanboard-test/new.deb"
cp "$(dirname "$0")/../../samples/teststation/LAN.TXT" "$root/root/lanboard-test/"
# Services may start there, whatever this host's policy for package scripts is.
rm -f "$root/usr/sbin/policy-rc.d"
# The container boots to this target: the system's initialisation and nothing else that the
# host has enabled.
cat >"$root/etc/systemd/system/lanboard-test.target" <<'EOF'
[Unit]
Description=lanboard services test
Requires=sysinit.target
After=sysinit.target
EOF

systemd-nspawn --quiet --register=no --keep-unit --private-network -M lanboard-test \
  -D "$root" -b systemd.unit=lanboard-test.target >"$work/console" 2>&1 &
nspawn=$!
leader=
for _ in $(seq 600); do
  leader=$(pgrep -P "$nspawn" || true)
  if [ -n "$leader" ] && nsenter --target "$leader" --mount --pid -- \
      systemctl is-active --quiet lanboard-test.target 2>/dev/null; then
    break
  fi
  kill -0 "$nspawn" 2>/dev/null || break
  leader=
  sleep 0.1
done
if [ -z "$leader" ]; then
  echo "the container did not boot:" >&2
  cat "$work/console" >&2
  exit 1
fi
inside() {
  nsenter --target "$leader" --mount --uts --ipc --net --pid -- env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
echo "container booted: systemd $(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
! inside dpkg-query -W lanboard >/dev/null 2>&1 ||
  { echo "lanboard is installed on this host: start from a host without it" >&2; exit 1; }

units=(station@5.service goodstation.service)
main_pid() { inside systemctl show -P MainPID "$1"; }
# What a unit's running program is: its binary (" (deleted)" when replaced since it started),
# its filters and capabilities, its user's mapping.
check_running() {
  local step=$1 unit pid status
  for unit in "${units[@]}"; do
    [ "$(inside systemctl is-active "$unit")" = active ] || { fail "$step: $unit is not running"; continue; }
    pid=$(main_pid "$unit")
    status=$(inside cat "/proc/$pid/status")
    echo "$step: $unit runs $(inside readlink "/proc/$pid/exe") as pid $pid;" \
      "$(grep -E '^(Seccomp|NoNewPrivs|CapEff|CapBnd):' <<<"$status" | tr -s '\t\n' '  ')" \
      "uid_map: $(inside cat "/proc/$pid/uid_map" | tr -s ' \n' ' ')"
    grep -Eq '^Seccomp:[[:space:]]+2$' <<<"$status" || fail "$step: $unit has no system-call filter"
    grep -Eq '^NoNewPrivs:[[:space:]]+1$' <<<"$status" || fail "$step: $unit may gain privileges"
    grep -Eq '^CapBnd:[[:space:]]+0+$' <<<"$status" || fail "$step: $unit keeps capabilities"
    # A user namespace of its own maps a few users, not the host's whole range.
    [ "$(inside awk 'END { print NR }' "/proc/$pid/uid_map")" -le 2 ] &&
      ! inside grep -Eq '^[[:space:]]*0[[:space:]]+0[[:space:]]+4294967295$' "/proc/$pid/uid_map" ||
      fail "$step: $unit shares the host's users"
    inside readlink "/proc/$pid/exe" | grep -vq ' (deleted)$' ||
      fail "$step: $unit still runs the program it started with"
  done
}

# Installed, keyed, started.
inside dpkg -i /root/lanboard-test/old.deb >/dev/null
inside sh -c '(umask 077 && head -c 32 /dev/urandom >/root/lanboard-test/lab.key) &&
  install -o lanboard -g lanboard -m 600 /root/lanboard-test/lab.key /var/lib/lanboard/key' ||
  fail "the key step failed"
inside systemctl start "${units[@]}" || fail "the services do not start"
for _ in $(seq 100); do
  inside journalctl -q -u goodstation -o cat 2>/dev/null | grep -q "Waiting for a message" && break
  sleep 0.1
done
check_running started
# Started services keep the state folder as the package made it.
for folder in /var/lib/lanboard /var/lib/lanboard/station-5 /var/lib/lanboard/goodstation; do
  mode=$(inside stat -c '%U:%G %a' "$folder" 2>&1 || true)
  [ "$mode" = "lanboard:lanboard 750" ] || fail "started: $folder is $mode, not lanboard's, 0750"
done
for unit in "${units[@]}"; do
  inside systemd-analyze security --no-pager "$unit" | tail -n 1 | sed "s/^/started: /"
done
# The sandbox from inside: another echo station whose start is first made to try what the
# sandbox refuses. Lowering its own priority, a call any user may make, is filtered out
# (@resources); neither the manager's process nor the kernel's settings under /proc are seen.
mkdir -p "$root/etc/systemd/system/station@6.service.d"
cat >"$root/etc/systemd/system/station@6.service.d/probe.conf" <<'EOF'
[Service]
ExecStartPre=/bin/sh -c 'nice -n 1 true 2>&1 | grep -q "cannot set niceness"'
ExecStartPre=/bin/sh -c '! test -e /proc/1 && ! test -e /proc/sys/kernel'
EOF
inside systemctl daemon-reload
if inside systemctl start station@6.service; then
  echo "started: station@6.service, after the sandbox refused what it tried"
  inside systemctl stop station@6.service
else
  fail "the sandbox let station@6.service do what it must not:"
  inside journalctl -q --no-pager -u station@6 >&2 || true
fi
rm -r "$root/etc/systemd/system/station@6.service.d"
inside systemctl daemon-reload

# A Test Station against them, as root with its own copy of the lab's key.
answering=$(main_pid goodstation.service)
inside sh -c 'cd /root/lanboard-test && LANBOARD_KEY_FILE=/root/lanboard-test/lab.key \
  LANBOARD_EXIT_STATUS=outcome timeout 300 teststation' >"$work/teststation.out" 2>&1 ||
  fail "the Test Station's run failed"
sed 's/\x1b[Epq]//g' "$work/teststation.out" | grep -E 'PRESENT|TEST (9|10)|BOARD' || true
grep -Eq 'Station +5 +is PRESENT' "$work/teststation.out" ||
  fail "the echo station is not found"
grep -q 'BOARD IS OK' "$work/teststation.out" || {
  fail "the round trip with the Good Station failed:"
  cat "$work/teststation.out" >&2
  inside journalctl -q --no-pager -u goodstation -u station@5 >&2 || true
}

# The Good Station's next run, a second after the one that answered ended.
for _ in $(seq 100); do
  [ "$(inside systemctl is-active goodstation.service)" = active ] &&
    [ "$(main_pid goodstation.service)" != "$answering" ] && break
  sleep 0.1
done

# Upgraded: both restart on the new programs.
declare -A before
for unit in "${units[@]}"; do before[$unit]=$(main_pid "$unit"); done
inside dpkg -i /root/lanboard-test/new.deb >/dev/null
for unit in "${units[@]}"; do
  [ "$(main_pid "$unit")" != "${before[$unit]}" ] || fail "upgraded: $unit is not restarted"
done
check_running upgraded

# Removed: both stop; purged: nothing left.
inside dpkg -r lanboard >/dev/null
for unit in "${units[@]}"; do
  state=$(inside systemctl is-active "$unit" || true)
  echo "removed: $unit is $state"
  [ "$state" = inactive ] || fail "removed: $unit is $state"
done
! inside pgrep -x station >/dev/null || fail "removed: an echo station still runs"
inside dpkg -P lanboard >/dev/null
! inside test -e /var/lib/lanboard || fail "purged: /var/lib/lanboard is left"
left=$(inside find /etc/systemd -name '*station*')
[ -z "$left" ] || fail "purged: left $left"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "the services, sandboxed by systemd, answer; restart on upgrade; stop on removal"
