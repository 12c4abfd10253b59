#!/usr/bin/env bash
# Starts the SMTP test server (smtp-server.py, Debian's aiosmtpd) in the folder DIR:
#   smtp-server.sh start DIR [PORT]   prints KEY=VALUE lines (also in DIR/peer.env) once ready
#   smtp-server.sh stop DIR           stops it by its pid
# PORT, when given, is the plain listener's port; the others are picked free.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

peer_command "start|stop DIR [PORT]" "$@"

make_test_ca "$dir/ca"
plain_port=${3:-$(free_port)}
tls_port=$(free_port)
other_port=$(free_port)
user=varnelmail
(umask 077 && random_secret >"$dir/password")

/usr/bin/python3 "$here/smtp-server.py" --dir "$dir" --cert "$dir/ca/server.pem" \
  --key "$dir/ca/server.key" --plain-port "$plain_port" --tls-port "$tls_port" \
  --other-port "$other_port" --user "$user" --password-file "$dir/password" \
  >>"$dir/server.log" 2>&1 &
echo $! >"$dir/smtp.pid"

wait_port "$plain_port" "$dir/smtp.pid"
wait_port "$tls_port" "$dir/smtp.pid"
for _ in $(seq 1 150); do
  if (exec 3<>"/dev/tcp/127.0.0.2/$other_port") 2>/dev/null; then break; fi
  sleep 0.1
done

cat >"$dir/peer.env" <<ENV
HOST=127.0.0.1
PLAIN_PORT=$plain_port
TLS_PORT=$tls_port
OTHER_HOST=127.0.0.2
OTHER_PORT=$other_port
USER=$user
PASS=$(cat "$dir/password")
CA_FILE=$dir/ca/ca.pem
MAIL_DIR=$dir/mail
AUTH_LOG=$dir/auth.log
ENV
cat "$dir/peer.env"
