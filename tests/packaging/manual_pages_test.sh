#!/usr/bin/env bash
# The manual pages keep up with the README and its doc/ pages: every setting of their settings
# table and every fault of their fault table is described in lanboard(7), and every page renders without a
# complaint from man (where man is there).
#
#   manual_pages_test.sh SOURCE_FOLDER
set -euo pipefail
source=$1
pages=$(cat "$source/README.md" "$source"/doc/*.md)
page=$source/man/lanboard.7
failures=0

# The page's text with roff's escaped hyphens plain, one name per word.
text=$(sed 's/\\-/-/g; s/\\(en/-/g' "$page")
described() { grep -Eq "(^|[^A-Za-z0-9_-])$1([^A-Za-z0-9_-]|$)" <<<"$text"; }

settings=$(sed -n '/^| variable | meaning | default |/,/^$/p' <<<"$pages" |
  grep -Eo '^\| `LANBOARD_[A-Z_]+`' | grep -Eo 'LANBOARD_[A-Z_]+' | sort -u)
faults=$(sed -n '/^| fault | effect |/,/^$/p' <<<"$pages" | grep -Eo '^\| `[a-z-]+' |
  sed 's/^| `//' | sort -u)
[ "$(wc -w <<<"$settings")" -ge 8 ] || { echo "the pages: settings table not found" >&2; exit 1; }
[ "$(wc -w <<<"$faults")" -ge 12 ] || { echo "the pages: fault table not found" >&2; exit 1; }
for name in $settings $faults; do
  described "$name" || { echo "lanboard(7) leaves out $name" >&2; failures=$((failures + 1)); }
done

if command -v man >/dev/null; then
  for manual in "$source"/man/*.[17]; do
    complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$manual" 2>&1 >/dev/null)
    [ -z "$complaints" ] || {
      echo "$manual: $complaints" >&2
      failures=$((failures + 1))
    }
  done
fi
[ "$failures" -eq 0 ]
echo "$(wc -w <<<"$settings") settings and $(wc -w <<<"$faults") faults described"
