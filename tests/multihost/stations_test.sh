#!/usr/bin/env bash
# Stations on 16 hosts: the Good Station on host 1, the Test Station on host 2, an echo station
# on each of hosts 3-16, all listed in a station table by their hosts' addresses and sharing
# one key file. The whole battery must show byte for byte what it shows when the same stations
# run on one host's loopback, and test 8 must list exactly the stations that are up: over IPv4
# and over IPv6; with host 3 cut off (its station left out of the sweep, nothing waiting long);
# and with 20 +- 5 ms of delay on every link.
#
#   stations_test.sh TESTSTATION GOODSTATION STATION
#
# Exits 77 (skipped) where this machine cannot make the hosts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/multihost.sh"
source "$here/stations.sh"

[[ $# == 3 ]] || { echo "usage: stations_test.sh TESTSTATION GOODSTATION STATION" >&2; exit 2; }
mh_can_run delay || exit 77
ST_TESTSTATION=$(realpath "$1")
ST_GOODSTATION=$(realpath "$2")
ST_STATION=$(realpath "$3")
for variable in $(compgen -v LANBOARD_); do unset "$variable"; done

HOSTS=16
CUT_HOST=3
# Host k (3-16) runs echo station 4k - 7: stations 5, 9, ..., 57.
station_of() { echo $((4 * $1 - 7)); }
# Stations 60-63 are listed on host 3 at ports where nothing listens: its host tells, as often
# as its ICMP rate allows, and each echo of them ends once it has had the tries silence gives.
NOT_RUNNING="$CUT_HOST:60-63:41000"
# The Good Station waits 200 ticks, 50 s at 4 Hz, while the Test Station sweeps: each station
# that does not answer costs up to an echo's whole budget.
ST_GOOD_TICKS=4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

ST_DIR=$(mktemp -d)
finish() {
  mh_stop
  rm -rf -- "$ST_DIR"
}
trap finish EXIT
st_make_key

# The stations that are up, in the order test 8 lists them.
up_stations() {
  local skip=${1:-} k list="0 1"
  for ((k = 3; k <= HOSTS; ++k)); do [[ $k == "$skip" ]] || list+=" $(station_of "$k")"; done
  echo "$list"
}

# The battery on host 1's own loopback, with the echo stations of `up_stations SKIP` beside the
# two programs: what the screens must show.
reference() {
  local name=$1 skip=${2:-} k
  for ((k = 3; k <= HOSTS; ++k)); do
    [[ $k == "$skip" ]] || st_start_station 1 "$(station_of "$k")"
  done
  st_round_trip "$name" 1 1 || fail "$name: the round trip on one host failed"
  st_stop_stations
  [[ $(st_present "$ST_DIR/$name.test") == "$(up_stations "$skip")" ]] ||
    fail "$name: test 8 found $(st_present "$ST_DIR/$name.test")"
}

start_echo_stations() {
  local k
  for ((k = 3; k <= HOSTS; ++k)); do st_start_station "$k" "$(station_of "$k")"; done
}

# The battery across the hosts, compared with the reference screens.
across_hosts() {
  local name=$1 expected=$2 skip=${3:-}
  st_round_trip "$name" 1 2 || fail "$name: the round trip failed"
  cmp -s "$ST_DIR/$name.test" "$ST_DIR/$expected.test" ||
    fail "$name: the Test Station showed $(diff <(cat -v "$ST_DIR/$expected.test") \
      <(cat -v "$ST_DIR/$name.test") | head -20)"
  cmp -s "$ST_DIR/$name.good" "$ST_DIR/$expected.good" ||
    fail "$name: the Good Station showed $(diff <(cat -v "$ST_DIR/$expected.good") \
      <(cat -v "$ST_DIR/$name.good") | head -20)"
  [[ $(st_present "$ST_DIR/$name.test") == "$(up_stations "$skip")" ]] ||
    fail "$name: test 8 found $(st_present "$ST_DIR/$name.test")"
  echo "$name: passed; sweep ${ST_SWEEP} s, Test Station ${ST_TOOK} s"
}

entries() {
  local k list=("1:0" "2:1")
  for ((k = 3; k <= HOSTS; ++k)); do list+=("$k:$(station_of "$k")"); done
  echo "${list[@]}" "$NOT_RUNNING"
}

started=$(st_now)
mh_start "$HOSTS"
export LANBOARD_KEY_FILE=$ST_DIR/key
# shellcheck disable=SC2046
st_table "$ST_DIR/network4" 4 $(entries)
# shellcheck disable=SC2046
st_table "$ST_DIR/network6" 6 $(entries)

# Before LANBOARD_NETWORK is set: every station on the host's loopback.
reference one-host
reference one-host-without-$CUT_HOST $CUT_HOST

export LANBOARD_NETWORK=$ST_DIR/network6
start_echo_stations
across_hosts ipv6 one-host
st_stop_stations

export LANBOARD_NETWORK=$ST_DIR/network4
start_echo_stations
across_hosts ipv4 one-host

mh_cut $CUT_HOST
across_hosts "ipv4-host-$CUT_HOST-cut-off" one-host-without-$CUT_HOST $CUT_HOST
# Silence costs each of the five silent stations the echo's budget and its last try's wait, 2.6
# s, and no more.
awk -v took="$ST_SWEEP" 'BEGIN { exit !(took < 30) }' || fail "the sweep took $ST_SWEEP s"
mh_reconnect $CUT_HOST
st_stop_stations

namespaces=$MH_NAME
mh_stop
mh_start "$HOSTS" 20 5
start_echo_stations
across_hosts ipv4-delayed one-host
st_stop_stations
mh_stop
if ip netns list | grep -q -- "$namespaces"; then fail "namespaces left behind"; fi
echo "stations on $HOSTS hosts: ok in $(st_since "$started") s"
