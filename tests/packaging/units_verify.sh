#!/usr/bin/env bash
# systemd-analyze verify on the unit files given (a template through an instance of it, as
# systemd starts it), with MAN_FOLDER on the manual path for their Documentation= pages. Any
# complaint fails: a directive systemd does not know, a command that is not there, a page
# that is missing. Skipped (77) where systemd-analyze is missing.
#
#   units_verify.sh MAN_FOLDER UNIT_FILE...
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing: skipped"; exit 77; }
command -v man >/dev/null || { echo "man is missing: skipped"; exit 77; }
man_folder=$1
shift
units=()
for unit in "$@"; do
  case $unit in
    *@.service) units+=("${unit%@.service}@5.service") ;;
    *) units+=("$unit") ;;
  esac
done
status=0
complaints=$(MANPATH=$man_folder systemd-analyze verify "${units[@]}" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$complaints" ]; then
  echo "systemd-analyze verify ${units[*]}: status $status" >&2
  echo "$complaints" >&2
  exit 1
fi
echo "verified: ${units[*]}"
