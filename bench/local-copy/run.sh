#!/usr/bin/env bash
# The local handler's read-then-write next to `cp` on the same disk: one 1 GiB file, then
# 1,000 files of 1 MiB, each copied by both in alternating rounds; prints the throughput ratio
# (ours / cp, higher is better) and our peak memory.
# Usage: bench/local-copy/run.sh BUILD_DIR   (a Release build with the target local_copy_bench)
# BIG_MIB and MANY shrink the sets, ROUNDS (or RUNS) sets the rounds; each round also prints its
# ratio as a RESULT line and our peak memory as an RSS line (bench/lib.sh).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
rounds=${ROUNDS:-${RUNS:-3}}
big_mib=${BIG_MIB:-1024}
many=${MANY:-1000}
bin=${LOCAL_COPY_BENCH:-}
if [[ -z $bin ]]; then
  cmake --build "$build" --target local_copy_bench >/dev/null
  bin="$build/bench/local-copy/local_copy_bench"
fi

# On the disk of the build, not a tmpfs, so both tools copy between real files.
work=$(mktemp -d "$build/local-copy.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/big" "$work/many"
head -c $((big_mib << 20)) /dev/urandom >"$work/big/one.bin"
for i in $(seq "$many"); do head -c $((1 << 20)) /dev/urandom >"$work/many/f$i.bin"; done
sync

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }

# Every timed copy starts from an empty target with no dirty pages left behind, and the two
# take turns going first, so neither pays for the other's write-back or cache pressure.
fresh() { rm -rf "$work/out"; sync; }

# Both timed the same way, process start included.
ours_once() {
  fresh
  r_ours=$(seconds bench_measured "$work/rss" "$bin" "$work/$1" "$work/out")
  ours=$(echo "$ours + $r_ours" | bc -l)
  peak=$(($(cat "$work/rss") > peak ? $(cat "$work/rss") : peak))
  bench_rss "$work/rss"
  diff -rq "$work/$1" "$work/out" >/dev/null
}

cp_once() {
  fresh
  r_cp=$(seconds cp -r "$work/$1" "$work/out")
  theirs=$(echo "$theirs + $r_cp" | bc -l)
}

run_set() {
  local name=$1
  ours=0 theirs=0 peak=0
  for round in $(seq "$rounds"); do
    if ((round % 2)); then cp_once "$name"; ours_once "$name"; else ours_once "$name"; cp_once "$name"; fi
    bench_result "local-copy-$name" "$r_cp" "$r_ours"
  done
  printf '%-5s cp %6.2fs  ours %6.2fs  peak RSS %d KiB  ratio %.2f\n' "$name" \
    "$theirs" "$ours" "$peak" "$(echo "$theirs / $ours" | bc -l)"
  echo "$theirs / $ours" | bc -l >"$work/ratio-$name"
}

run_set big
run_set many
printf 'throughput ratio (ours/cp): %d MiB %.2f, %d x 1 MiB %.2f\n' \
  "$big_mib" "$(cat "$work/ratio-big")" "$many" "$(cat "$work/ratio-many")"
