#!/usr/bin/env bash
# Starts lighttpd with mod_webdav on 127.0.0.1 for the WebDAV handler tests, in the folder DIR:
# a second WebDAV server beside Apache, one that offers HTTP/2 on HTTPS (ALPN "h2").
#   webdav2-server.sh start DIR   writes DIR/peer.env (KEY=VALUE lines) once it is ready
#   webdav2-server.sh stop DIR    stops it by its pid
# Locations: /basic (Basic), /digest (Digest), both HTTPS only on a high port, with a
# certificate from the run's test CA (DIR/ca/ca.pem, to be used as SSL_CERT_FILE).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

peer_command "start|stop DIR" "$@"

make_test_ca "$dir/ca"
https_port=$(free_port)
user=varnel
pass=$(random_secret)
realm=varnel-dav

chmod 755 "$dir"
mkdir -p "$dir/dav/basic" "$dir/dav/digest" "$dir/run"
chown -R www-data:www-data "$dir/dav" "$dir/run"
# One htdigest file serves both methods.
write_htdigest "$dir/htdigest" "$user" "$realm" "$pass"
cat "$dir/ca/server.pem" "$dir/ca/server.key" >"$dir/run/server-with-key.pem"
chmod 600 "$dir/run/server-with-key.pem"

cat >"$dir/lighttpd.conf" <<CONF
server.modules = ( "mod_openssl", "mod_auth", "mod_authn_file", "mod_webdav" )
server.bind = "127.0.0.1"
server.port = $https_port
server.document-root = "$dir/dav"
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$dir/run/error.log"
server.username = "www-data"
server.groupname = "www-data"
server.feature-flags += ( "server.h2proto" => "enable" )
server.max-request-size = 0
ssl.engine = "enable"
ssl.pemfile = "$dir/run/server-with-key.pem"
webdav.activate = "enable"
webdav.is-readonly = "disable"
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "$dir/htdigest"
auth.require = (
  "/basic/" => ( "method" => "basic", "realm" => "$realm", "require" => "valid-user" ),
  "/digest/" => ( "method" => "digest", "realm" => "$realm", "require" => "valid-user" ),
)
CONF

/usr/sbin/lighttpd -f "$dir/lighttpd.conf"
for _ in $(seq 1 50); do [[ -s $dir/lighttpd.pid ]] && break; sleep 0.1; done
wait_started "$https_port" "$dir/lighttpd.pid" || {
  cat "$dir/run/error.log" >&2 2>/dev/null || true
  exit 1
}

cat >"$dir/peer.env" <<ENV
HOST=127.0.0.1
HTTPS_PORT=$https_port
USER=$user
PASS=$pass
CA_FILE=$dir/ca/ca.pem
ROOT=$dir/dav
ENV
cat "$dir/peer.env"
