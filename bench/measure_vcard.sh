#!/bin/bash
# Whole-process times of nimbrel-cli's vCard import and export against the
# comma-separated ones for the same contacts, at 10 000 and 100 000 contacts:
# the median of 5 runs each.
#   bash bench/measure_vcard.sh [BUILD_DIR]
# Export: the address book of N contacts (cli_bench_data) as csv and as vCard
# (every contact already has its UID, as from the second export on). Import:
# both export files into a fresh address book holding only the first-use
# content, --policy add.
set -euo pipefail
build=${1:-build}
source "$(dirname "$0")/measure_common.sh"

declare -A result
empty=$work/home-empty
"$gen" "$empty" 0 "$pw"
cp -a "$empty/Quorvel" "$empty/Quorvel.orig"
for n in 10000 100000; do
  home=$work/home-$n
  "$gen" "$home" "$n" "$pw"
  export XDG_DATA_HOME=$home
  prepare=""
  # The first vCard export gives every contact its UID and saves the store.
  printf '%s\n' "$pw" | "$cli" contacts export --format vcard --force "$work/book-$n.vcf" 2> /dev/null
  result[csvout,$n]=$(median "$cli" contacts export --format csv --force "$work/book-$n.csv")
  result[vcfout,$n]=$(median "$cli" contacts export --format vcard --force "$work/book-$n.vcf")
  export XDG_DATA_HOME=$empty
  prepare="rm -rf '$empty/Quorvel'; cp -a '$empty/Quorvel.orig' '$empty/Quorvel'"
  result[csvin,$n]=$(median "$cli" contacts import "$work/book-$n.csv" --policy add)
  result[vcfin,$n]=$(median "$cli" contacts import "$work/book-$n.vcf" --policy add)
done
printf '| command | 10 000 | 100 000 |\n|---|---|---|\n'
for row in "csvout:contacts export --format csv" "vcfout:contacts export --format vcard" \
           "csvin:contacts import FILE.csv (--policy add)" "vcfin:contacts import FILE.vcf (--policy add)"; do
  k=${row%%:*}
  printf '| %s | %.2f s | %.2f s |\n' "${row#*:}" "${result[$k,10000]}" "${result[$k,100000]}"
done
