# Checks of a capture of the board's frames through tools/lanboard.lua, for `source`-ing.
#
#   check_round_trip_capture PCAP BASE MALFORMED TEST_TEXT GOOD_TEXT [checksums]
#
# PCAP holds a message round trip between a Test Station at station 1 and a Good Station at
# station 0, whose stations listen at UDP ports BASE + station. It passes when:
# - every UDP datagram to or from a station port is decoded as a frame, none left over;
# - exactly MALFORMED of them are marked malformed, and every other frame of the current
#   version has the stations of its ports and the length field of its datagram (header, nonce,
#   data and tag);
# - the frames of the round trip are there: the echo sweep of station 1 over stations 0-63 and
#   the answers of stations 0 and 1, the message from 1 to 0 with the bytes of file TEST_TEXT
#   and its verdict "accepted", the answer from 0 to 1 with the bytes of GOOD_TEXT and its
#   verdict; the echoes on socket 0, the messages and verdicts on socket 0xA0;
# - with "checksums", every IP and UDP checksum is checked and correct (not for captures of
#   the loopback interface, whose UDP checksums the kernel leaves unfinished).
# The frames' data is sealed: tshark opens it with the key file that CAPTURE_KEY_FILE names.
# Prints what it finds wrong on standard error and returns 1 then, 0 when everything holds.
#
#   check_sealed_capture PCAP TEST_TEXT GOOD_TEXT OTHER_KEY_FILE
#
# Passes when neither text is anywhere in PCAP's bytes, no well-formed frame of today's version
# shows data without a key file, and the data frames do not open under OTHER_KEY_FILE, each
# marked so.

capture_check_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
capture_check_dissector=$capture_check_dir/../../tools/lanboard.lua

# tshark with the dissector loaded, heuristic dissectors tried before port numbers (another
# dissector may own a station's port), names not resolved.
lanboard_tshark() {
  local key=()
  [ -n "${CAPTURE_KEY_FILE:-}" ] && key=(-o "lanboard.key_file:$CAPTURE_KEY_FILE")
  tshark -n -X "lua_script:$capture_check_dissector" -o udp.try_heuristic_first:TRUE "${key[@]}" \
    "$@"
}

# The number of packets of PCAP that match the display filter, with tshark's further options.
count_frames() {
  local pcap=$1 filter=$2
  shift 2
  lanboard_tshark "$@" -r "$pcap" -Y "$filter" -T fields -e frame.number 2>/dev/null | wc -l
}

hex_of() { od -An -tx1 -v "$1" | tr -d ' \n'; }

check_round_trip_capture() {
  local pcap=$1 base=$2 malformed=$3 test_text=$4 good_text=$5 checksums=${6:-}
  local ports="udp.port in {$base..$((base + 63))} && !icmp && !icmpv6"
  local failures=0
  check_fail() { echo "capture check: $*" >&2; failures=$((failures + 1)); }

  local options=()
  [ "$checksums" = checksums ] && options=(-o ip.check_checksum:TRUE -o udp.check_checksum:TRUE)
  local fields
  fields=$(mktemp)
  if ! lanboard_tshark "${options[@]}" -r "$pcap" -Y "$ports" -T fields -E separator=/t \
      -E aggregator=';' -e frame.number -e udp.srcport -e udp.dstport -e udp.length \
      -e lanboard.kind -e lanboard.source -e lanboard.destination -e lanboard.socket \
      -e lanboard.length -e lanboard.verdict -e lanboard.data -e _ws.expert.group \
      >"$fields" 2>"$fields.err"; then
    check_fail "tshark cannot read $pcap: $(cat "$fields.err")"
    rm -f "$fields" "$fields.err"
    return 1
  fi

  local datagrams frames marked
  datagrams=$(wc -l <"$fields")
  frames=$(count_frames "$pcap" "lanboard && $ports")
  [ "$datagrams" -gt 0 ] || check_fail "no datagram on ports $base-$((base + 63))"
  [ "$frames" -eq "$datagrams" ] ||
    check_fail "$frames of $datagrams datagrams decoded as frames; left over: $(lanboard_tshark \
      -r "$pcap" -Y "!lanboard && $ports" -T fields -e frame.number 2>/dev/null | tr '\n' ' ')"
  # Expert group 0x07000000: malformed; 0x09000000: of another version.
  marked=$(count_frames "$pcap" "lanboard && _ws.expert.group == 0x07000000 && $ports")
  [ "$marked" -eq "$malformed" ] || check_fail "$marked frames marked malformed, expected $malformed"
  if lanboard_tshark -r "$pcap" -V 2>&1 | grep -q "Lua Error"; then
    check_fail "the dissector failed: $(lanboard_tshark -r "$pcap" -V 2>&1 | grep -m1 'Lua Error')"
  fi

  # Every well-formed frame: stations from its ports, its length field from its datagram.
  local mismatches
  mismatches=$(awk -F'\t' -v base="$base" '
    $12 ~ /117440512|150994944/ { next }
    $6 != $2 - base || $7 != $3 - base || $9 != $4 - 8 - 56 - 24 - 16 { print $1 }' "$fields")
  [ -z "$mismatches" ] || check_fail "stations or length disagree with the datagram in frames" \
    $mismatches

  # The round trip, frame by frame: kind, source, destination, socket, length, verdict, data.
  check_has() {
    local what=$1 pattern=$2
    awk -F'\t' -v pattern="$pattern" '
      ($5 "/" $6 "/" $7 "/" $8 "/" $9 "/" $10 "/" $11) == pattern { found = 1 }
      END { exit !found }' "$fields" || check_fail "no $what ($pattern)"
  }
  local station
  for station in $(seq 0 63); do
    check_has "echo request to station $station" "4/1/$station/0x00/0//"
  done
  check_has "echo reply of station 0" "5/0/1/0x00/0//"
  check_has "echo reply of station 1" "5/1/1/0x00/0//"
  check_has "message to station 0" "1/1/0/0xa0/$(wc -c <"$test_text")//$(hex_of "$test_text")"
  check_has "verdict of station 0" "2/0/1/0xa0/0/accepted/"
  check_has "answer to station 1" "1/0/1/0xa0/$(wc -c <"$good_text")//$(hex_of "$good_text")"
  check_has "verdict of station 1" "2/1/0/0xa0/0/accepted/"

  if [ "$checksums" = checksums ]; then
    local good
    good=$(count_frames "$pcap" \
      "$ports && udp.checksum.status == 1 && (ipv6 || ip.checksum.status == 1)" "${options[@]}")
    [ "$good" -eq "$datagrams" ] || check_fail "$good of $datagrams datagrams with correct checksums"
  fi

  rm -f "$fields" "$fields.err"
  [ "$failures" -eq 0 ]
}

check_sealed_capture() {
  local pcap=$1 test_text=$2 good_text=$3 other_key=$4
  local failures=0 text
  check_fail() { echo "capture check: $*" >&2; failures=$((failures + 1)); }
  for text in "$test_text" "$good_text"; do
    hex_of "$pcap" | grep -q "$(hex_of "$text")" && check_fail "$text is in the clear in $pcap"
  done
  [ "$(CAPTURE_KEY_FILE='' count_frames "$pcap" "lanboard.data && lanboard.version == 4 &&
    !(_ws.expert.group == 0x07000000)")" -eq 0 ] ||
    check_fail "frames of $pcap show data without the key"
  local messages shut
  messages=$(CAPTURE_KEY_FILE='' count_frames "$pcap" "lanboard.kind == 1 && lanboard.version == 4 &&
    !_ws.malformed && !(_ws.expert.group == 0x07000000)")
  shut=$(CAPTURE_KEY_FILE=$other_key count_frames "$pcap" "lanboard.kind == 1 &&
    lanboard.not_opened && !lanboard.data")
  [ "$messages" -gt 0 ] && [ "$shut" -ge "$messages" ] ||
    check_fail "$shut of $messages messages in $pcap marked as not opening under another key"
  [ "$failures" -eq 0 ]
}
