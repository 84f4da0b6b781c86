#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in three stages:
#
#   1. build/        the program as it ships (gcc, -O2 -g): every test.
#   2. build-asan/   the same sources with AddressSanitizer, LeakSanitizer and
#                    UndefinedBehaviorSanitizer (clang, NIMBREL_SANITIZE=ON):
#                    every test but those labelled "heavy" (the kill loop and
#                    the fault injection at every write, which stage 1 runs).
#                    A memory fault, a leak or undefined behaviour fails the
#                    test it happens in.
#   3. fuzz/run.sh --ci   each fuzz target for a few seconds on its corpus.
#   4. tools/lint.sh      layout and clang-tidy checks of what the last commit
#                         changed (seconds for a small commit).
#
# A failed build stops the run; a failed test stage does not keep the next
# stages from running, and the run fails at the end. The last lines of the
# log name every stage that failed, each failed test with how it failed
# (Failed, Timeout for one stopped at its time limit, SEGFAULT, ...) and each
# fuzz target that found something; a run stopped by a failed build names the
# step it stopped at.
#
# What each stage costs, measured from a clean folder on the development
# machine (16 shared cores under a load of about 40, so the CPU times are on
# the high side), and what that makes on a 2-core CI machine (CPU time / 2
# for the builds, the tests' summed times / 2 for the tests):
#
#   stage                      CPU time   wall here           2 cores, about
#   1 build (gcc -O2 -g)       33 min     13 min at -j6       16 min
#   1 tests, 409               13 min     2.2 min at -j6       6.5 min
#   2 build (clang -O1,        25 min     11 min at -j6       13 min
#     line tables; gcc -O2 -g would take 59)
#   2 tests, 403               13 min     2.3 min at -j6       6.5 min
#   3 fuzz build + 9 x 4 s      5 min     2.8 min at -j6       3 min
#   whole run                                                 45 min
#
# So a clean 2-core run takes longer than 30 minutes, almost all of it in
# compiling; a CI cache of the build folders (or ccache) brings a run after a
# small change well under it.
#
# NIMBREL_JOBS sets how many compilers and tests run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${NIMBREL_JOBS:-$(nproc)}"
export NIMBREL_JOBS="$jobs"
failed=()
failed_tests() {   # folder: its failed tests, one a line, as ctest's summary names them
  local out="$1/Testing/ctest-output.log"
  if grep -q '^The following tests FAILED:' "$out" 2>/dev/null; then
    sed -n '/^The following tests FAILED:/,$p' "$out" | grep -E '^[[:space:]]+[0-9]+ - ' |
      sed -E "s|^[[:space:]]+|$1: failed test |" || true
  else
    echo "$1: ctest failed without naming a test (see its output above)"
  fi
}
# What failed comes last, so the tail of a long log shows it.
report_failures() {
  local stage
  for stage in "${failed[@]}"; do
    case "$stage" in
      "stage 1 tests") failed_tests build ;;
      "stage 2 sanitizer tests") failed_tests build-asan ;;
      "stage 3 fuzz")
        grep -E '^[a-z_]+: FAILED' build-fuzz/run-output.log | sed 's|^|fuzz target |' ||
          echo "fuzz: the build or the seeds failed before any target ran (see above)" ;;
    esac
  done
  printf 'FAILED: %s\n' "${failed[@]}"
}
# The step running now: a step that stops the run (a failed build) is named
# after what failed before it.
step="dependencies (tools/deps.sh)"
trap 'status=$?; if [ $status -ne 0 ] && [ -z "${reported:-}" ]; then failed+=("$step, which stopped the run (status $status)"); report_failures >&2; fi' EXIT
bash tools/deps.sh

export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"; chmod 700 "$XDG_RUNTIME_DIR"
# Qt programs, including the listing of their tests, use the offscreen
# platform unless a test asks for the X display itself.
export QT_QPA_PLATFORM=offscreen
# ctest's output is kept in <folder>/Testing/ctest-output.log, whose summary
# names each failed test with how it failed.
run_ctest() {   # folder, then ctest's own arguments
  local folder=$1
  shift
  rm -f "$folder/Testing/Temporary/LastTestsFailed.log" "$folder/Testing/ctest-output.log"
  mkdir -p "$folder/Testing"
  (cd "$folder" && xvfb-run -a -s "-screen 0 1280x800x24" \
     ctest --output-on-failure --timeout 300 -j"$jobs" "$@") 2>&1 | tee "$folder/Testing/ctest-output.log"
}

echo "== stage 1: build/, every test"
step="stage 1 build (build/)"
bash tools/build.sh
step="stage 1 tests (build/)"
run_ctest build || failed+=("stage 1 tests")

echo "== stage 2: build-asan/, every test but the heavy ones, under the sanitizers"
step="stage 2 build (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNIMBREL_SANITIZE=ON -DNIMBREL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
step="stage 2 sanitizer tests (build-asan/)"
(
  # Child processes the tests start (companions, the save loop) inherit these.
  export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1"
  export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_ctest build-asan -LE heavy
) || failed+=("stage 2 sanitizer tests")

echo "== stage 3: fuzz targets"
step="stage 3 fuzz"
mkdir -p build-fuzz
bash fuzz/run.sh --ci 2>&1 | tee build-fuzz/run-output.log || failed+=("stage 3 fuzz")

echo "== stage 4: lint of the last commit"
step="stage 4 lint"
bash tools/lint.sh || failed+=("stage 4 lint")

reported=1
if [ ${#failed[@]} -gt 0 ]; then
  report_failures >&2
  exit 1
fi
echo "all stages passed"
