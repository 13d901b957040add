# LAN board stations on the hosts of multihost.sh: a shared key, a station table of the hosts'
# addresses, echo stations, and the message round trip of a Good Station and a Test Station.
# Source it after multihost.sh, from bash, as root; set ST_TESTSTATION, ST_GOODSTATION and
# ST_STATION to the programs and ST_DIR to a folder of the run first.
#
#   st_make_key                  writes $ST_DIR/key (mode 0600), the copy every host uses
#   st_table FILE FAMILY ENTRY...
#                                writes a station table; FAMILY 4 or 6; ENTRY is HOST:STATION
#                                (the station at its host's address and its default port) or
#                                HOST:FIRST-LAST:PORT (a range from PORT on)
#   st_start_station HOST STATION
#                                starts an echo station (tools/station) on HOST and waits until
#                                it answers; its process id is added to ST_STATIONS
#   st_stop_stations             ends them
#   st_round_trip NAME GOOD_HOST TEST_HOST
#                                runs the Good Station (station 0) on GOOD_HOST and then the
#                                Test Station (station 1) on TEST_HOST; their screens go to
#                                $ST_DIR/NAME.good and NAME.test, the seconds test 8 took to
#                                ST_SWEEP and the Test Station's whole run to ST_TOOK. Fails
#                                when either program does not end in time. The settings in
#                                the array ST_TEST_ENV (VARIABLE=value) go to the Test Station
#                                alone.
#   st_present FILE              the stations test 8 found, one line, in its order
#
# The programs take the table from LANBOARD_NETWORK and the key from LANBOARD_KEY_FILE, which
# the caller exports (or leaves unset, for one host's loopback network).

ST_STATIONS=()
ST_TEST_ENV=()
ST_LIMIT=90  # seconds any one program may run
# The Good Station waits 200 ticks: 10 s. The Test Station waits 3000 ticks for the reply: 6 s.
ST_GOOD_TICKS=20
ST_TEST_TICKS=500

st_now() { date +%s.%N; }
st_since() { awk -v start="$1" -v end="$(st_now)" 'BEGIN { printf "%.3f", end - start }'; }

st_make_key() {
  (umask 077 && head -c 32 /dev/urandom >"$ST_DIR/key")
}

st_table() {
  local file=$1 family=$2 entry host rest address
  shift 2
  echo "# station(s)  address[:port]" >"$file"
  for entry in "$@"; do
    host=${entry%%:*}
    rest=${entry#*:}
    if [[ $family == 6 ]]; then address=$(mh_addr6 "$host"); else address=$(mh_addr "$host"); fi
    if [[ $rest == *:* ]]; then
      [[ $family == 6 ]] && address="[$address]"
      echo "${rest%%:*}  $address:${rest#*:}   # on host $host" >>"$file"
    else
      echo "$rest  $address   # host $host" >>"$file"
    fi
  done
}

# Waits up to `seconds` for FILE to hold TEXT.
st_wait_for_text() {
  local file=$1 text=$2 seconds=$3 tries=0
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    ((++tries > seconds * 20)) && return 1
    sleep 0.05
  done
}

st_start_station() {
  local host=$1 station=$2 log=$ST_DIR/station-$1-$2.log
  mh_spawn "$host" "$log" "$ST_STATION" "$station"
  ST_STATIONS+=("$MH_PID")
  st_wait_for_text "$log" "answering echoes" 30 || {
    echo "station $station on host $host did not start: $(cat "$log")" >&2
    return 1
  }
}

st_stop_stations() {
  local pid
  for pid in "${ST_STATIONS[@]}"; do mh_kill "$pid"; done
  ST_STATIONS=()
}

# Prefixes each line read with the seconds of the monotonic clock at which it arrived: one
# process reads the clock once a line, so a stamp costs microseconds, not a fork.
st_stamp() {
  perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e '
    $| = 1;
    while (my $line = <STDIN>) { printf "%.6f %s", clock_gettime(CLOCK_MONOTONIC), $line; }'
}

st_round_trip() {
  local name=$1 good_host=$2 test_host=$3 good_pid start status
  local out=$ST_DIR/$name
  mkdir -p "$ST_DIR/good" "$ST_DIR/test"
  printf 'Good Station answering from its host.\r\n' >"$ST_DIR/good/LAN.TXT"
  printf 'Test Station calling station 0 across the hosts.\r\n' >"$ST_DIR/test/LAN.TXT"
  mh_spawn "$good_host" "$out.good" env -C "$ST_DIR/good" LANBOARD_STATION=0 \
    LANBOARD_TICK_HZ=$ST_GOOD_TICKS timeout "$ST_LIMIT" "$ST_GOODSTATION"
  good_pid=$MH_PID
  st_wait_for_text "$out.good" "Waiting for a message" 30 || {
    echo "$name: the Good Station did not start: $(cat "$out.good")" >&2
    return 1
  }
  start=$(st_now)
  status=0
  mh_run "$test_host" env -C "$ST_DIR/test" "${ST_TEST_ENV[@]}" LANBOARD_STATION=1 \
    LANBOARD_TICK_HZ=$ST_TEST_TICKS \
    timeout "$ST_LIMIT" "$ST_TESTSTATION" | tee "$out.test" | st_stamp >"$out.stamped" ||
    status=$?
  ST_TOOK=$(st_since "$start")
  ST_SWEEP=$(awk '/ TEST 8 :::/ { start = $1 } / TEST 9 :::/ { printf "%.3f", $1 - start }' \
    "$out.stamped")
  wait "$good_pid" || status=$?
  [[ $status == 0 ]] || { echo "$name: a program failed or ran too long ($status)" >&2; return 1; }
}

st_present() {
  grep -a -o 'Station *[0-9]* *is PRESENT' "$1" | awk '{ printf "%s%s", sep, $2; sep = " " }'
  echo
}
