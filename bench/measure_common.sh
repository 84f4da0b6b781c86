# Shared by the whole-process measurements (bench/measure_*.sh,
# tests/companions/cli/measure_cli.sh): source it after setting `build`.
# Gives $cli, $gen, $pw, a work folder $work removed at exit, and:
#   median CMD...        median wall time in seconds of 5 runs, the password
#                        piped in; $prepare (if set) runs before each run
#   median_plain CMD...  the same without the password (another program)
#   peak_rss CMD...      peak resident memory in MiB of one run, password piped in
#   time_once BEFORE INPUT CMD...  wall time of one run
cli=$build/bin/nimbrel-cli
gen=$build/tests/bin/cli_bench_data
pw='bench password'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

# One timed run of a command; $1 is what runs before it (untimed), $2 the
# password to pipe in ("" for none).
time_once() {
  local before=$1 input=$2
  shift 2
  [ -n "$before" ] && eval "$before"
  local start end
  start=$(date +%s.%N)
  if [ -n "$input" ]; then
    printf '%s\n' "$input" | "$@" > "$work/out" 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  else
    "$@" < /dev/null > "$work/out" 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  fi
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

run_timed() {
  local input=$1
  shift
  local times=()
  for _ in 1 2 3 4 5; do
    times+=("$(time_once "${prepare:-}" "$input" "$@")")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 3p
}

median() { run_timed "$pw" "$@"; }
median_plain() { run_timed "" "$@"; }

peak_rss() {
  [ -n "${prepare:-}" ] && eval "$prepare"
  printf '%s\n' "$pw" | /usr/bin/time -f '%M' -o "$work/rss" "$@" > "$work/out" 2> "$work/err" \
    || { cat "$work/err" >&2; exit 1; }
  echo "scale=1; $(tail -1 "$work/rss") / 1024" | bc
}
