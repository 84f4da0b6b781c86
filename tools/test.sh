#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/build.sh
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"; chmod 700 "$XDG_RUNTIME_DIR"
cd build
# Qt programs, including the listing of their tests, use the offscreen
# platform unless a test asks for the X display itself.
export QT_QPA_PLATFORM=offscreen
xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure --timeout 300 -j"$(nproc)"
cd ..
# Each fuzz target for a few seconds on its corpus, so that regressions show.
bash fuzz/run.sh --ci
