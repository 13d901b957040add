#!/usr/bin/env bash
# ICMP errors forged by a third host, without the key, against the message round trip: the Good
# Station on host 1, the Test Station on host 2, an echo station on host 3, links delayed 10 ms
# each way so that the errors come before the authentic answers. ROUNDS round trips run without
# the outsider and as many with it: a program on host 3 (icmp_forger.py) answers every request
# of either station with a closed port reported from its own address and from the request's
# destination address (a forged source), and with "host unreachable" and "network unreachable"
# from its own address, as a router would. With LOSS, each station loses that percent of the
# frames it sends (LANBOARD_FAULTS=loss=LOSS). Prints one line for each half and what was
# forged:
#
#   without the outsider: 12 of 12 ended well, 0 false failures (Test Station 1.234 s at most)
#
# A round trip ended well when the Test Station shows BOARD IS OK and the Good Station "Data
# transmitted OK"; a false failure is a Good Station showing "Failed to transmit" for a reply
# that the Test Station shows it received. Fails unless every round trip ended well and none
# was a false failure. On a path that loses nothing, the outsider must change nothing at all:
# every round trip shows what the first without it showed, byte for byte, test 8 finds the
# stations 0, 1 and 2, and no send meets "no reply" (0x82). Each round trip that did not end
# well is named with both screens' last lines; with --keep, the screens and traces of the run
# so far are copied into FOLDER.
#
#   forged_icmp_test.sh [--loss LOSS] [--rounds ROUNDS] [--keep FOLDER]
#                       TESTSTATION GOODSTATION STATION
#
# LOSS is 0 and ROUNDS 1 unless told. Exits 77 (skipped) where this machine cannot make the
# hosts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/multihost.sh"
source "$here/stations.sh"

usage() {
  echo "usage: forged_icmp_test.sh [--loss LOSS] [--rounds ROUNDS] [--keep FOLDER]" \
    "TESTSTATION GOODSTATION STATION" >&2
  exit 2
}
loss=0
rounds=1
keep=
while [[ $# -gt 0 && $1 == --* ]]; do
  [[ $# -ge 2 ]] || usage
  case $1 in
    --loss) loss=$2 ;;
    --rounds) rounds=$2 ;;
    --keep) keep=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ $# == 3 && $loss =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ ]] || usage
((loss <= 100)) || usage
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
((loss == 0)) || export LANBOARD_FAULTS=loss=$loss

# The last line of a screen that is not blank, its escapes shown.
last_line() { grep -a -v '^ *$' "$1" | tail -1 | cat -v; }

# What a round trip on a path that loses nothing must show beyond ending well: the first
# round trip's screens, the three stations in test 8, and no send that met no reply. Prints
# what differs; nothing when all is as it must be.
lossless_differences() {
  local out=$1 screen
  for screen in test good; do
    cmp -s "$ST_DIR/plain-1.$screen" "$out.$screen" ||
      echo "the $screen station showed $(diff <(cat -v "$ST_DIR/plain-1.$screen") \
        <(cat -v "$out.$screen") | head -20)"
  done
  [[ $(st_present "$out.test") == "0 1 2" ]] || echo "test 8 found $(st_present "$out.test")"
  if grep -a -q ' <- 0x82  send' "$out.test-trace" "$out.good-trace"; then
    echo "a send met no reply: $(grep -a -h ' <- 0x82  send' "$out.test-trace" "$out.good-trace")"
  fi
}

# ROUNDS round trips named NAME-1 ... ; prints the line of the table and leaves the counts in
# ENDED_WELL and FALSE_FAILURES, and the round trips that differ from the first (on a path that
# loses nothing) in DIFFERENT.
round_trips() {
  local label=$1 name=$2 round out slowest=0 differences
  ENDED_WELL=0
  FALSE_FAILURES=0
  DIFFERENT=0
  for ((round = 1; round <= rounds; ++round)); do
    out=$ST_DIR/$name-$round
    ST_TEST_ENV=("LANBOARD_TRACE=$out.test-trace")
    LANBOARD_TRACE=$out.good-trace st_round_trip "$name-$round" 1 2 || true
    if grep -aq 'BOARD IS OK' "$out.test" && grep -aq 'Data transmitted OK' "$out.good"; then
      ENDED_WELL=$((ENDED_WELL + 1))
    else
      echo "$name-$round: the Test Station ended with $(last_line "$out.test"), the Good" \
        "Station with $(last_line "$out.good")"
      [[ -n $keep ]] && cp -r "$ST_DIR" "$keep/$name-$round"
    fi
    if grep -aq 'Failed to transmit' "$out.good" && grep -aq 'Received a message from' "$out.test"
    then
      FALSE_FAILURES=$((FALSE_FAILURES + 1))
    fi
    if ((loss == 0)); then
      differences=$(lossless_differences "$out")
      if [[ -n $differences ]]; then
        echo "$name-$round: $differences"
        DIFFERENT=$((DIFFERENT + 1))
      fi
    fi
    slowest=$(awk -v a="$ST_TOOK" -v b="$slowest" 'BEGIN { print (a > b) ? a : b }')
  done
  echo "$label: $ENDED_WELL of $rounds ended well, $FALSE_FAILURES false failures" \
    "(Test Station $slowest s at most)"
}

round_trips "without the outsider" plain
plain=("$ENDED_WELL" "$FALSE_FAILURES" "$DIFFERENT")

python3 "$here/icmp_forger.py" "$(mh_ns 3)" "$(mh_addr 3)" "$(mh_ns 1)" "$(mh_ns 2)" \
  >"$ST_DIR/forger.log" 2>&1 &
forger=$!
# It says when it watches; a loaded machine may take seconds to start it.
for ((tries = 0; ; ++tries)); do
  grep -qs '^watching' "$ST_DIR/forger.log" && break
  if ((tries >= 600)) || ! kill -0 "$forger" 2>/dev/null; then
    fail "the forger did not start: $(cat "$ST_DIR/forger.log")"
  fi
  sleep 0.05
done
round_trips "with the outsider" forged
forged=("$ENDED_WELL" "$FALSE_FAILURES" "$DIFFERENT")
kill -TERM "$forger"
wait "$forger" || fail "the forger failed: $(cat "$ST_DIR/forger.log")"
forger=
read -r _ _ seen _ _ made < <(tail -n 1 "$ST_DIR/forger.log")
echo "the outsider forged $made errors for $seen requests"
((seen > 0 && made > 0)) || fail "nothing was forged: $(cat "$ST_DIR/forger.log")"

status=0
for counts in "${plain[*]}" "${forged[*]}"; do
  read -r well false_failures different <<<"$counts"
  ((well == rounds)) || { echo "FAIL: not every round trip ended well" >&2; status=1; }
  ((false_failures == 0)) || { echo "FAIL: a delivered reply was reported failed" >&2; status=1; }
  ((different == 0)) || { echo "FAIL: a round trip differed from the first" >&2; status=1; }
done
exit "$status"
