#!/usr/bin/env bash
# The engine's RunJob on a stored local-to-local pair next to `cp -r` and `rclone copy` (the same
# worker count) on three data sets, then a no-op re-run of an up-to-date tree against rclone's.
# Prints times, ratios (their time / ours: above 1 means we are faster) and our peak memory; the
# figure is the last line. Our time is RunJob's own (a job runs inside a server that is already
# up); the driver process's wall time, start-up included, is shown beside it. Data sets live in
# /tmp and are removed afterwards.
# Usage: bench/transfer.sh [BUILD_DIR]   (a Release build; the target transfer_bench is built)
# Sizes: BIG_COUNT x BIG_MIB, MANY_COUNT x 1 MiB, SMALL_COUNT files of 1-8 KiB (a count of 0
# leaves the set out); ROUNDS (or RUNS) rounds, the best of them shown. Every round also prints
# its ratios as RESULT lines, and each of our runs its peak memory as an RSS line (bench/lib.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=${1:-$here/../build/release}
streams=${STREAMS:-4}
rounds=${ROUNDS:-$(bench_runs)}
big_count=${BIG_COUNT:-4} big_mib=${BIG_MIB:-1024}
many_count=${MANY_COUNT:-1000} small_count=${SMALL_COUNT:-20000}

cmake --build "$build" --target transfer_bench >/dev/null
bin="$build/bench/transfer/transfer_bench"
command -v rclone >/dev/null || { echo "rclone is missing (scripts/deps/bench.txt)" >&2; exit 1; }

work=$(mktemp -d /tmp/varnel-bench-transfer.XXXXXX)
trap 'rm -rf "$work"' EXIT
touch "$work/rclone.conf"

# Random contents, so no tool profits from sparse or compressible data.
python3 - "$work" "$big_count" "$big_mib" "$many_count" "$small_count" <<'PY'
import os, random, sys
work, big_count, big_mib, many_count, small_count = sys.argv[1], *map(int, sys.argv[2:])
def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        while size > 0:
            n = min(size, 8 << 20)
            f.write(os.urandom(n))
            size -= n
for i in range(big_count):
    write(f"{work}/src/big/file{i}.bin", big_mib << 20)
for i in range(many_count):
    write(f"{work}/src/many/f{i:04}.bin", 1 << 20)
rng = random.Random(7)
for i in range(small_count):
    write(f"{work}/src/small/d{i % 20:02}/s{i // 20 % 10}/f{i:05}.dat", rng.randint(1024, 8192))
PY
sync

now() { date +%s.%N; }
best() { if [[ -z $1 ]] || (($(echo "$2 < $1" | bc -l))); then echo "$2"; else echo "$1"; fi; }
# Each timed run starts with an empty target and no dirty pages of an earlier run.
fresh() { rm -rf "$work/out-$1"; sync; }
warm() { find "$work/src/$1" -type f -exec cat {} + >/dev/null; }

run_cp() { local t0; t0=$(now); cp -r "$work/src/$1" "$work/out-cp"; echo "$(now) - $t0" | bc -l; }
run_rclone() {
  local t0; t0=$(now)
  rclone copy --config "$work/rclone.conf" -q --transfers "$streams" --checkers "$streams" \
    "$work/src/$1" "$work/out-rclone"
  echo "$(now) - $t0" | bc -l
}
# Ours with its own database per data set: a second call is a re-run of the same stored pair.
# Prints RunJob's seconds; the process's wall seconds go to $work/wall.
run_ours() {
  local t0
  mkdir -p "$work/out-ours"  # the preflight wants the destination folder to exist
  t0=$(now)
  /usr/bin/time -f %M -o "$work/rss" "$bin" "$work/db-$1.sqlite" "$work/src/$1" "$work/out-ours" \
    "$streams" >"$work/ours.out" 2>/dev/null || { cat "$work/ours.out" >&2; exit 1; }
  echo "$(now) - $t0" | bc -l >"$work/wall"
  tail -1 "$work/rss" >>"$work/rss-all"
  bench_rss "$work/rss" >&3
  cut -d' ' -f1 "$work/ours.out"
}

# Our RSS lines go straight to the output, past the captures of run_ours.
exec 3>&1
declare -A ratio_cp ratio_rclone count=([big]=$big_count [many]=$many_count [small]=$small_count)
for set in big many small; do
  ((count[$set] > 0)) || continue
  warm "$set"
  t_cp="" t_rc="" t_ours="" wall=""
  ours_once() {
    fresh ours; rm -f "$work/db-$set.sqlite"*
    r_ours=$(run_ours "$set")
    t_ours=$(best "$t_ours" "$r_ours")
    wall=$(best "$wall" "$(cat "$work/wall")")
  }
  # The tools take turns going first, so none always meets the others' cache state.
  for round in $(seq "$rounds"); do
    if ((round % 2)); then ours_once; fi
    fresh cp; r_cp=$(run_cp "$set"); t_cp=$(best "$t_cp" "$r_cp")
    fresh rclone; r_rc=$(run_rclone "$set"); t_rc=$(best "$t_rc" "$r_rc")
    if ((round % 2 == 0)); then ours_once; fi
    bench_result "local-$set-cp" "$r_cp" "$r_ours"
    bench_result "local-$set-rclone" "$r_rc" "$r_ours"
  done
  diff -rq "$work/src/$set" "$work/out-ours" >/dev/null || { echo "$set: copy differs" >&2; exit 1; }
  ratio_cp[$set]=$(echo "$t_cp / $t_ours" | bc -l)
  ratio_rclone[$set]=$(echo "$t_rc / $t_ours" | bc -l)
  printf '%-5s cp %7.2fs  rclone %7.2fs  ours %7.2fs (process %.2fs)  cp/ours %.2f  rclone/ours %.2f  (%s)\n' \
    "$set" "$t_cp" "$t_rc" "$t_ours" "$wall" "${ratio_cp[$set]}" "${ratio_rclone[$set]}" \
    "$(cut -d' ' -f2- "$work/ours.out")"
done

# The small-file tree is up to date at both targets: a re-run finds nothing to copy.
ratio_noop=""
if ((small_count > 0)); then
  sync
  t_rc_noop="" t_ours_noop="" wall=""
  for round in $(seq "$rounds"); do
    r_rc=$(run_rclone small)
    r_ours=$(run_ours small)
    t_rc_noop=$(best "$t_rc_noop" "$r_rc")
    t_ours_noop=$(best "$t_ours_noop" "$r_ours")
    wall=$(best "$wall" "$(cat "$work/wall")")
    bench_result local-noop-rclone "$r_rc" "$r_ours"
  done
  ratio_noop=$(echo "$t_rc_noop / $t_ours_noop" | bc -l)
  printf 'no-op re-run of %d files: rclone %.2fs  ours %.2fs (process %.2fs)  rclone/ours %.2f  (%s)\n' \
    "$small_count" "$t_rc_noop" "$t_ours_noop" "$wall" "$ratio_noop" "$(cut -d' ' -f2- "$work/ours.out")"
fi

# The summary names only the sets that ran.
declare -A label=([big]="${big_count}x${big_mib}MiB" [many]="${many_count}x1MiB"
  [small]="$small_count small")
summary="ratios (their time / ours):"
for set in big many small; do
  [[ -n ${ratio_cp[$set]:-} ]] || continue
  summary+=$(printf ' %s cp %.2f rclone %.2f |' "${label[$set]}" "${ratio_cp[$set]}" \
    "${ratio_rclone[$set]}")
done
[[ -n $ratio_noop ]] && summary+=$(printf ' no-op rclone %.2f |' "$ratio_noop")
peak=$( (sort -n "$work/rss-all" 2>/dev/null || true) | tail -1)
echo "$summary peak RSS $((${peak:-0} / 1024)) MiB"
