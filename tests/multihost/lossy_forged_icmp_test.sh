#!/usr/bin/env bash
# ICMP errors forged by a third host, without the key, on a path that loses frames: the Good
# Station on host 1 and the Test Station on host 2, each losing LOSS percent (30 unless told) of
# the frames it sends (LANBOARD_FAULTS=loss=LOSS), an echo station on host 3, links delayed 10 ms
# each way. ROUNDS round trips (12 unless told) run without the outsider and as many with it:
# a program on host 3 answers every request of either station with "host unreachable" and
# "network unreachable" from its own address, as a router would, and a closed port from its own
# address and from the request's destination address. Prints one line for each:
#
#   without the outsider: 12 of 12 ended well, 0 false failures (Test Station 1.234 s at most)
#
# A round trip ended well when the Test Station shows BOARD IS OK and the Good Station "Data
# transmitted OK"; a false failure is a Good Station showing "Failed to transmit" for a reply
# that the Test Station shows it received. Fails unless every round trip ended well both ways
# and none reported a false failure. Each round trip that did not end well is named with both
# screens' last lines; with KEEP set to a folder, the screens and traces of the run so far are
# copied there.
#
#   lossy_forged_icmp_test.sh TESTSTATION GOODSTATION STATION
#
# Exits 77 (skipped) where this machine cannot make the hosts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/multihost.sh"
source "$here/stations.sh"

[[ $# == 3 ]] || {
  echo "usage: lossy_forged_icmp_test.sh TESTSTATION GOODSTATION STATION" >&2
  exit 2
}
rounds=${ROUNDS:-12}
loss=${LOSS:-30}
mh_can_run delay || exit 77
command -v python3 >/dev/null || { echo "multihost: needs python3" >&2; exit 77; }
ST_TESTSTATION=$(realpath "$1")
ST_GOODSTATION=$(realpath "$2")
ST_STATION=$(realpath "$3")
for variable in $(compgen -v LANBOARD_); do unset "$variable"; done

ST_DIR=$(mktemp -d)
forger=
finish() {
  if [[ -n $forger ]]; then kill -TERM "$forger" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  mh_stop
  rm -rf -- "$ST_DIR"
}
trap finish EXIT
st_make_key

mh_start 3 10 0
export LANBOARD_KEY_FILE=$ST_DIR/key
st_table "$ST_DIR/network" 4 1:0 2:1 3:2
export LANBOARD_NETWORK=$ST_DIR/network
st_start_station 3 2
export LANBOARD_FAULTS=loss=$loss

# The last line of a screen that is not blank, its escapes shown.
last_line() { grep -a -v '^ *$' "$1" | tail -1 | cat -v; }

# ROUNDS round trips named NAME-1 ... ; prints the line of the table and leaves the counts in
# ENDED_WELL and FALSE_FAILURES.
round_trips() {
  local label=$1 name=$2 round out slowest=0
  ENDED_WELL=0
  FALSE_FAILURES=0
  for ((round = 1; round <= rounds; ++round)); do
    out=$ST_DIR/$name-$round
    ST_TEST_ENV=("LANBOARD_TRACE=$out.test-trace")
    LANBOARD_TRACE=$out.good-trace st_round_trip "$name-$round" 1 2 || true
    if grep -aq 'BOARD IS OK' "$out.test" && grep -aq 'Data transmitted OK' "$out.good"; then
      ENDED_WELL=$((ENDED_WELL + 1))
    else
      echo "$name-$round: the Test Station ended with $(last_line "$out.test"), the Good" \
        "Station with $(last_line "$out.good")"
      [[ -n ${KEEP:-} ]] && cp -r "$ST_DIR" "$KEEP/$name-$round"
    fi
    if grep -aq 'Failed to transmit' "$out.good" && grep -aq 'Received a message from' "$out.test"
    then
      FALSE_FAILURES=$((FALSE_FAILURES + 1))
    fi
    slowest=$(awk -v a="$ST_TOOK" -v b="$slowest" 'BEGIN { print (a > b) ? a : b }')
  done
  echo "$label: $ENDED_WELL of $rounds ended well, $FALSE_FAILURES false failures" \
    "(Test Station $slowest s at most)"
}

round_trips "without the outsider" plain
plain_well=$ENDED_WELL
plain_false=$FALSE_FAILURES

python3 "$here/icmp_forger.py" "$(mh_ns 3)" "$(mh_addr 3)" "$(mh_ns 1)" "$(mh_ns 2)" \
  >"$ST_DIR/forger.log" 2>&1 &
forger=$!
sleep 1  # its sockets open
kill -0 "$forger" 2>/dev/null || { echo "FAIL: the forger did not start" >&2; exit 1; }
round_trips "with the outsider" forged
forged_well=$ENDED_WELL
forged_false=$FALSE_FAILURES
kill -TERM "$forger"
wait "$forger" || { echo "FAIL: the forger failed: $(cat "$ST_DIR/forger.log")" >&2; exit 1; }
forger=
read -r _ _ seen _ _ forged <"$ST_DIR/forger.log"
echo "the outsider forged $forged errors for $seen requests"
((seen > 0 && forged > 0)) || { echo "FAIL: nothing was forged" >&2; exit 1; }

status=0
for count in "$plain_false" "$forged_false"; do
  ((count == 0)) || { echo "FAIL: a delivered reply was reported failed" >&2; status=1; }
done
for count in "$plain_well" "$forged_well"; do
  ((count == rounds)) || { echo "FAIL: not every round trip ended well" >&2; status=1; }
done
exit "$status"
