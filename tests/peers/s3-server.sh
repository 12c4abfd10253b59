#!/usr/bin/env bash
# Starts s3rver (pinned in tests/peers/s3rver) twice on 127.0.0.1 for the S3 handler tests,
# in the folder DIR: one over plain HTTP, one over HTTPS with the run's test CA.
#   s3-server.sh start DIR   writes DIR/peer.env (KEY=VALUE lines) once both are ready
#   s3-server.sh stop DIR    stops them by their pids
# s3rver knows one account (access key id "S3RVER"); it does not verify signatures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

peer_command "start|stop DIR" "$@"

if [[ ! -d $here/s3rver/node_modules/s3rver ]]; then
  echo "s3-server.sh: s3rver is not installed; run scripts/install-deps.sh" >&2
  exit 1
fi
make_test_ca "$dir/ca"
bucket=varnel-test
export NODE_OPTIONS=--openssl-legacy-provider

# server NAME PORT [TLS options...]
server() {
  local name=$1 port=$2
  shift 2
  mkdir -p "$dir/$name"
  node "$here/s3rver/node_modules/s3rver/bin/s3rver.js" -d "$dir/$name" -a 127.0.0.1 -p "$port" \
    --silent --configure-bucket "$bucket" "$@" >>"$dir/$name.out" 2>&1 &
  echo $! >"$dir/$name.pid"
}

http_port=$(free_port)
https_port=$(free_port)
server plain "$http_port"
server tls "$https_port" --key "$dir/ca/server.key" --cert "$dir/ca/server.pem"
wait_port "$http_port" "$dir/plain.pid"
wait_port "$https_port" "$dir/tls.pid"

cat >"$dir/peer.env" <<ENV
HOST=127.0.0.1
HTTP_PORT=$http_port
HTTPS_PORT=$https_port
USER=S3RVER
PASS=S3RVER
BUCKET=$bucket
CA_FILE=$dir/ca/ca.pem
ENV
cat "$dir/peer.env"
