#!/usr/bin/env bash
# The S3, FTP (explicit TLS) and WebDAV (HTTPS, Basic) handlers next to `rclone copy` against
# the same local servers (tests/peers): 1,000 files of 1 MiB, then one 1 GiB file, uploaded by
# both; prints the time ratio per protocol and set (rclone / ours, higher is better).
# Usage: bench/remote/run.sh BUILD_DIR   (a Release build with the target remote_copy_bench)
# MANY and BIG_MIB shrink the sets for a quick look; RUNS repeats each case (ours and rclone
# take turns going first); PROTOCOLS picks some of "s3 ftp webdav".
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../../tests/peers
source "$here/../lib.sh"
runs=$(bench_runs)
protocols=${PROTOCOLS:-s3 ftp webdav}
many=${MANY:-1000}
big_mib=${BIG_MIB:-1024}
bin=${REMOTE_COPY_BENCH:-}
if [[ -z $bin ]]; then
  cmake --build "$build" --target remote_copy_bench >/dev/null
  bin="$build/bench/remote/remote_copy_bench"
fi

work=$(mktemp -d "$(cd "$build" && pwd)/remote-copy.XXXXXX")
# The servers drop to their own users, who must reach their folders.
chmod 755 "$work"
cleanup() {
  for s in s3 ftp webdav; do "$peers/$s-server.sh" stop "$work/$s" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A set of no files is left out.
sets=""
((many > 0)) && sets+=" many"
((big_mib > 0)) && sets+=" big"
mkdir -p "$work/data/big" "$work/data/many"
((big_mib > 0)) && head -c $((big_mib << 20)) /dev/urandom >"$work/data/big/one.bin"
for i in $(seq "$many"); do head -c $((1 << 20)) /dev/urandom >"$work/data/many/f$i.bin"; done

# server NAME: starts it and loads its KEY=VALUE lines as NAME_KEY variables.
server() {
  local line out
  out=$(bench_start_peer "$peers/$1-server.sh" "$work/$1") || exit 1
  while IFS= read -r line; do
    [[ $line == *=* ]] && printf -v "${1}_${line%%=*}" '%s' "${line#*=}"
  done <<<"$out"
}
for proto in $protocols; do server "$proto"; done

# rclone's S3 client refuses a CA bundle given through the environment for plain HTTP.
unset AWS_CA_BUNDLE

ours() {  # PROTO SET BASE, endpoint in BENCH_* variables set by the caller
  BENCH_PROTOCOL=$1 BENCH_PATH=$3 bench_measured "$work/rss" "$bin" "$work/data/$2"
}

report() {  # PROTO SET OURS THEIRS
  printf '%-7s %-5s rclone %7.2fs  ours %7.2fs  ratio %.2f\n' "$1" "$2" "$4" "$3" \
    "$(echo "$4 / $3" | bc -l)"
  bench_result "$1-$2-upload" "$4" "$3"
  bench_rss "$work/rss"
}

# compare PROTO SET RUN OURS_BASE RCLONE_TARGET: one timed upload by each (ours through
# ours_PROTO SET BASE); both trees are removed afterwards.
compare() {
  bench_in_turns "$3" "ours_$1" rclone_upload "$2" "$4" "$5"
  report "$1" "$2" "$bench_ours" "$bench_theirs"
  rclone purge "$5" >/dev/null 2>&1 || true
  rclone purge "${5%%:*}:$("ours_remote_$1" "$4")" >/dev/null 2>&1 || true
}
rclone_upload() { bench_seconds rclone copy "$work/data/$1" "$3"; }  # SET BASE TARGET

ours_s3() {
  BENCH_HOST="http://$s3_HOST:$s3_HTTP_PORT" BENCH_USER=$s3_USER BENCH_PASS=$s3_PASS \
    ours s3 "$1" "$2"
}
ours_remote_s3() { echo "$1"; }

run_s3() {
  export RCLONE_CONFIG_VS3_TYPE=s3 RCLONE_CONFIG_VS3_PROVIDER=Other \
    RCLONE_CONFIG_VS3_ENDPOINT="http://$s3_HOST:$s3_HTTP_PORT" RCLONE_CONFIG_VS3_REGION=us-east-1 \
    RCLONE_CONFIG_VS3_ACCESS_KEY_ID="$s3_USER" RCLONE_CONFIG_VS3_SECRET_ACCESS_KEY="$s3_PASS" \
    RCLONE_CONFIG_VS3_FORCE_PATH_STYLE=true
  local set run
  for set in $sets; do
    for run in $(seq "$runs"); do
      compare s3 "$set" "$run" "$s3_BUCKET/us-$set-$run" "vs3:$s3_BUCKET/rc-$set-$run"
    done
  done
}

ours_ftp() {
  BENCH_HOST=$ftp_HOST BENCH_PORT=$ftp_EXPLICIT_PORT BENCH_USER=$ftp_USER \
    BENCH_PASS=$ftp_PASS BENCH_DOMAIN=explicit ours ftp "$1" "$2"
}
ours_remote_ftp() { echo "${1#/}"; }

run_ftp() {
  export SSL_CERT_FILE=$ftp_CA_FILE RCLONE_CONFIG_VFTP_TYPE=ftp RCLONE_CONFIG_VFTP_HOST=$ftp_HOST \
    RCLONE_CONFIG_VFTP_PORT=$ftp_EXPLICIT_PORT RCLONE_CONFIG_VFTP_USER=$ftp_USER \
    RCLONE_CONFIG_VFTP_PASS="$(rclone obscure "$ftp_PASS")" RCLONE_CONFIG_VFTP_EXPLICIT_TLS=true \
    RCLONE_CONFIG_VFTP_TLS_CACHE_SIZE=0 RCLONE_CONFIG_VFTP_DISABLE_TLS13=true
  # (rclone's TLS session resumption, and its TLS 1.3 data connections, fail against vsftpd)
  local set run
  for set in $sets; do
    for run in $(seq "$runs"); do
      compare ftp "$set" "$run" "/us-$set-$run" "vftp:rc-$set-$run"
    done
  done
}

ours_webdav() {
  BENCH_HOST=$webdav_HOST BENCH_PORT=$webdav_HTTPS_PORT BENCH_USER=$webdav_USER \
    BENCH_PASS=$webdav_PASS ours webdav "$1" "$2"
}
ours_remote_webdav() { echo "${1#/basic/}"; }

run_webdav() {
  export SSL_CERT_FILE=$webdav_CA_FILE RCLONE_CONFIG_VDAV_TYPE=webdav \
    RCLONE_CONFIG_VDAV_URL="https://$webdav_HOST:$webdav_HTTPS_PORT/basic" \
    RCLONE_CONFIG_VDAV_VENDOR=other RCLONE_CONFIG_VDAV_USER=$webdav_USER \
    RCLONE_CONFIG_VDAV_PASS="$(rclone obscure "$webdav_PASS")"
  local set run
  for set in $sets; do
    for run in $(seq "$runs"); do
      compare webdav "$set" "$run" "/basic/us-$set-$run" "vdav:rc-$set-$run"
    done
  done
}

for proto in $protocols; do "run_$proto"; done
