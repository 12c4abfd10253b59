#!/usr/bin/env bash
# The SFTP and SMB handlers next to the tools a user would pick instead, against the same local
# servers (tests/peers): SFTP against `rclone copy` and OpenSSH's `sftp`, SMB against
# `smbclient`; 1,000 files of 1 MiB and one 1 GiB file, uploaded and downloaded. Prints the
# time ratio per set and direction (theirs / ours, higher is better; the SFTP ratio is against
# the faster of the two tools).
# Usage: bench/sftp/run.sh BUILD_DIR   (a Release build with the target remote_copy_bench)
# MANY and BIG_MIB shrink the sets for a quick look.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../../tests/peers
source "$peers/lib.sh"
many=${MANY:-1000}
big_mib=${BIG_MIB:-1024}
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

mkdir -p "$work/data/big" "$work/data/many"
head -c $((big_mib << 20)) /dev/urandom >"$work/data/big/one.bin"
for i in $(seq "$many"); do head -c $((1 << 20)) /dev/urandom >"$work/data/many/f$i.bin"; done

server() {  # NAME PORT: starts it and loads its KEY=VALUE lines as variables
  local line
  while IFS= read -r line; do
    [[ $line == *=* ]] && printf -v "${line%%=*}" '%s' "${line#*=}"
  done < <("$peers/$1-server.sh" start "$work/$1" "$2")
}
server sftp "$(free_port)"
server smb "$(free_port)"

seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/tool.err" || { cat "$work/tool.err" >&2; return 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
report() {  # PROTO SET DIRECTION OURS THEIRS TOOL
  printf '%-5s %-5s %-8s %-9s %7.2fs  ours %7.2fs  ratio %.2f\n' "$1" "$2" "$3" "$6" "$5" "$4" \
    "$(echo "$5 / $4" | bc -l)"
}
min() { echo "if ($1 < $2) $1 else $2" | bc -l; }

ssh_opts=(-i "$SFTP_KEY" -P "$SFTP_PORT" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o BatchMode=yes)
export RCLONE_CONFIG_VSFTP_TYPE=sftp RCLONE_CONFIG_VSFTP_HOST=127.0.0.1 \
  RCLONE_CONFIG_VSFTP_PORT=$SFTP_PORT RCLONE_CONFIG_VSFTP_USER=$SFTP_USER \
  RCLONE_CONFIG_VSFTP_PASS="$(rclone obscure "$SFTP_PASS")"
sftp_ours() {  # SET DIRECTION REMOTE_PATH LOCAL_DIR
  BENCH_PROTOCOL=sftp BENCH_HOST=127.0.0.1 BENCH_PORT=$SFTP_PORT BENCH_USER=$SFTP_USER \
    BENCH_PASS=$SFTP_PASS BENCH_PATH=$3 BENCH_DIRECTION=$2 "$bin" "$4"
}
for set in many big; do
  us=$(sftp_ours $set upload "$SFTP_ROOT/us-$set" "$work/data/$set")
  rc=$(seconds rclone copy --transfers 4 "$work/data/$set" "vsftp:$SFTP_ROOT/rc-$set")
  printf 'put -r %s %s/op-%s\n' "$work/data/$set" "$SFTP_ROOT" "$set" >"$work/put.batch"
  op=$(seconds sftp "${ssh_opts[@]}" -b "$work/put.batch" "$SFTP_USER@127.0.0.1")
  report sftp $set upload "$us" "$(min "$rc" "$op")" "best-tool"
  us=$(sftp_ours $set download "$SFTP_ROOT/us-$set" "$work/down-us-$set")
  rc=$(seconds rclone copy --transfers 4 "vsftp:$SFTP_ROOT/rc-$set" "$work/down-rc-$set")
  printf 'get -r %s/op-%s %s/down-op-%s\n' "$SFTP_ROOT" "$set" "$work" "$set" >"$work/get.batch"
  op=$(seconds sftp "${ssh_opts[@]}" -b "$work/get.batch" "$SFTP_USER@127.0.0.1")
  report sftp $set download "$us" "$(min "$rc" "$op")" "best-tool"
done

smb_ours() {  # SET DIRECTION SUBFOLDER LOCAL_DIR
  BENCH_PROTOCOL=smb BENCH_HOST=127.0.0.1 BENCH_PORT=$SMB_PORT BENCH_USER=$SMB_USER \
    BENCH_PASS=$SMB_PASS BENCH_PATH="$SMB_SHARE/$3" BENCH_DIRECTION=$2 "$bin" "$4"
}
smbc() {  # COMMANDS
  smbclient "//127.0.0.1/$SMB_SHARE" -p "$SMB_PORT" -U "$SMB_USER%$SMB_PASS" -c "$1"
}
for set in many big; do
  us=$(smb_ours $set upload "us-$set" "$work/data/$set")
  them=$(seconds smbc "prompt OFF; recurse ON; mkdir sc-$set; cd sc-$set; lcd $work/data/$set; mput *")
  report smb $set upload "$us" "$them" smbclient
  us=$(smb_ours $set download "us-$set" "$work/down-us-smb-$set")
  mkdir -p "$work/down-sc-$set"
  them=$(seconds smbc "prompt OFF; recurse ON; cd sc-$set; lcd $work/down-sc-$set; mget *")
  report smb $set download "$us" "$them" smbclient
done
