#!/usr/bin/env bash
# Runs one fuzz target for VARNEL_FUZZ_SECONDS (default 15) from its committed corpus.
# New inputs go to a scratch folder in the build tree, never into the committed corpus; a
# crash leaves its input there as crash-* and fails the run.
set -uo pipefail
target=$1 corpus=$2 work=$3
seconds=${VARNEL_FUZZ_SECONDS:-15}
mkdir -p "$work/new"
rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
# One input may take 25 s on a loaded machine before it counts as a hang.
"$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/new" "$corpus" >"$work/log" 2>&1
status=$?
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log"
if ((status != 0)); then
  echo "fuzz: $(basename "$target") failed with status $status; the input is in $work" >&2
  tail -n 60 "$work/log" >&2
fi
exit "$status"
