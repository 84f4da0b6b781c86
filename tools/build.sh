#!/usr/bin/env bash
# Configures and builds into build/ (the program folder is build/bin/).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DNIMBREL_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
