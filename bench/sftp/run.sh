#!/usr/bin/env bash
# The SFTP and SMB handlers next to the tools a user would pick instead, against the same local
# servers (tests/peers): SFTP against `rclone copy` and OpenSSH's `sftp`, SMB against
# `smbclient`; 1,000 files of 1 MiB and one 1 GiB file, uploaded and downloaded. Prints the
# time ratio per set and direction (theirs / ours, higher is better; the SFTP ratio is against
# the faster of the two tools). The large file is also downloaded from rclone's `serve sftp`
# (a server that answers every read short), against rclone's own client.
# Usage: bench/sftp/run.sh BUILD_DIR   (a Release build with the target remote_copy_bench)
# MANY and BIG_MIB shrink the sets for a quick look; RUNS repeats each case (ours and the
# tools take turns going first); PROTOCOLS picks some of "sftp smb".
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../../tests/peers
source "$peers/lib.sh"
source "$here/../lib.sh"
runs=$(bench_runs)
many=${MANY:-1000}
big_mib=${BIG_MIB:-1024}
protocols=${PROTOCOLS:-sftp smb}
cmake --build "$build" --target remote_copy_bench >/dev/null
bin="$build/bench/remote/remote_copy_bench"

work=$(mktemp -d "$(cd "$build" && pwd)/sftp-bench.XXXXXX")
chmod 755 "$work"
cleanup() {
  "$peers/sftp-server.sh" stop "$work/sftp" >/dev/null 2>&1 || true
  "$peers/smb-server.sh" stop "$work/smb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Our SFTP handler records the server's key in the data folder's known_hosts.
export LOCALAPPDATA=$work/appdata

# A set of no files is left out.
sets=""
((many > 0)) && sets+=" many"
((big_mib > 0)) && sets+=" big"
mkdir -p "$work/data/big" "$work/data/many"
((big_mib > 0)) && head -c $((big_mib << 20)) /dev/urandom >"$work/data/big/one.bin"
for i in $(seq "$many"); do head -c $((1 << 20)) /dev/urandom >"$work/data/many/f$i.bin"; done

server() {  # NAME: starts it on a free port and loads its KEY=VALUE lines as variables
  local line out
  out=$(bench_start_peer "$peers/$1-server.sh" "$work/$1" --port) || exit 1
  while IFS= read -r line; do
    [[ $line == *=* ]] && printf -v "${line%%=*}" '%s' "${line#*=}"
  done <<<"$out"
}
for proto in $protocols; do server "$proto"; done
uses() { [[ " $protocols " == *" $1 "* ]]; }

report() {  # PROTO SET DIRECTION OURS THEIRS TOOL
  printf '%-5s %-5s %-8s %-9s %7.2fs  ours %7.2fs  ratio %.2f\n' "$1" "$2" "$3" "$6" "$5" "$4" \
    "$(echo "$5 / $4" | bc -l)"
  bench_result "$1-$2-$3" "$5" "$4"
  bench_rss "$work/rss"
}
ours() {  # BENCH_* variables set by the caller, LOCAL_DIR
  bench_measured "$work/rss" "$bin" "$1"
}

ssh_opts=(-i "${SFTP_KEY:-}" -P "${SFTP_PORT:-}" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o BatchMode=yes)
if uses sftp; then
  export RCLONE_CONFIG_VSFTP_TYPE=sftp RCLONE_CONFIG_VSFTP_HOST=127.0.0.1 \
    RCLONE_CONFIG_VSFTP_PORT=$SFTP_PORT RCLONE_CONFIG_VSFTP_USER=$SFTP_USER \
    RCLONE_CONFIG_VSFTP_PASS="$(rclone obscure "$SFTP_PASS")"
fi
sftp_ours() {  # DIRECTION SET LOCAL_DIR
  BENCH_PROTOCOL=sftp BENCH_HOST=127.0.0.1 BENCH_PORT=$SFTP_PORT BENCH_USER=$SFTP_USER \
    BENCH_PASS=$SFTP_PASS BENCH_PATH=$SFTP_ROOT/us-$2 BENCH_DIRECTION=$1 ours "$3"
}
# rclone's own server, on the same folder: SFTP_ROOT is its root.
if uses sftp; then
  export RCLONE_CONFIG_VSHORT_TYPE=sftp RCLONE_CONFIG_VSHORT_HOST=127.0.0.1 \
    RCLONE_CONFIG_VSHORT_PORT=${SFTP_SHORT_PORT:-0} RCLONE_CONFIG_VSHORT_USER=$SFTP_USER \
    RCLONE_CONFIG_VSHORT_PASS="$(rclone obscure "$SFTP_PASS")"
fi
short_ours() {  # DIRECTION SET LOCAL_DIR
  BENCH_PROTOCOL=sftp BENCH_HOST=127.0.0.1 BENCH_PORT=$SFTP_SHORT_PORT BENCH_USER=$SFTP_USER \
    BENCH_PASS=$SFTP_PASS BENCH_PATH=/us-$2 BENCH_DIRECTION=$1 ours "$3"
}
short_tools() {  # download SET
  bench_seconds rclone copy --transfers 4 "vshort:/rc-$2" "$work/down-rcs-$2"
}
sftp_tools() {  # DIRECTION SET: the faster of rclone and OpenSSH sftp
  local rc op
  if [[ $1 == upload ]]; then
    rc=$(bench_seconds rclone copy --transfers 4 "$work/data/$2" "vsftp:$SFTP_ROOT/rc-$2")
    printf 'put -r %s %s/op-%s\n' "$work/data/$2" "$SFTP_ROOT" "$2" >"$work/put.batch"
    op=$(bench_seconds sftp "${ssh_opts[@]}" -b "$work/put.batch" "$SFTP_USER@127.0.0.1")
  else
    rc=$(bench_seconds rclone copy --transfers 4 "vsftp:$SFTP_ROOT/rc-$2" "$work/down-rc-$2")
    printf 'get -r %s/op-%s %s/down-op-%s\n' "$SFTP_ROOT" "$2" "$work" "$2" >"$work/get.batch"
    op=$(bench_seconds sftp "${ssh_opts[@]}" -b "$work/get.batch" "$SFTP_USER@127.0.0.1")
  fi
  bench_min "$rc" "$op"
}

smb_ours() {  # DIRECTION SET LOCAL_DIR
  BENCH_PROTOCOL=smb BENCH_HOST=127.0.0.1 BENCH_PORT=$SMB_PORT BENCH_USER=$SMB_USER \
    BENCH_PASS=$SMB_PASS BENCH_PATH="$SMB_SHARE/us-$2" BENCH_DIRECTION=$1 ours "$3"
}
smbc() {  # COMMANDS
  smbclient "//127.0.0.1/$SMB_SHARE" -p "$SMB_PORT" -U "$SMB_USER%$SMB_PASS" -c "$1"
}
smb_tools() {  # DIRECTION SET
  if [[ $1 == upload ]]; then
    bench_seconds smbc "prompt OFF; recurse ON; mkdir sc-$2; cd sc-$2; lcd $work/data/$2; mput *"
  else
    mkdir -p "$work/down-sc-$2"
    bench_seconds smbc "prompt OFF; recurse ON; cd sc-$2; lcd $work/down-sc-$2; mget *"
  fi
}

one_case() {  # PROTO TOOL SET DIRECTION RUN LOCAL_DIR
  bench_in_turns "$5" "$1_ours" "$1_tools" "$4" "$3" "$6"
  report "$1" "$3" "$4" "$bench_ours" "$bench_theirs" "$2"
}

# Every run uploads afresh, then downloads what it uploaded; its trees go afterwards.
if uses sftp; then
  for set in $sets; do
    for run in $(seq "$runs"); do
      one_case sftp best-tool "$set" upload "$run" "$work/data/$set"
      one_case sftp best-tool "$set" download "$run" "$work/down-us-$set"
      if [[ $set == big && -n ${SFTP_SHORT_PORT:-} ]]; then
        rm -rf "$work/down-us-$set"
        one_case short rclone "$set" download "$run" "$work/down-us-$set"
      fi
      rm -rf "$SFTP_ROOT"/{us,rc,op}-"$set" "$work"/down-{us,rc,op,rcs}-"$set"
    done
  done
fi
if uses smb; then
  for set in $sets; do
    for run in $(seq "$runs"); do
      one_case smb smbclient "$set" upload "$run" "$work/data/$set"
      one_case smb smbclient "$set" download "$run" "$work/down-us-smb-$set"
      rm -rf "$SMB_ROOT"/{us,sc}-"$set" "$work"/down-{us-smb,sc}-"$set"
    done
  done
fi
