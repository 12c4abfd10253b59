#!/usr/bin/env bash
# Starts (or stops) a Samba server for the SMB handler tests: 127.0.0.1, a high port, its own
# smb.conf, lock/state/private folders and log in DIR (tdbsam), one share "transfers", a
# read-only share "readonly" and a drop-folder share "drop" (its folder takes files but cannot
# be listed, 0733), and one test user with a password.
#
#   smb-server.sh start DIR PORT [OWNER_PID]   prints KEY=VALUE lines once the server accepts connections
#   (with OWNER_PID, the server is also stopped and DIR removed once that process has ended)
#   smb-server.sh stop DIR         ends the server and its child processes (by pid), and the
#                                  samba-dcerpcd and rpcd_* helpers smbd started for DIR
#
# Must run as root (smbd switches to the test user).
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"

USER_NAME=vnsmb
SHARE=transfers

stop() {
  stop_tree "$1/smbd.pid"
  # smbd starts samba-dcerpcd on demand in a session of its own, with rpcd_* workers below
  # it; each names this run's smb.conf on its command line, which no other run's process does.
  stop_naming "$1/smb.conf"
}

# Pids of the processes with an argument that contains $1 (read without a child process, so
# the search never finds itself).
pids_naming() {
  local text=$1 p arg
  local -a args
  for p in /proc/[0-9]*; do
    mapfile -d '' args 2>/dev/null <"$p/cmdline" || continue
    for arg in "${args[@]}"; do
      if [[ $arg == *"$text"* ]]; then
        echo "${p#/proc/}"
        break
      fi
    done
  done
}

# Ends every process that names $1, waiting for them (about 5 seconds, then SIGKILL).
stop_naming() {
  local pids
  pids=$(pids_naming "$1")
  [[ -n $pids ]] || return 0
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  for _ in $(seq 1 50); do
    pids=$(pids_naming "$1")
    [[ -n $pids ]] || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -9 $pids 2>/dev/null || true
}

start() {
  local dir=$1 port=$2 owner=${3:-}
  [[ $(id -u) -eq 0 ]] || { echo "smb-server.sh: must run as root" >&2; exit 2; }
  mkdir -p "$dir"/{share,readonly,drop,lock,state,cache,private,run,ncalrpc,binddns}
  chmod 755 "$dir"
  [[ -f $dir/pass.txt ]] || random_secret >"$dir/pass.txt"
  local pass
  pass=$(cat "$dir/pass.txt")
  id "$USER_NAME" >/dev/null 2>&1 || useradd -M -d /nonexistent -s /usr/sbin/nologin "$USER_NAME"
  chown "$USER_NAME" "$dir/share"
  chmod 0733 "$dir/drop"

  cat >"$dir/smb.conf" <<CONF
[global]
  netbios name = VNTEST
  workgroup = WORKGROUP
  server role = standalone server
  smb ports = $port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  private dir = $dir/private
  pid directory = $dir/run
  ncalrpc dir = $dir/ncalrpc
  binddns dir = $dir/binddns
  log file = $dir/smbd.log
  log level = 1
  passdb backend = tdbsam:$dir/private/passdb.tdb
  map to guest = never
  server min protocol = SMB2_10
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  disable netbios = yes
  usershare max shares = 0

[$SHARE]
  path = $dir/share
  read only = no
  valid users = $USER_NAME
  create mask = 0644
  directory mask = 0755
  # Names that differ only in case are one file, keeping the case they were made with: what
  # Windows does and what Samba's defaults give SMB2 clients, said here so no run depends on it.
  case sensitive = no
  preserve case = yes
  short preserve case = yes

[readonly]
  path = $dir/readonly
  read only = yes
  valid users = $USER_NAME

[drop]
  path = $dir/drop
  read only = no
  valid users = $USER_NAME
  create mask = 0644
  directory mask = 0733
CONF
  printf '%s\n%s\n' "$pass" "$pass" | smbpasswd -c "$dir/smb.conf" -s -a "$USER_NAME" >/dev/null
  setsid /usr/sbin/smbd --foreground --no-process-group -s "$dir/smb.conf" \
    >>"$dir/smbd.out" 2>&1 </dev/null &
  echo $! >"$dir/smbd.pid"
  stop_with_owner "$owner" stop "$dir"
  if wait_started "$port" "$dir/smbd.pid"; then
    echo "SMB_PORT=$port"
    echo "SMB_USER=$USER_NAME"
    echo "SMB_PASS=$pass"
    echo "SMB_SHARE=$SHARE"
    echo "SMB_ROOT=$dir/share"
    echo "SMB_READONLY_SHARE=readonly"
    echo "SMB_READONLY_ROOT=$dir/readonly"
    echo "SMB_DROP_SHARE=drop"
    echo "SMB_DROP_ROOT=$dir/drop"
    return 0
  fi
  start_failed smbd "$dir" "$dir/smbd.out" "$dir/smbd.log"
}

start_stop_main "$@"
