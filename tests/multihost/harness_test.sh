#!/usr/bin/env bash
# The multi-host harness itself: hosts reach each other over IPv4 and IPv6, a host that is cut
# off answers nothing and nothing waits long on it, delayed links delay every round trip, and
# everything started is stopped and every namespace removed. Prints the round trips it
# measured. Exits 77 (skipped) where this machine cannot make the hosts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/multihost.sh"

mh_can_run delay || exit 77
missing=$(mh_missing python3:python3 ping:iputils-ping)
if [[ -n $missing ]]; then
  echo "multihost: missing commands: $missing; scripts/install-deps multihost installs them" >&2
  exit 77
fi

PORT=40000
DELAY_MS=20
JITTER_MS=5

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The mean round trip in ms of five pings from host $1 to host $2; fails when one is lost.
ping_rtt() {
  mh_run "$1" ping -n -q -c 5 -i 0.2 -W 2 "$(mh_addr "$2")" | awk -F/ '/^rtt/ {print $5}'
}

# The median round trip in ms of $3 UDP datagrams from host $1 to the echo on host $2, each
# given $4 s; fails when one goes unanswered.
udp_rtt() {
  mh_run "$1" python3 "$here/udp_echo.py" ping "$(mh_addr "$2")" "$PORT" "$3" "$4" 2>/dev/null
}

# Seconds since the epoch, with fractions.
now() { date +%s.%N; }
elapsed_since() { awk -v start="$1" -v end="$(now)" 'BEGIN {printf "%.1f", end - start}'; }

# Checks a network of three hosts; leaves the ping and UDP round trips between hosts 1 and 2
# in PING_RTT and UDP_RTT.
check_network() {
  local k started
  for k in 2 3; do
    mh_spawn "$k" "$MH_DIR/echo$k.log" python3 "$here/udp_echo.py" serve "$(mh_addr "$k")" "$PORT"
  done
  for k in 2 3; do
    started=$(now)
    until udp_rtt 1 "$k" 1 1 >/dev/null; do
      (($(elapsed_since "$started" | cut -d. -f1) < 20)) || fail "the echo on host $k never answered"
    done
  done

  PING_RTT=$(ping_rtt 1 2) || fail "host 1 cannot ping host 2"
  UDP_RTT=$(udp_rtt 1 2 20 2) || fail "UDP round trip from host 1 to host 2 failed"
  mh_run 3 ping -n -q -c 2 -i 0.2 -W 2 "$(mh_addr6 1)" >/dev/null || fail "no IPv6 from 3 to 1"

  mh_cut 2
  started=$(now)
  udp_rtt 1 2 1 1 && fail "a cut-off host answered UDP"
  mh_run 1 ping -n -q -c 2 -i 0.2 -W 1 "$(mh_addr 2)" >/dev/null && fail "a cut-off host answered ping"
  mh_run 2 ping -n -q -c 1 -W 1 "$(mh_addr 3)" >/dev/null && fail "a cut-off host reached out"
  local waited
  waited=$(elapsed_since "$started")
  (($(echo "$waited" | cut -d. -f1) < 10)) || fail "waiting on the cut-off host took ${waited} s"
  udp_rtt 1 3 3 2 >/dev/null || fail "host 3 was cut off with host 2"
  mh_reconnect 2
  started=$(now)
  until udp_rtt 1 2 1 1 >/dev/null; do
    (($(elapsed_since "$started" | cut -d. -f1) < 20)) || fail "host 2 never came back"
  done
}

# Nothing of ours may outlive mh_stop.
check_stopped() {
  local name=$MH_NAME pids=("${MH_PIDS[@]}" "${MH_LINKS[@]}")
  mh_stop
  if ip netns list | grep -q -- "$name"; then fail "namespaces left: $(ip netns list | grep -- "$name")"; fi
  local pid
  for pid in "${pids[@]}"; do
    kill -0 -- "$pid" 2>/dev/null && fail "process $pid still runs"
  done
  return 0
}

mh_start 3
check_network
plain_ping=$PING_RTT
plain_udp=$UDP_RTT
check_stopped

mh_start 3 "$DELAY_MS" "$JITTER_MS"
check_network
delayed_ping=$PING_RTT
delayed_udp=$UDP_RTT
check_stopped

echo "round trip host 1 - host 2, ping / UDP: ${plain_ping} / ${plain_udp} ms direct;" \
  "${delayed_ping} / ${delayed_udp} ms with ${DELAY_MS} +- ${JITTER_MS} ms on every link"
# Each way a frame passes two delayed links of at least DELAY_MS - JITTER_MS.
least=$((4 * (DELAY_MS - JITTER_MS)))
for rtt in "$delayed_ping" "$delayed_udp"; do
  awk -v rtt="$rtt" -v least="$least" 'BEGIN {exit !(rtt >= least)}' ||
    fail "a delayed round trip of $rtt ms is shorter than $least ms"
done
echo "multihost harness: ok"
