#!/usr/bin/env bash
# Helpers shared by the peer-server scripts; source this file.

# A TCP port on 127.0.0.1 that nothing listens on right now and that no other call on this
# machine was handed lately. Peer tests start their servers at the same time (and two checkouts
# may share the machine), so a port merely free now can be picked twice: one server then fails
# to bind while its script sees the other's listener. Calls take ports in turn, under a lock.
free_port() {
  local low span
  # Below the kernel's range for outgoing connections: a client socket holding the port on
  # its own side would make the server's bind fail, and no connect can see that.
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  span=$((low - 20000))
  ((span >= 1000)) || span=40000
  local turn=/tmp/varnel-peer-port
  (flock -w 30 9 && next_free_port "$span" "$turn") 9>>"$turn.lock" 2>/dev/null ||
    next_free_port "$span" ""
}

# The first port after the one recorded in file $2 (a random one without it) of 20000 + [0, $1)
# that nothing listens on; records it in $2.
next_free_port() {
  local span=$1 turn=$2 next port
  next=$(cat "$turn" 2>/dev/null || true)
  [[ $next =~ ^[0-9]+$ ]] || next=$((RANDOM % span))
  for _ in $(seq 1 200); do
    next=$(((next + 1) % span))
    port=$((20000 + next))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      [[ -z $turn ]] || echo "$next" >"$turn"
      echo "$port"
      return 0
    fi
  done
  echo "free_port: no free port found" >&2
  return 1
}

# Waits until something accepts connections on 127.0.0.1:$1, for PEER_START_SECONDS (default
# 120: a server started on a loaded two-core machine under a sanitizer build can take a minute).
# With a pid file $2, stops waiting as soon as that process has ended.
wait_port() {
  local deadline=$((SECONDS + ${PEER_START_SECONDS:-120}))
  while ((SECONDS < deadline)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    if [[ -n ${2:-} && -f $2 ]] && ! kill -0 "$(cat "$2")" 2>/dev/null; then
      echo "wait_port: the server for port $1 ended before it listened" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "wait_port: nothing listens on port $1" >&2
  return 1
}

# A random secret for a run's test user (never a fixed password).
random_secret() {
  openssl rand -hex 12
}

# Writes the htdigest file $1 holding user $2 of realm $3 with password $4 (readable by the
# server's worker user).
write_htdigest() {
  printf '%s:%s:%s\n' "$2" "$3" "$(printf '%s:%s:%s' "$2" "$3" "$4" | md5sum | cut -d' ' -f1)" >"$1"
  chmod 644 "$1"
}

# Makes a certificate authority for this run in $1 (ca.pem) and a server certificate
# for 127.0.0.1 and localhost signed by it (server.pem, server.key), unless they exist.
make_test_ca() {
  local dir=$1
  [[ -f $dir/ca.pem && -f $dir/server.pem && -f $dir/server.key ]] && return 0
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Varnel test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" >/dev/null 2>&1
  rm -f "$dir/ca.key" "$dir/server.csr" "$dir/server.ext"
}

# Stops every process whose pid file lies in $1 (pid files named *.pid).
stop_pids() {
  local f pid
  for f in "$1"/*.pid; do
    [[ -f $f ]] || continue
    pid=$(cat "$f")
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$f"
  done
}

# Reads a start|stop peer script's "CMD DIR" arguments into cmd and dir (made absolute); on stop
# ends the processes of DIR's pid files and exits. $1 is the usage text after the script's name.
peer_command() {
  local usage=$1
  shift
  cmd=${1:-}
  dir=${2:-}
  [[ -n $cmd && -n $dir ]] || { echo "usage: $0 $usage" >&2; exit 2; }
  dir=$(mkdir -p "$dir" && cd "$dir" && pwd)
  if [[ $cmd == stop ]]; then
    stop_pids "$dir"
    exit 0
  fi
  [[ $cmd == start ]] || { echo "unknown command: $cmd" >&2; exit 2; }
}

# Prints the pids below process $1, deepest first.
descendants() {
  local pid=$1 child
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}

# Ends the daemon whose pid is in file $1 together with the processes it started, then
# removes the pid file.
stop_tree() {
  local file=$1 pid p
  [[ -f $file ]] || return 0
  pid=$(cat "$file")
  for p in $(descendants "$pid") "$pid"; do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$file"
}

# With an owner pid $1, runs "$2 $3" and removes folder $3 once that process has ended, so a
# test run that is killed does not leave its server behind.
stop_with_owner() {
  local owner=$1 stopper=$2 dir=$3
  [[ -n $owner ]] || return 0
  (
    while kill -0 "$owner" 2>/dev/null; do sleep 1; done
    "$stopper" "$dir"
    rm -rf "$dir"
  ) </dev/null >/dev/null 2>&1 &
  disown
}

# Waits (about 10 seconds at most) until 127.0.0.1:$1 accepts connections while the process
# whose pid is in file $2 lives; fails once it has ended.
wait_started() {
  local port=$1 file=$2
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$(cat "$file")" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Sets USER's password to PASS. The password is random and long and the account lives for
# one run, so a cheap hash costs nothing in safety; yescrypt's would cost every login (each
# FTP call is one) about 0.2 s.
set_run_password() {
  echo "$1:$2" | chpasswd --crypt-method SHA512 --sha-rounds 1000
}

# A test user of its own per run, with home HOME and password PASS: two runs at once (other
# checkouts on the same machine) must not reset each other's password. Its name is kept in
# DIR/user so that remove_run_user can delete it once the servers are gone.
make_run_user() {
  local dir=$1 prefix=$2 home=$3 pass=$4 user
  # Called as $(...), where errexit does not reach: each step stops the chain.
  user=$prefix$(openssl rand -hex 3) &&
    echo "$user" >"$dir/user" &&
    useradd --no-create-home --home-dir "$home" --shell /bin/sh "$user" &&
    set_run_password "$user" "$pass" &&
    chown "$user:" "$home" &&
    echo "$user"
}

# On "stop DIR": stops the run's servers, then deletes the user make_run_user made for it.
remove_run_user() {
  if [[ ${1:-} == stop && -n ${2:-} && -f $2/user ]]; then
    stop_pids "$2"
    userdel "$(cat "$2/user")" 2>/dev/null || true
    rm -f "$2/user"
  fi
}

# Ends a start that did not come up: names the server, shows its logs, stops what DIR started
# (the script's own stop) and exits 1. Usage: start_failed SERVER DIR LOG...
start_failed() {
  local server=$1 dir=$2
  shift 2
  echo "$(basename "$0"): $server did not start; log:" >&2
  cat "$@" >&2 || true
  stop "$dir"
  exit 1
}

# The command line of a script with start and stop functions of its own:
# start DIR PORT [OWNER_PID] | stop DIR.
start_stop_main() {
  case "${1:-}" in
    start) start "$2" "$3" "${4:-}" ;;
    stop) stop "$2" ;;
    *) echo "usage: $0 start DIR PORT [OWNER_PID] | stop DIR" >&2; exit 2 ;;
  esac
}
