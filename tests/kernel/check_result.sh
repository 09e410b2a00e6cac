#!/bin/sh
# SPDX-License-Identifier: Zlib
# One case's test: its line in the results file a machine's boot test wrote.
# A line names the case or a group it belongs to ("nfs3" for nfs3.root.keys,
# "*" for all): any FAIL line fails the case, else a skip line skips it
# (exit 77), else its ok line passes it; no line fails it.
#
#   check_result.sh RESULTS CASE BOOT_TEST
[ $# -eq 3 ] || { echo "usage: check_result.sh RESULTS CASE BOOT_TEST" >&2; exit 2; }
results=$1 case=$2 boot=$3
if [ ! -f "$results" ]; then
  echo "no results: $boot did not write $results"
  exit 1
fi
awk -v want="$case" -v boot="$boot" '
  function covers(name) { return name == "*" || name == want || index(want, name ".") == 1 }
  { name = $2; sub(/:$/, "", name) }
  ($1 == "ok" || $1 == "FAIL" || $1 == "skip") && covers(name) { print; seen[$1] = 1 }
  END {
    if (seen["FAIL"]) exit 1
    if (seen["skip"]) exit 77
    if (seen["ok"]) exit 0
    print "no result for " want ": the machine stopped before it (see " boot ")"
    exit 1
  }' "$results"
