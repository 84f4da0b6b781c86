#!/bin/bash
# Whole-process times of nimbrel-cli as a user runs it (password piped in,
# output to a file), at 10 000 and 100 000 items: the median of 5 runs each.
#   bash tests/companions/cli/measure_cli.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
source "$(dirname "$0")/../../../bench/measure_common.sh"

printf '| command | 10 000 | 100 000 |\n|---|---|---|\n' > "$work/table"
declare -A result
for n in 10000 100000; do
  home=$work/home-$n
  "$gen" "$home" "$n" "$pw"
  cp -a "$home/Quorvel" "$home/Quorvel.orig"
  export XDG_DATA_HOME=$home
  fresh="rm -rf '$home/Quorvel'; cp -a '$home/Quorvel.orig' '$home/Quorvel'"
  prepare=""
  result[export,$n]=$(median "$cli" contacts export --format csv --force "$work/export.csv")
  prepare=$fresh
  result[import,$n]=$(median "$cli" contacts import "$home/import.csv" --policy add)
  eval "$fresh"
  prepare=""
  result[csearch,$n]=$(median "$cli" contacts search needle-last)
  result[psearch,$n]=$(median "$cli" passbox search needle-last)
done
for row in "export:contacts export --format csv" "import:contacts import (--policy add)" \
           "csearch:contacts search (hit in the last contact)" "psearch:passbox search (hit in the last entry)"; do
  k=${row%%:*}
  printf '| %s | %.2f s | %.2f s |\n' "${row#*:}" "${result[$k,10000]}" "${result[$k,100000]}" >> "$work/table"
done
cat "$work/table"
