#!/usr/bin/env bash
# Installs what is missing, builds, and starts Nimbrel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" build/bin/nimbrel
fi
exec build/bin/nimbrel
