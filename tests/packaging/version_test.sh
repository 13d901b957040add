#!/usr/bin/env bash
# The package's version, the newest entry of debian/changelog, is the project's VERSION (its
# upstream part, before any Debian revision), so the two are bumped together.
#
#   version_test.sh CHANGELOG PROJECT_VERSION
set -euo pipefail
changelog=$1 project=$2
entry=$(sed -n '1{s/^[a-z0-9.+-]* (\([^)]*\)).*/\1/p;q}' "$changelog")
[ -n "$entry" ] || { echo "$changelog: no version in its first line" >&2; exit 1; }
upstream=${entry#*:}
upstream=${upstream%-*}
if [ "$upstream" != "$project" ]; then
  echo "$changelog says $entry, the project's VERSION is $project: bump both" >&2
  exit 1
fi
echo "version $project"
