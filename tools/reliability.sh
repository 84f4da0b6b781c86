#!/usr/bin/env bash
# The proof under faults in one command: builds and runs the reliability
# suites (tamper sweep, kills during saves, secrets at rest, fault injection
# through every writer, a really full disk), prints the figures they record,
# then runs the fuzz campaign with AddressSanitizer and UndefinedBehaviorSanitizer.
#   tools/reliability.sh           the campaign: 1000 kills, FUZZ_SECONDS (300) per fuzz target
#   tools/reliability.sh --short   the suites as CI runs them and each fuzz target for a few seconds
#   tools/reliability.sh --no-fuzz the campaign's suites without the fuzz targets
# NIMBREL_BUILD names the build folder (build/ by default).
# The suites' figures land in <build>/reliability/*.xml, the fuzz logs in
# build-fuzz/fuzz_<target>.log. Exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
short=0
fuzz=1
for arg in "$@"; do
  case "$arg" in
    --short) short=1 ;;
    --no-fuzz) fuzz=0 ;;
    *) echo "usage: $0 [--short] [--no-fuzz]" >&2; exit 2 ;;
  esac
done
build="${NIMBREL_BUILD:-build}"

bash tools/deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
suites=(test_reliability test_save_crash test_fault_injection test_full_disk)
cmake --build "$build" -j"$(nproc)" --target "${suites[@]}" reliability_save_loop

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"; chmod 700 "$XDG_RUNTIME_DIR"
[ $short -eq 0 ] && export NIMBREL_KILLS="${NIMBREL_KILLS:-1000}"
out=$build/reliability
mkdir -p "$out"
status=0
for s in "${suites[@]}"; do
  "$build"/tests/bin/$s --gtest_output="xml:$out/$s.xml" || status=1
done

# The figures each test recorded with RecordProperty.
python3 - "$out"/*.xml <<'EOF' || true
import sys, xml.etree.ElementTree as ET
for path in sys.argv[1:]:
    for case in ET.parse(path).iter("testcase"):
        figures = [(p.get("name"), p.get("value")) for p in case.iter("property")]
        if figures:
            print(f"{case.get('classname')}.{case.get('name')}: " + ", ".join(f"{k} {v}" for k, v in figures))
EOF

if [ $fuzz -eq 1 ]; then
  if [ $short -eq 1 ]; then
    bash fuzz/run.sh --ci || status=1
  else
    bash fuzz/run.sh || status=1
  fi
fi
exit $status
