#!/usr/bin/env bash
# Starts vsftpd twice on 127.0.0.1 for the FTP handler tests, in the folder DIR:
# one instance speaks plain FTP and explicit TLS (AUTH TLS), the other implicit TLS.
#   ftp-server.sh start DIR   writes DIR/peer.env (KEY=VALUE lines) once both are ready
#   ftp-server.sh stop DIR    stops them by their pids
# Each instance logs every command it receives to DIR/NAME.log (EXPLICIT_LOG in peer.env).
# The test user (a system account without a usable shell login, one per run) gets a random
# password and DIR/root as its chroot home.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

remove_run_user "$@"
peer_command "start|stop DIR" "$@"

pass=$(random_secret)
make_test_ca "$dir/ca"
mkdir -p "$dir/root" "$dir/empty"
chmod 755 "$dir" "$dir/empty"
user=$(make_run_user "$dir" vnftp "$dir/root" "$pass")

# instance NAME PORT EXTRA-LINES
instance() {
  local name=$1 port=$2 extra=$3 pasv_min=$4
  cat >"$dir/$name.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=$dir/empty
pam_service_name=vsftpd
userlist_enable=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
use_localtime=NO
utf8_filesystem=YES
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$pasv_min
pasv_max_port=$((pasv_min + 99))
max_clients=200
max_per_ip=200
xferlog_enable=YES
log_ftp_protocol=YES
vsftpd_log_file=$dir/$name.log
ssl_enable=YES
rsa_cert_file=$dir/ca/server.pem
rsa_private_key_file=$dir/ca/server.key
ssl_tlsv1=NO
ssl_sslv2=NO
ssl_sslv3=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
allow_anon_ssl=NO
ssl_request_cert=NO
$extra
CONF
  /usr/sbin/vsftpd "$dir/$name.conf" >>"$dir/$name.out" 2>&1 &
  echo $! >"$dir/$name.pid"
}

explicit_port=$(free_port)
implicit_port=$(free_port)
pasv_base=$((30000 + RANDOM % 300 * 100))
# Plain logins stay allowed on the explicit instance so plain FTP can be tested there too.
instance explicit "$explicit_port" "force_local_logins_ssl=NO
force_local_data_ssl=NO" "$pasv_base"
instance implicit "$implicit_port" "implicit_ssl=YES
force_local_logins_ssl=YES
force_local_data_ssl=YES" "$((pasv_base + 100))"
wait_port "$explicit_port" "$dir/explicit.pid"
wait_port "$implicit_port" "$dir/implicit.pid"

cat >"$dir/peer.env" <<ENV
HOST=127.0.0.1
EXPLICIT_PORT=$explicit_port
IMPLICIT_PORT=$implicit_port
USER=$user
PASS=$pass
CA_FILE=$dir/ca/ca.pem
ROOT=$dir/root
EXPLICIT_LOG=$dir/explicit.log
ENV
cat "$dir/peer.env"
