#!/bin/bash
# Peak resident memory of whole processes holding 100 000 contacts and
# 100 000 password entries, counted from the moment the login's key
# derivation gave its memory back (bench/peak_after_login.py): the median of
# 5 runs each of
#  - nimbrel-cli contacts export --format csv (to its exit), at N and at 1;
#  - the program itself on its own X display (Xvfb), the password typed into
#    its login window, both pages opened: the peak once its memory has
#    settled, and the memory then.
#   bash bench/measure_memory.sh [BUILD_DIR] [COUNT] [DISPLAY_NUMBER]
set -euo pipefail
build=${1:-build}
count=${2:-100000}
dnum=${3:-84}
source "$(dirname "$0")/measure_common.sh"
sampler=$(cd "$(dirname "$0")" && pwd)/peak_after_login.py
program=$build/bin/nimbrel

med() { sort -n | sed -n 3p; }

home=$work/home-$count
"$gen" "$home" "$count" "$pw"
one=$work/home-1
"$gen" "$one" 1 "$pw"

cli_peak() {
  for _ in 1 2 3 4 5; do
    XDG_DATA_HOME=$1 /usr/bin/python3 "$sampler" exit --stdin "$pw" -- \
      "$cli" contacts export --format csv --force "$work/out.csv"
  done | med
}
echo "nimbrel-cli contacts export --format csv, peak MiB: $count: $(cli_peak "$home"), 1: $(cli_peak "$one")"

Xvfb ":$dnum" -screen 0 1280x800x24 -nolisten tcp > /dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2> /dev/null; rm -rf "$work"' EXIT
sleep 1
export DISPLAY=:$dnum QT_QPA_PLATFORM=xcb

gui_once() {
  local data=$1 cfg=$work/config
  rm -rf "$cfg" "$work/gui-home"
  mkdir -p "$cfg" "$work/gui-home"
  HOME=$work/gui-home XDG_DATA_HOME=$data XDG_CONFIG_HOME=$cfg \
    /usr/bin/python3 "$sampler" settle --pid-file "$work/gui.pid" -- "$program" > "$work/gui.out" &
  local sampler_pid=$!
  local win=""
  for _ in $(seq 1 120); do
    win=$(xdotool search --onlyvisible --name '^登录' 2> /dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.25
  done
  [ -n "$win" ] || { echo "no login window" >&2; kill "$sampler_pid"; exit 1; }
  xdotool windowactivate --sync "$win" 2> /dev/null || xdotool windowfocus --sync "$win"
  xdotool type --delay 20 "$pw"
  xdotool key Return
  wait "$sampler_pid"
  cat "$work/gui.out"
}
gui_all() {
  for _ in 1 2 3 4 5; do gui_once "$1"; done > "$work/gui.all"
  echo "peak $(cut -d' ' -f1 "$work/gui.all" | med), settled $(cut -d' ' -f2 "$work/gui.all" | med)"
}
echo "program, both stores open, MiB: $count: $(gui_all "$home"); 1: $(gui_all "$one")"
