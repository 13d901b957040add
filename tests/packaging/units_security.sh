#!/usr/bin/env bash
# The services' sandbox cannot loosen unnoticed: each unit file given scores at most MAX in
# systemd-analyze security. Shows the score of each and, for one above MAX, what it is exposed
# to. Skipped (77) where systemd-analyze is missing or cannot judge a unit file offline.
#
#   units_security.sh MAX UNIT_FILE...
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing: skipped"; exit 77; }
systemd-analyze security --help 2>/dev/null | grep -q -- '--offline' ||
  { echo "systemd-analyze cannot judge unit files offline: skipped"; exit 77; }
max=$1
shift
failures=0
for unit in "$@"; do
  status=0
  report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || status=$?
  score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9]*\.[0-9]\).*/\1/p' <<<"$report")
  if [ -z "$score" ]; then
    echo "$unit: no score (status $status)" >&2
    echo "$report" >&2
    failures=$((failures + 1))
  elif awk -v score="$score" -v max="$max" 'BEGIN { exit !(score > max) }'; then
    echo "$unit: exposure $score, more than $max:" >&2
    grep '✗' <<<"$report" >&2 || true
    failures=$((failures + 1))
  else
    echo "$unit: exposure $score (at most $max)"
  fi
done
[ "$failures" -eq 0 ]
