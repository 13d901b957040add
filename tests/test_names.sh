#!/usr/bin/env bash
# Every test's name, and the parameter GoogleTest shows beside it, reads as words: no case of a
# table shown as its raw bytes ("40-byte object <6A-36 ...>"), which differ from build to build,
# and nothing but printable text.
#
#   test_names.sh BUILD_FOLDER
set -euo pipefail
export LC_ALL=C
listing=$(ctest --test-dir "$1" -N)
count=$(grep -c -E '^ *Test +#[0-9]+: ' <<<"$listing" || true)
[ "$count" -gt 0 ] || { echo "ctest lists no tests in $1" >&2; exit 1; }
raw=$(grep -E '^ *Test +#[0-9]+: ' <<<"$listing" | grep -E -- '-byte object <|[[:cntrl:]]' || true)
if [ -n "$raw" ]; then
  echo "tests shown by their bytes, not by a name (a PrintTo or a name generator fixes it):" >&2
  echo "$raw" | cut -c 1-200 >&2
  exit 1
fi
echo "$count test names, each shown by its name"
