#!/usr/bin/env bash
# ICMP errors forged by a third host, without the key, against a round trip: the Good Station
# on host 1, the Test Station on host 2, an echo station on host 3, links delayed 10 ms each
# way so that the errors come before the authentic answers. A program on host 3 watches every
# request the stations send and answers each with a "port unreachable" from its own address,
# one from the request's destination address (a forged source), a "host unreachable" and a
# "network unreachable". The round trip must show what it shows without them, byte for byte,
# list the same stations in test 8 and report no send refused; the two times are printed.
#
#   forged_icmp_test.sh TESTSTATION GOODSTATION STATION
#
# Exits 77 (skipped) where this machine cannot make the hosts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/multihost.sh"
source "$here/stations.sh"

[[ $# == 3 ]] || { echo "usage: forged_icmp_test.sh TESTSTATION GOODSTATION STATION" >&2; exit 2; }
mh_can_run delay || exit 77
command -v python3 >/dev/null || { echo "multihost: needs python3" >&2; exit 77; }
ST_TESTSTATION=$(realpath "$1")
ST_GOODSTATION=$(realpath "$2")
ST_STATION=$(realpath "$3")
for variable in $(compgen -v LANBOARD_); do unset "$variable"; done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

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

# A round trip whose Test Station traces its board; every result of a send must be 0x00 or
# 0x80 (the Good Station not listening yet), never 0x82 "no reply".
round_trip() {
  local name=$1
  ST_TEST_ENV=("LANBOARD_TRACE=$ST_DIR/$name.trace")
  st_round_trip "$name" 1 2 || fail "$name: the round trip failed"
  grep -aq 'BOARD IS OK' "$ST_DIR/$name.test" || fail "$name: the Test Station did not pass"
  grep -aq 'Data transmitted OK' "$ST_DIR/$name.good" ||
    fail "$name: the Good Station did not answer"
  [[ $(st_present "$ST_DIR/$name.test") == "0 1 2" ]] ||
    fail "$name: test 8 found $(st_present "$ST_DIR/$name.test")"
  if grep -a ' <- 0x82  send' "$ST_DIR/$name.trace"; then fail "$name: a send was refused"; fi
}

round_trip plain
plain_took=$ST_TOOK

python3 "$here/icmp_forger.py" "$(mh_ns 3)" "$(mh_addr 3)" "$(mh_ns 1)" "$(mh_ns 2)" \
  >"$ST_DIR/forger.log" 2>&1 &
forger=$!
sleep 1  # its sockets open
kill -0 "$forger" 2>/dev/null || fail "the forger did not start: $(cat "$ST_DIR/forger.log")"
round_trip forged
forged_took=$ST_TOOK
kill -TERM "$forger"
wait "$forger" || fail "the forger failed: $(cat "$ST_DIR/forger.log")"
forger=
read -r _ _ seen _ _ forged <"$ST_DIR/forger.log"
((seen > 0 && forged > 0)) || fail "nothing was forged: $(cat "$ST_DIR/forger.log")"

for screen in test good; do
  cmp -s "$ST_DIR/plain.$screen" "$ST_DIR/forged.$screen" ||
    fail "the $screen station showed $(diff <(cat -v "$ST_DIR/plain.$screen") \
      <(cat -v "$ST_DIR/forged.$screen") | head -20)"
done
echo "forged ICMP errors: $forged for $seen requests; Test Station ${plain_took} s without," \
  "${forged_took} s with them"
