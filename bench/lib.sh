# shellcheck shell=bash
# Helpers the benchmark scripts share (sourced). Besides its own lines, each script prints
#   RESULT CASE RATIO   the other tool's time / ours for one run of a case (above 1: we are faster)
#   RSS KIB             the peak resident memory of one of our processes
# which bench/run.sh collects into its table.

# bench_seconds CMD...: the wall seconds of a command; its output is dropped, its errors shown
# when it fails.
bench_seconds() {
  local t0 t1 err
  err=$(mktemp)
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>"$err" || { cat "$err" >&2; rm -f "$err"; return 1; }
  t1=$(date +%s.%N)
  rm -f "$err"
  echo "$t1 - $t0" | bc -l
}

# bench_measured RSS_FILE CMD...: runs one of our processes, its peak resident KiB into RSS_FILE.
bench_measured() {
  local file=$1
  shift
  /usr/bin/time -f %M -o "$file" "$@"
}

# bench_rss RSS_FILE: the RSS line of a bench_measured run.
bench_rss() { [[ -s $1 ]] && printf 'RSS %s\n' "$(tail -1 "$1")"; }

# bench_result CASE THEIRS OURS: the RESULT line of one run (times, or rates inverted by the caller).
bench_result() { printf 'RESULT %s %.4f\n' "$1" "$(echo "$2 / $3" | bc -l)"; }

# bench_runs: how many times each case runs in one invocation.
bench_runs() { echo "${RUNS:-1}"; }

# bench_min A B
bench_min() { echo "if ($1 < $2) $1 else $2" | bc -l; }

# bench_start_peer SCRIPT DIR [--port]: starts a test server (tests/peers) and prints its
# KEY=VALUE lines; with --port it is given a free port (free_port of tests/peers/lib.sh). On a
# shared machine a free port can be taken before the server binds it, so a failed start is
# tried twice more.
bench_start_peer() {
  local script=$1 dir=$2 out try args
  for try in 1 2 3; do
    args=()
    [[ ${3:-} == --port ]] && args=("$(free_port)")
    if out=$("$script" start "$dir" "${args[@]}"); then
      printf '%s\n' "$out"
      return 0
    fi
    "$script" stop "$dir" >/dev/null 2>&1 || true
    sleep "$try"
  done
  echo "$(basename "$script") did not start" >&2
  return 1
}

# bench_in_turns RUN OURS THEIRS ARGS...: runs the functions OURS and THEIRS with ARGS and keeps
# the seconds they print in bench_ours and bench_theirs; ours goes first on odd runs, so neither
# always meets the other's cache state, and each starts without dirty pages of the one before.
bench_in_turns() {
  local run=$1 ours=$2 theirs=$3
  shift 3
  sync
  if ((run % 2)); then bench_ours=$("$ours" "$@"); sync; fi
  bench_theirs=$("$theirs" "$@")
  if ((run % 2 == 0)); then sync; bench_ours=$("$ours" "$@"); fi
}
