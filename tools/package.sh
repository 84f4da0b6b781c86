#!/usr/bin/env bash
# Builds the Debian package: a Release build with NIMBREL_PACKAGED=ON (its
# online update announces new releases and never writes into the program
# folder, which belongs to the package manager), packed by CPack, checked by
# lintian. Prints the path of the .deb on its last line.
#   bash tools/package.sh [BUILD_FOLDER]       (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$(pwd)"
build_dir="${1:-build-package}"
jobs="${NIMBREL_JOBS:-6}"

bash tools/deps.sh

# The publisher's public key that update lists are checked against. Without
# it the build makes a development key, and no real release list verifies.
if [ -z "${NIMBREL_UPDATE_PUBLIC_KEY:-}" ]; then
  echo "package.sh: NIMBREL_UPDATE_PUBLIC_KEY is not set; the package trusts a development key" >&2
fi

cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DNIMBREL_PACKAGED=ON \
  -DNIMBREL_UPDATE_PUBLIC_KEY="${NIMBREL_UPDATE_PUBLIC_KEY:-}" \
  -DNIMBREL_BUILD_TESTS=OFF \
  -DNIMBREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j"$jobs"

# Files in the package as the policy wants them, whatever the caller's mask.
umask 022
rm -rf "$build_dir/package"
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb="$(ls "$build_dir"/package/nimbrel_*.deb)"

# Errors fail the build; warnings are shown.
lintian --fail-on error --tag-display-limit 0 "$deb" >&2

echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
