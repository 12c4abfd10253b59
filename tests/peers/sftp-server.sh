#!/usr/bin/env bash
# Starts (or stops) an OpenSSH server for the SFTP handler tests: 127.0.0.1, a high port, its own
# configuration, host key and log in DIR, and one test user of the run's own with a password
# and two keys.
# A second port serves the same account one session at a time: a further login is refused,
# as a server's per-account login limit does. A second account is locked into a jail (sshd's
# ChrootDirectory): it sees the jail as "/" and may write below /files. Where rclone is
# installed, its `serve sftp` serves the same folder and account on a third port
# (SFTP_SHORT_PORT): a server that answers every read of more than 32 KiB short. A fourth port
# (SFTP_HOSTILE_PORT) runs hostile-sftp.py as the session's server: reads answered with no bytes,
# a folder that lists without end.
#
#   sftp-server.sh start DIR PORT [OWNER_PID]   prints KEY=VALUE lines once the server accepts connections
#   (with OWNER_PID, the server is also stopped and DIR removed once that process has ended)
#   sftp-server.sh stop DIR         ends the server and its session processes (by pid)
#
# Must run as root (sshd switches to the test user). Running start again on the same DIR after
# stop keeps the host key, so a client's recorded key still matches.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"

# Without an owner, stop ends the run and its user goes too; with one, the user stays for a
# start again on the same DIR (a client's account, and the files it owns, still work) until
# the owner has ended.
stop() {
  stop_tree "$1/sshd.pid"
  stop_tree "$1/rclone.pid"
  [[ ! -f $1/owned ]] || return 0
  if [[ -f $1/user ]]; then userdel "$(cat "$1/user")" 2>/dev/null || true; fi
  if [[ -f $1/chroot_user ]]; then userdel "$(cat "$1/chroot_user")" 2>/dev/null || true; fi
  if [[ -f $1/jail.txt ]]; then rm -rf "$(cat "$1/jail.txt")"; fi
}

# Once the owner has ended (DIR may be gone by then): the server, then the run's user.
finish() {
  stop_tree "$1/sshd.pid"
  stop_tree "$1/rclone.pid"
  userdel "$run_user" 2>/dev/null || true
  userdel "$chroot_user" 2>/dev/null || true
  rm -rf "$jail"
}

# The run's own test user, named in DIR/user: two runs at once (other checkouts on this
# machine) must not move each other's home or reset each other's password. Prints the name.
# The name is kept in DIR/FILE (default "user") and starts with PREFIX (default "vnsftp").
ensure_user() {
  local dir=$1 home=$2 pass=$3 file=${4:-user} prefix=${5:-vnsftp} user
  # Called as $(...), where errexit does not reach: each step stops the chain.
  if [[ ! -f $dir/$file ]]; then echo "$prefix$(openssl rand -hex 3)" >"$dir/$file"; fi &&
    user=$(cat "$dir/$file") &&
    { id "$user" >/dev/null 2>&1 || useradd -M -d "$home" -s /bin/sh "$user"; } &&
    set_run_password "$user" "$pass" &&
    echo "$user"
}

start() {
  local dir=$1 port=$2 owner=${3:-}
  [[ $(id -u) -eq 0 ]] || { echo "sftp-server.sh: must run as root" >&2; exit 2; }
  mkdir -p "$dir/root" /run/sshd
  chmod 755 "$dir"
  [[ -f $dir/host_ed25519 ]] || ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
  [[ -f $dir/other_host_ed25519 ]] || ssh-keygen -q -t ed25519 -N '' -f "$dir/other_host_ed25519"
  [[ -f $dir/user_ed25519 ]] || ssh-keygen -q -t ed25519 -N '' -f "$dir/user_ed25519"
  [[ -f $dir/pass.txt ]] || random_secret >"$dir/pass.txt"
  [[ -f $dir/keypass.txt ]] || random_secret >"$dir/keypass.txt"
  [[ -f $dir/user_rsa ]] ||
    ssh-keygen -q -t rsa -b 2048 -m PEM -N "$(cat "$dir/keypass.txt")" -f "$dir/user_rsa"
  cat "$dir/user_ed25519.pub" "$dir/user_rsa.pub" >"$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"
  local pass one_port hostile_port
  pass=$(cat "$dir/pass.txt")
  [[ -f $dir/one_port.txt ]] || free_port >"$dir/one_port.txt"
  one_port=$(cat "$dir/one_port.txt")
  [[ -f $dir/hostile_port.txt ]] || free_port >"$dir/hostile_port.txt"
  hostile_port=$(cat "$dir/hostile_port.txt")
  # The test user runs it: a copy beside the configuration, which the user may read.
  install -m 755 "$(dirname "$0")/hostile-sftp.py" "$dir/hostile-sftp.py"
  : >"$dir/one-login.lock"
  chmod 644 "$dir/one-login.lock"
  if [[ -n $owner ]]; then : >"$dir/owned"; fi
  run_user=$(ensure_user "$dir" "$dir/root" "$pass")
  [[ -n $run_user ]] || { echo "sftp-server.sh: no test user" >&2; exit 1; }
  chown "$run_user" "$dir/root"
  # sshd takes a jail only below folders that root owns and no one else may write, which the
  # sticky temporary folder is not: the jail lies in /run.
  [[ -f $dir/jail.txt ]] || mktemp -d /run/varnel-sftp-jail.XXXXXX >"$dir/jail.txt"
  jail=$(cat "$dir/jail.txt")
  mkdir -p "$jail/files"
  chmod 755 "$jail"
  chroot_user=$(ensure_user "$dir" "$jail" "$pass" chroot_user vnsftpc)
  [[ -n $chroot_user ]] || { echo "sftp-server.sh: no chrooted test user" >&2; exit 1; }
  chown "$chroot_user" "$jail/files"

  cat >"$dir/sshd_config" <<CONF
Port $port
Port $one_port
Port $hostile_port
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
AllowUsers $run_user $chroot_user
Subsystem sftp internal-sftp
ForceCommand internal-sftp
MaxStartups 200
MaxSessions 200
LogLevel ERROR
Match LocalPort $one_port
  ForceCommand flock -n -E 1 $dir/one-login.lock /usr/lib/openssh/sftp-server
Match LocalPort $hostile_port
  ForceCommand python3 $dir/hostile-sftp.py
Match User $chroot_user
  ChrootDirectory $jail
CONF
  /usr/sbin/sshd -t -f "$dir/sshd_config"
  setsid /usr/sbin/sshd -D -e -f "$dir/sshd_config" >>"$dir/sshd.log" 2>&1 </dev/null &
  echo $! >"$dir/sshd.pid"
  local short_port=""
  if command -v rclone >/dev/null; then
    [[ -f $dir/short_port.txt ]] || free_port >"$dir/short_port.txt"
    short_port=$(cat "$dir/short_port.txt")
    setsid rclone serve sftp "$dir/root" --config /dev/null --addr "127.0.0.1:$short_port" \
      --user "$run_user" --pass "$pass" --key "$dir/host_ed25519" --dir-cache-time 1s \
      >>"$dir/rclone.log" 2>&1 </dev/null &
    echo $! >"$dir/rclone.pid"
  fi
  stop_with_owner "$owner" finish "$dir"
  if [[ -n $short_port ]] && ! wait_started "$short_port" "$dir/rclone.pid"; then
    echo "sftp-server.sh: rclone serve sftp did not start; log:" >&2
    cat "$dir/rclone.log" >&2 || true
    stop "$dir"
    exit 1
  fi
  if wait_started "$port" "$dir/sshd.pid"; then
    [[ -n $short_port ]] && echo "SFTP_SHORT_PORT=$short_port"
    echo "SFTP_PORT=$port"
    echo "SFTP_ONE_LOGIN_PORT=$one_port"
    echo "SFTP_HOSTILE_PORT=$hostile_port"
    echo "SFTP_USER=$run_user"
    echo "SFTP_PASS=$pass"
    echo "SFTP_ROOT=$dir/root"
    echo "SFTP_KEY=$dir/user_ed25519"
    echo "SFTP_RSA_KEY=$dir/user_rsa"
    echo "SFTP_RSA_PASS=$(cat "$dir/keypass.txt")"
    echo "SFTP_OTHER_HOSTKEY=$dir/other_host_ed25519.pub"
    echo "SFTP_CHROOT_USER=$chroot_user"
    echo "SFTP_CHROOT_JAIL=$jail"
    return 0
  fi
  start_failed sshd "$dir" "$dir/sshd.log"
}

start_stop_main "$@"
