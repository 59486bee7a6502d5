#!/usr/bin/env bash
# Scores the package's systemd unit with systemd-analyze's offline security check and fails when
# its exposure is above the bound: a sandbox option lost from the unit shows here.
# Usage: unit_security_test.sh SYSTEMD_ANALYZE UNIT_FILE MAX_EXPOSURE
set -euo pipefail
analyze=$1
unit=$2
max=$3
[[ -f $unit ]] || { echo "unit_security: $unit is missing" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# systemd-analyze names the result after the file; keep the unit's name.
cp "$unit" "$scratch/movraradioagent.service"
out=$("$analyze" security --offline=yes --no-pager "$scratch/movraradioagent.service" 2>&1) || true
score=$(sed -n 's/.*Overall exposure level for movraradioagent.service: \([0-9.]*\).*/\1/p' <<<"$out")
[[ -n $score ]] || { echo "$out" >&2; echo "unit_security: no score in the output above" >&2; exit 1; }
echo "exposure $score (at most $max)"
if awk -v s="$score" -v m="$max" 'BEGIN { exit !(s > m) }'; then
  grep -F '✗' <<<"$out" >&2 || true
  echo "unit_security: the unit's exposure $score is above $max" >&2
  exit 1
fi
