#!/usr/bin/env bash
# Starts `rclone serve webdav` on 127.0.0.1 for the tests of a WebDAV server that caches its
# listings (rclone's folder cache is on by default: a file written beside it, straight to its
# disk, stays out of its listings for minutes). HTTPS on PORT with a certificate from the run's
# test CA (CA_FILE, to be used as SSL_CERT_FILE), one user with a random password, serving
# DIR/root as "/".
#
#   rclone-webdav-server.sh start DIR PORT [OWNER_PID]   prints KEY=VALUE lines once it is ready
#   (with OWNER_PID, the server is also stopped and DIR removed once that process has ended)
#   rclone-webdav-server.sh stop DIR                     ends the server by its pid
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"

stop() {
  stop_tree "$1/rclone.pid"
}

start() {
  local dir=$1 port=$2 owner=${3:-}
  command -v rclone >/dev/null || { echo "rclone-webdav-server.sh: rclone not found" >&2; exit 2; }
  mkdir -p "$dir/root"
  chmod 755 "$dir"
  make_test_ca "$dir/ca"
  [[ -f $dir/pass.txt ]] || random_secret >"$dir/pass.txt"
  local user=varnel pass
  pass=$(cat "$dir/pass.txt")
  setsid rclone serve webdav "$dir/root" --config /dev/null --addr "127.0.0.1:$port" \
    --user "$user" --pass "$pass" --cert "$dir/ca/server.pem" --key "$dir/ca/server.key" \
    >>"$dir/rclone.log" 2>&1 </dev/null &
  echo $! >"$dir/rclone.pid"
  stop_with_owner "$owner" stop "$dir"
  if wait_started "$port" "$dir/rclone.pid"; then
    echo "HOST=127.0.0.1"
    echo "PORT=$port"
    echo "USER=$user"
    echo "PASS=$pass"
    echo "CA_FILE=$dir/ca/ca.pem"
    echo "ROOT=$dir/root"
    return 0
  fi
  start_failed rclone "$dir" "$dir/rclone.log"
}

start_stop_main "$@"
