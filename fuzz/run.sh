#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, makes the seed corpora and runs
# every target for a bounded time.
#   fuzz/run.sh            a campaign: 300 s per target (FUZZ_SECONDS to change)
#   fuzz/run.sh --ci       a few seconds per target on its corpus
# Seeds come from fuzz_make_seeds and, where a target has them, from
# fuzz/corpus/<target> (recorded, kept in the repository). Corpora grow in
# build-fuzz/corpus/<target>; a crash leaves its input in
# build-fuzz/crashes/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-300}"
[ "${1:-}" = "--ci" ] && seconds="${FUZZ_SECONDS:-4}"

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$san -fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" \
  -DNIMBREL_FUZZ=ON -DNIMBREL_BUILD_TESTS=OFF -DNIMBREL_BUILD_BENCH=OFF \
  -DNIMBREL_ONLY="core;contacts;passbox;backup;update;companions;ui/widgets;platform;sync/carddav" >/dev/null
cmake --build build-fuzz -j"${NIMBREL_JOBS:-$(nproc)}" --target \
  fuzz_make_seeds fuzz_table_file fuzz_table_body fuzz_table_text fuzz_table_journal fuzz_csv fuzz_vcard fuzz_decrypt fuzz_archive fuzz_package fuzz_update_page \
  fuzz_password_import fuzz_dav_reply

out=build-fuzz
rm -rf "$out/seeds"
"$out/fuzz/fuzz_make_seeds" "$out/seeds"
mkdir -p "$out/crashes"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
tmp=$(mktemp -d /dev/shm/nimbrel-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
summary=()
for t in table_file table_body table_text table_journal csv vcard decrypt archive package update_page password_import dav_reply; do
  corpus="$out/corpus/$t"
  mkdir -p "$corpus"
  cp -n "$out/seeds/$t"/* "$corpus"/ 2>/dev/null || true
  # Replies recorded from real servers (fuzz/record_dav_replies.sh).
  cp -n "fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true
  log="$out/fuzz_$t.log"
  if TMPDIR="$tmp" "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$out/crashes/$t-" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
    summary+=("$t: $execs runs, coverage $cov, corpus $(ls "$corpus" | wc -l) inputs, no finding")
  else
    status=1
    summary+=("$t: FAILED, see $log and $out/crashes/")
    tail -40 "$log" >&2
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
