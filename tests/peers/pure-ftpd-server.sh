#!/usr/bin/env bash
# Starts pure-ftpd (plain FTP, MLSD) on 127.0.0.1 for the FTP handler tests, in the folder DIR:
# a second FTP server beside vsftpd, one that offers MLSD and reports links as links.
#   pure-ftpd-server.sh start DIR   writes DIR/peer.env (KEY=VALUE lines) once it is ready
#   pure-ftpd-server.sh stop DIR    stops it by its pid
# Its package conflicts with the installed vsftpd, so it runs from the package's files
# unpacked into DIR (scripts/unpack-deb.sh). The test user (one per run) gets a random password and
# DIR/root as its chroot home.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

remove_run_user "$@"
peer_command "start|stop DIR" "$@"

"$here/../../scripts/unpack-deb.sh" pure-ftpd "$dir/pkg"
pass=$(random_secret)
mkdir -p "$dir/root"
chmod 755 "$dir"
user=$(make_run_user "$dir" vnpure "$dir/root" "$pass")

port=$(free_port)
pasv=$((30000 + RANDOM % 300 * 100 + 50))
# -A chroot, -E no anonymous, -H no DNS, -Y 0 no TLS, -P passive address, -p passive ports.
"$dir/pkg/usr/sbin/pure-ftpd" -S "127.0.0.1,$port" -l unix -A -E -H -Y 0 -P 127.0.0.1 \
  -p "$pasv:$((pasv + 49))" -c 100 -C 100 -I 60 >>"$dir/pure-ftpd.out" 2>&1 &
echo $! >"$dir/pure-ftpd.pid"
wait_started "$port" "$dir/pure-ftpd.pid" || { cat "$dir/pure-ftpd.out" >&2; exit 1; }

cat >"$dir/peer.env" <<ENV
HOST=127.0.0.1
PORT=$port
USER=$user
PASS=$pass
ROOT=$dir/root
ENV
cat "$dir/peer.env"
