#!/usr/bin/env bash
# The local handler's read-then-write next to `cp` on the same disk: one 1 GiB file, then
# 1,000 files of 1 MiB, each copied by both in alternating rounds; prints the throughput ratio
# (ours / cp, higher is better) and our peak memory.
# Usage: bench/local-copy/run.sh BUILD_DIR   (a Release build with the target local_copy_bench)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
rounds=${ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)
bin=${LOCAL_COPY_BENCH:-}
if [[ -z $bin ]]; then
  cmake --build "$build" --target local_copy_bench >/dev/null
  bin="$build/bench/local-copy/local_copy_bench"
fi

# On the disk of the build, not a tmpfs, so both tools copy between real files.
work=$(mktemp -d "$build/local-copy.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/big" "$work/many"
head -c $((1 << 30)) /dev/urandom >"$work/big/one.bin"
for i in $(seq 1000); do head -c $((1 << 20)) /dev/urandom >"$work/many/f$i.bin"; done
sync

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }

# Every timed copy starts from an empty target with no dirty pages left behind, and the two
# take turns going first, so neither pays for the other's write-back or cache pressure.
fresh() { rm -rf "$work/out"; sync; }

# Both timed the same way, process start included.
ours_once() {
  fresh
  ours=$(echo "$ours + $(seconds /usr/bin/time -f '%M' -o "$work/rss" "$bin" "$work/$1" "$work/out")" | bc -l)
  peak=$(($(cat "$work/rss") > peak ? $(cat "$work/rss") : peak))
  diff -rq "$work/$1" "$work/out" >/dev/null
}

cp_once() {
  fresh
  theirs=$(echo "$theirs + $(seconds cp -r "$work/$1" "$work/out")" | bc -l)
}

run_set() {
  local name=$1
  ours=0 theirs=0 peak=0
  for round in $(seq "$rounds"); do
    if ((round % 2)); then cp_once "$name"; ours_once "$name"; else ours_once "$name"; cp_once "$name"; fi
  done
  printf '%-5s cp %6.2fs  ours %6.2fs  peak RSS %d KiB  ratio %.2f\n' "$name" \
    "$theirs" "$ours" "$peak" "$(echo "$theirs / $ours" | bc -l)"
  echo "$theirs / $ours" | bc -l >"$work/ratio-$name"
}

run_set big
run_set many
printf 'throughput ratio (ours/cp): 1 GiB %.2f, 1000 x 1 MiB %.2f\n' \
  "$(cat "$work/ratio-big")" "$(cat "$work/ratio-many")"
