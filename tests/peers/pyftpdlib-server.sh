#!/usr/bin/env bash
# Starts pyftpdlib (plain FTP, MLSD) on 127.0.0.1 for the FTP handler tests, in the folder DIR:
# a third FTP server, one that lists every name as it is on disk, line breaks included.
#   pyftpdlib-server.sh start DIR   writes DIR/peer.env (KEY=VALUE lines) once it is ready
#   pyftpdlib-server.sh stop DIR    stops it by its pid
# The test user (one per run, also a system account so that tests can give it files) gets a
# random password and DIR/root as its home.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

remove_run_user "$@"
peer_command "start|stop DIR" "$@"

pass=$(random_secret)
mkdir -p "$dir/root"
chmod 755 "$dir"
user=$(make_run_user "$dir" vnpy "$dir/root" "$pass")

port=$(free_port)
pasv=$((30000 + RANDOM % 300 * 100 + 25))
cat >"$dir/server.py" <<'PY'
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, user, password, root, pasv = sys.argv[1:6]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
FTPHandler.passive_ports = range(int(pasv), int(pasv) + 25)
FTPServer(("127.0.0.1", int(port)), FTPHandler).serve_forever()
PY
# The system interpreter, which the Debian package installs pyftpdlib for.
/usr/bin/python3 "$dir/server.py" "$port" "$user" "$pass" "$dir/root" "$pasv" \
  >>"$dir/pyftpdlib.out" 2>&1 &
echo $! >"$dir/pyftpdlib.pid"
wait_started "$port" "$dir/pyftpdlib.pid" || { cat "$dir/pyftpdlib.out" >&2; exit 1; }

cat >"$dir/peer.env" <<ENV
HOST=127.0.0.1
PORT=$port
USER=$user
PASS=$pass
ROOT=$dir/root
ENV
cat "$dir/peer.env"
