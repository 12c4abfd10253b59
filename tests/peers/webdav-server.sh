#!/usr/bin/env bash
# Starts Apache with mod_dav on 127.0.0.1 for the WebDAV handler tests, in the folder DIR:
#   webdav-server.sh start DIR   writes DIR/peer.env (KEY=VALUE lines) once it is ready
#   webdav-server.sh stop DIR    stops it by its pid
# Locations: /basic (Basic), /digest (Digest), /norange (Basic, ignores Range headers).
# Plain HTTP listens on port 80 (the handler picks http only there), HTTPS on a high port
# with a certificate from the run's test CA (DIR/ca/ca.pem, to be used as SSL_CERT_FILE).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

peer_command "start|stop DIR" "$@"

make_test_ca "$dir/ca"
https_port=$(free_port)
user=varnel
pass=$(random_secret)
realm=varnel-dav
mods=/usr/lib/apache2/modules

chmod 755 "$dir"
mkdir -p "$dir/dav/basic" "$dir/dav/digest" "$dir/dav/norange" "$dir/run" "$dir/www"
chown -R www-data:www-data "$dir/dav" "$dir/run"
htpasswd -b -c -B "$dir/htpasswd" "$user" "$pass" >/dev/null 2>&1
chmod 644 "$dir/htpasswd"
write_htdigest "$dir/htdigest" "$user" "$realm" "$pass"

locations() {
  cat <<LOC
  Alias /basic "$dir/dav/basic"
  Alias /digest "$dir/dav/digest"
  Alias /norange "$dir/dav/norange"
  <Location /basic>
    DAV On
    AuthType Basic
    AuthName "$realm"
    AuthBasicProvider file
    AuthUserFile "$dir/htpasswd"
    Require valid-user
  </Location>
  <Location /digest>
    DAV On
    AuthType Digest
    AuthName "$realm"
    AuthDigestDomain /digest/
    AuthDigestProvider file
    AuthUserFile "$dir/htdigest"
    Require valid-user
  </Location>
  <Location /norange>
    DAV On
    RequestHeader unset Range
    AuthType Basic
    AuthName "$realm"
    AuthBasicProvider file
    AuthUserFile "$dir/htpasswd"
    Require valid-user
  </Location>
LOC
}

cat >"$dir/httpd.conf" <<CONF
ServerRoot "$dir"
ServerName 127.0.0.1
PidFile "$dir/httpd.pid"
DefaultRuntimeDir "$dir/run"
Mutex file:$dir/run default
ErrorLog "$dir/error.log"
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authn_core_module $mods/mod_authn_core.so
LoadModule authn_file_module $mods/mod_authn_file.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_user_module $mods/mod_authz_user.so
LoadModule auth_basic_module $mods/mod_auth_basic.so
LoadModule auth_digest_module $mods/mod_auth_digest.so
LoadModule alias_module $mods/mod_alias.so
LoadModule headers_module $mods/mod_headers.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
LoadModule socache_shmcb_module $mods/mod_socache_shmcb.so
LoadModule ssl_module $mods/mod_ssl.so
DocumentRoot "$dir/www"
DavLockDB "$dir/run/davlock"
LimitRequestBody 0
Timeout 60
KeepAlive On
Listen 127.0.0.1:80
Listen 127.0.0.1:$https_port https
SSLSessionCache "shmcb:$dir/run/ssl_scache(512000)"
<VirtualHost 127.0.0.1:80>
$(locations)
</VirtualHost>
<VirtualHost 127.0.0.1:$https_port>
  SSLEngine on
  SSLCertificateFile "$dir/ca/server.pem"
  SSLCertificateKeyFile "$dir/ca/server.key"
$(locations)
</VirtualHost>
CONF

/usr/sbin/apache2 -f "$dir/httpd.conf" -k start
wait_port 80
wait_port "$https_port"
for _ in $(seq 1 50); do [[ -s $dir/httpd.pid ]] && break; sleep 0.1; done

cat >"$dir/peer.env" <<ENV
HOST=127.0.0.1
HTTP_PORT=80
HTTPS_PORT=$https_port
USER=$user
PASS=$pass
CA_FILE=$dir/ca/ca.pem
ROOT=$dir/dav
ENV
cat "$dir/peer.env"
