#!/usr/bin/env bash
# Installs the Debian packages that building, testing and screenshots need,
# only when one of them is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-svg-dev libsodium-dev libxss-dev libxi-dev libxtst-dev
      zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev qt6-translations-l10n
      xvfb xauth x11-utils fonts-wqy-microhei imagemagick argon2 python3 python3-vobject clang libclang-rt-14-dev
      dpkg-dev lintian desktop-file-utils appstream gzip xdotool dbus
      libzxcvbn-dev diceware keepassxc
      abook   # vCard files to and from another address book (tests/contacts/abook_check.py)
      radicale xandikos openssl   # the CardDAV servers the sync tests run against
      syncthing   # two devices sharing one data folder (test_syncthing_two_devices)
      gdb)   # gdb: gcore dumps the locked program in test_memory_at_lock
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
