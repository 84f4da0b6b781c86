#!/usr/bin/env bash
# Checks the C++ lines a change touches: their layout against .clang-format
# and the files against the fault-finding checks of .clang-tidy.
#   bash tools/lint.sh [BASE]   BASE: the commit to compare with (default: the
#                               last commit's parent, which is what CI checks)
# Needs a configured build/ with compile_commands.json (tools/build.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
base="${1:-}"
if [ -z "$base" ]; then
  base=$(git rev-parse -q --verify HEAD~1 || true)
fi
if [ -z "$base" ]; then
  echo "lint: no earlier commit to compare with"; exit 0
fi
mapfile -t files < <(git diff --name-only --diff-filter=AM "$base" -- '*.cpp' '*.h' | grep -v '^tests/data/' || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "lint: no C++ file changed since $base"; exit 0
fi
status=0

# Layout: only the changed lines, so older code is reformatted only when touched.
layout=$(git clang-format --quiet --diff "$base" -- "${files[@]}" || true)
if [ -n "$layout" ] && [ "$layout" != "no modified files to format" ]; then
  echo "lint: these changed lines do not follow .clang-format (git clang-format $base fixes them):"
  echo "$layout"
  status=1
fi

# Faults: every changed source file that the build compiles.
if [ ! -f build/compile_commands.json ]; then
  echo "lint: build/compile_commands.json is missing; run tools/build.sh first"; exit 1
fi
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep '\.cpp$' | while read -r f; do
  grep -q "\"file\": \"$(pwd)/$f\"" build/compile_commands.json && echo "$f"; done || true)
if [ ${#sources[@]} -gt 0 ]; then
  if ! run-clang-tidy -quiet -p build -j "$(nproc)" "${sources[@]/#/$(pwd)/}" >/tmp/nimbrel-lint.$$ 2>&1; then
    grep -E 'error:|warning:' -A3 /tmp/nimbrel-lint.$$ | head -200
    status=1
  fi
  rm -f /tmp/nimbrel-lint.$$
fi
[ $status -eq 0 ] && echo "lint: ${#files[@]} changed file(s) clean"
exit $status
