#!/usr/bin/env bash
# Formats the manual page as lintian and man do and fails on any warning: a roff slip shows
# here rather than as a lintian tag on the package or a garbled page.
# Usage: man_page_test.sh PAGE
set -euo pipefail
page=$1
[[ -f $page ]] || { echo "man_page: $page is missing" >&2; exit 1; }
out=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || { echo "$out" >&2; echo "man_page: groff failed" >&2; exit 1; }
[[ -z $out ]] || { echo "$out" >&2; echo "man_page: groff warns about $page" >&2; exit 1; }
# lintian's own call (its manpage check), at a narrow width so that long lines show too.
out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) \
  || { echo "$out" >&2; echo "man_page: man failed" >&2; exit 1; }
[[ -z $out ]] || { echo "$out" >&2; echo "man_page: man warns about $page" >&2; exit 1; }
echo "man_page: $page formats without a warning"
