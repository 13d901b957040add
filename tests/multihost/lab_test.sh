#!/usr/bin/env bash
# scripts/lab-roundtrips: first how it names runs, from screens and traces made by hand for each
# thing that can go wrong; then a few real round trips across three emulated hosts that lose 30 %
# of the datagrams between them, each of which must end well.
#
#   lab_test.sh TESTSTATION GOODSTATION STATION
#
# Exits 77 (skipped) where this machine cannot make the hosts; the naming is checked anyway.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/../../scripts/lab-roundtrips
source "$here/multihost.sh"

[[ $# == 3 ]] || { echo "usage: lab_test.sh TESTSTATION GOODSTATION STATION" >&2; exit 2; }
bin=$(dirname "$(realpath "$1")")
for program in "$1" "$2" "$3"; do
  [[ $(dirname "$(realpath "$program")") == "$bin" ]] ||
    { echo "lab_test: the three programs are expected in one folder" >&2; exit 2; }
done
for variable in $(compgen -v LANBOARD_); do unset "$variable"; done

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- Naming runs ----------------------------------------------------------------------------

# The lines of a run, as the programs and their boards write them.
present() { printf '**** Station     %d        is PRESENT\n\n' "$@"; }
test_sweep() { printf ' TEST 8 ::: Send echo packets to all stations \n\n'; present "$@"; }
TEST9=' TEST 9 ::: Send a message to station 0\n\n'
TEST10=' TEST 10 ::: Wait for a message from another station\n\n'
STAMPS='       0        43577  '
delivered() {
  printf '%sresult at 0x080 <- 0x00  receive: a message from station %d, 96 bytes\n' "$STAMPS" "$1"
}
accepted() {
  printf '%sframe sent     verdict accepted %d -> %d socket 0xA0 boot 0x%016X sequence %d' \
    "$STAMPS" "$1" "$2" "$3" "$4"
  printf ' peer boot 0x0000000000000001 ticket 0 time 5\n'
}

# A run folder: NAME, then its four files' texts.
make_run() {
  local run=$work/$1
  mkdir -p "$run"
  printf '%b' "$2" >"$run/test.out"
  printf '%b' "$3" >"$run/good.out"
  printf '%b' "$4" >"$run/test.trace"
  printf '%b' "$5" >"$run/good.trace"
}
# The name the script gives the run, and what it counted.
expect() {
  local run=$1 expected=$2 named
  named=$("$lab" --classify "$work/$run")
  [[ $named == "$expected" ]] || fail "$run is named '$named', not '$expected'"
}

sweep=$(test_sweep 0 1 2)
good_took=$(delivered 1)$'\n'$(accepted 0 1 0xB0 65)
test_took=$(delivered 0)$'\n'$(accepted 1 0 0xA0 1)
replied="$sweep$TEST9 Data transmitted OK\n$TEST10 Received a message from 0 \n"
whole="$replied *****     BOARD IS OK     *****\n"
make_run complete "$whole" "Data transmitted OK\n" "$test_took" "$good_took"
expect complete "complete|missed=0 echoes=2"

make_run missed "$(test_sweep 0 1)$TEST9" "" "" ""
expect missed "missed|missed=1 echoes=2"
make_run extra "$(test_sweep 0 1 2 7)$TEST9" "" "" ""
expect extra "missed|missed=0 echoes=2"
make_run unfinished "$(test_sweep 0)" "" "" ""
expect unfinished "failed|missed=0 echoes=2"

make_run stalled "$sweep$TEST9" "Failed to transmit FE \n" "" "$good_took"
touch "$work/stalled/stalled"
expect stalled "stalled, delivered|missed=0 echoes=2"
make_run stalled-undelivered "$sweep$TEST9" "**** Failed during receive FD \n" "" ""
touch "$work/stalled-undelivered/stalled"
expect stalled-undelivered "stalled|missed=0 echoes=2"

make_run test-false-failure \
  "$sweep$TEST9**Error message not acknowledged - transporter return code = FE \n\n" \
  "Failed to transmit FE \n" "" "$good_took"
expect test-false-failure "false failure|missed=0 echoes=2"
make_run good-false-failure "$replied" \
  "Failed to transmit FE \n" "$test_took" "$good_took"
expect good-false-failure "false failure|missed=0 echoes=2"

make_run test-false-success "$sweep$TEST9 Data transmitted OK\n$TEST10" "" "" ""
expect test-false-success "false success|missed=0 echoes=2"
make_run good-false-success "$whole" "Data transmitted OK\n" "" "$good_took"
expect good-false-success "false success|missed=0 echoes=2"

make_run double "$whole" "Data transmitted OK\n" "$test_took" \
  "$good_took"$'\n'"$(accepted 0 1 0xB0 66)"
expect double "double delivery|missed=0 echoes=2"
make_run repeated-verdict "$whole" "Data transmitted OK\n" "$test_took" \
  "$good_took"$'\n'"$good_took"
expect repeated-verdict "complete|missed=0 echoes=2"

make_run true-failure \
  "$sweep$TEST9 Data transmitted OK\n${TEST10}Failed during receive transporter return code FD \n" \
  "Failed to transmit FE \n" "" "$good_took"
expect true-failure "failed|missed=0 echoes=2"
echo "lab_test: every run is named by what went wrong"

# --- A few real round trips ---------------------------------------------------------------

mh_can_run || exit 77
# At 50 Hz the Good Station waits 4 s for the message, and a pause is 3 s.
"$lab" --bin "$bin" --runs 3 --parallel 3 --loss 30 --tick-hz 50 >"$work/lab.out" 2>&1 ||
  fail "the lab's round trips went wrong: $(cat "$work/lab.out")"
grep -q -x -F '| loss 30 %, 3 hosts | 3 | 0 % | 0 | 0 | 0 | 0 | 0 |' "$work/lab.out" ||
  fail "no row of the lab's table in: $(cat "$work/lab.out")"
[[ $(grep -c '^run .*: complete; ' "$work/lab.out") == 3 ]] ||
  fail "not every round trip was complete: $(cat "$work/lab.out")"
echo "lab_test: 3 round trips across hosts at 30 % loss, each complete"
