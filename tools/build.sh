#!/usr/bin/env bash
# Configures and builds into build/ (the program folder is build/bin/).
# NIMBREL_JOBS sets how many compilers run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DNIMBREL_WERROR=ON >/dev/null
cmake --build build -j"${NIMBREL_JOBS:-$(nproc)}"
