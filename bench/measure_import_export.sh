#!/bin/bash
# Whole-process contact import and export of nimbrel-cli against abook's
# --convert of the same contacts, measured in one run: the median of 5 runs
# each (the two programs' runs alternating; see ROUNDS below), at 1 and
# 100 000 contacts, and the data cost (100 000 minus 1, which takes out each
# program's fixed cost: for nimbrel-cli the login's key derivation). Also the
# peak resident memory of nimbrel-cli's exports and import at 100 000
# contacts.
#   bash bench/measure_import_export.sh [BUILD_DIR]
# ROUNDS=N takes the median of N runs instead (an odd number; more rounds
# steady the figures on a machine shared with other work).
# Import: cli_bench_data's import.csv of N contacts into a fresh address book
# holding only the first-use content (--policy add); abook converts the same
# file from csv into its own format. Export: the address book of N contacts
# as csv and HTML; abook converts its book of the same N contacts into csv
# and HTML.
set -euo pipefail
build=${1:-build}
source "$(dirname "$0")/measure_common.sh"
command -v abook > /dev/null || { echo "abook is not installed (apt-get install abook)" >&2; exit 1; }
# abook reads no configuration of the user who measures.
export HOME=$work

rounds=${ROUNDS:-5}
declare -A result
# Rounds of nimbrel-cli's command and then abook's, one after the
# other, so that a change in the machine's load meets both alike; sets
# result[OURS,n] and result[THEIRS,n] to the medians.
#   pair OURS THEIRS n OURS_BEFORE THEIRS_BEFORE -- CLI_ARGS... -- ABOOK_ARGS...
pair() {
  local ours=$1 theirs=$2 n=$3 ours_before=$4 theirs_before=$5
  shift 6
  local cli_args=() abook_args=()
  while [ "$1" != "--" ]; do cli_args+=("$1"); shift; done
  shift
  abook_args=("$@")
  local a=() b=()
  for _ in $(seq "$rounds"); do
    a+=("$(time_once "$ours_before" "$pw" "$cli" "${cli_args[@]}")")
    b+=("$(time_once "$theirs_before" "" abook "${abook_args[@]}")")
  done
  local middle=$(((rounds + 1) / 2))
  result[$ours,$n]=$(printf '%s\n' "${a[@]}" | sort -n | sed -n "${middle}p")
  result[$theirs,$n]=$(printf '%s\n' "${b[@]}" | sort -n | sed -n "${middle}p")
}

empty=$work/home-empty
"$gen" "$empty" 0 "$pw"
cp -a "$empty/Quorvel" "$empty/Quorvel.orig"
restore_empty="rm -rf '$empty/Quorvel'; cp -a '$empty/Quorvel.orig' '$empty/Quorvel'"
for n in 1 100000; do
  home=$work/home-$n
  "$gen" "$home" "$n" "$pw"
  abook --convert --informat csv --infile "$home/import.csv" --outformat abook --outfile "$work/book-$n.abook"

  export XDG_DATA_HOME=$home
  # abook never writes over a file: each of its runs starts without its output.
  pair csvout abcsv "$n" "" "rm -f '$work/abook-$n.csv'" -- \
    contacts export --format csv --force "$work/out-$n.csv" -- \
    --convert --informat abook --infile "$work/book-$n.abook" --outformat csv --outfile "$work/abook-$n.csv"
  pair htmout abhtm "$n" "" "rm -f '$work/abook-$n.htm'" -- \
    contacts export --format html --force "$work/out-$n.htm" -- \
    --convert --informat abook --infile "$work/book-$n.abook" --outformat html --outfile "$work/abook-$n.htm"
  export XDG_DATA_HOME=$empty
  pair csvin abin "$n" "$restore_empty" "rm -f '$work/abook-in-$n.abook'" -- \
    contacts import "$home/import.csv" --policy add -- \
    --convert --informat csv --infile "$home/import.csv" --outformat abook --outfile "$work/abook-in-$n.abook"
done
export XDG_DATA_HOME=$work/home-100000
rss_csv=$(peak_rss "$cli" contacts export --format csv --force "$work/rss.csv")
rss_htm=$(peak_rss "$cli" contacts export --format html --force "$work/rss.htm")
export XDG_DATA_HOME=$empty
prepare=$restore_empty
rss_in=$(peak_rss "$cli" contacts import "$work/home-100000/import.csv" --policy add)

printf '| command | 1 | 100 000 | data cost | abook data cost | ratio |\n|---|---|---|---|---|---|\n'
for row in "csvin:abin:contacts import FILE.csv (--policy add)" "csvout:abcsv:contacts export --format csv" \
           "htmout:abhtm:contacts export --format html"; do
  k=${row%%:*}
  rest=${row#*:}
  a=${rest%%:*}
  ours=$(echo "${result[$k,100000]} - ${result[$k,1]}" | bc)
  theirs=$(echo "${result[$a,100000]} - ${result[$a,1]}" | bc)
  printf '| %s | %.2f s | %.2f s | %.2f s | %.2f s | %.2f |\n' "${rest#*:}" "${result[$k,1]}" \
    "${result[$k,100000]}" "$ours" "$theirs" "$(echo "scale=3; $ours / $theirs" | bc)"
done
printf '\n| peak RSS at 100 000 contacts | MiB |\n|---|---|\n'
printf '| contacts export --format csv | %s |\n| contacts export --format html | %s |\n' "$rss_csv" "$rss_htm"
printf '| contacts import FILE.csv | %s |\n' "$rss_in"
