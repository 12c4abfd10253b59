#!/usr/bin/env bash
# Runs every benchmark against the tools a user would pick instead, each case RUNS times (3) in
# this one invocation, and ends with one table: per case the median ratio (their time / ours,
# above 1: we are faster), the spread of the runs, the target and whether it is met; then the
# peak resident memory of our processes across all runs and the machine's load at start and end.
# Usage: bench/run.sh BUILD_DIR   (a Release build)
# Knobs for a quick look: RUNS, MANY (files of 1 MiB), BIG_MIB (the large file), SMALL_COUNT
# (small local files), BENCHES (some of "remote sftp transfer local-copy http").
set -uo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
export RUNS=${RUNS:-3}
many=${MANY:-1000} big_mib=${BIG_MIB:-1024} small=${SMALL_COUNT:-20000}
benches=${BENCHES:-remote sftp transfer local-copy http}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
load_start=$(uptime)
status=0

step() {  # NAME CMD...: runs one benchmark, its RESULT and RSS lines kept for the table
  local name=$1
  shift
  echo "== $name"
  "$@" | tee -a "$log" | grep --line-buffered -Ev '^(RESULT|RSS) '
  local rc=${PIPESTATUS[0]}
  if ((rc != 0)); then
    echo "== $name failed (exit $rc)"
    status=1
  fi
}

for b in $benches; do
  case $b in
    remote | sftp | local-copy | http) step "$b" bash "$here/$b/run.sh" "$build" ;;
    # The local engine's sets of the table: the small files and their no-op re-run.
    transfer)
      step transfer env BIG_COUNT="${TRANSFER_BIG_COUNT:-0}" MANY_COUNT="${TRANSFER_MANY_COUNT:-0}" \
        SMALL_COUNT="$small" bash "$here/transfer.sh" "$build"
      ;;
    *)
      echo "unknown benchmark $b" >&2
      status=1
      ;;
  esac
done
load_end=$(uptime)

big="$big_mib MiB"
((big_mib == 1024)) && big="1 GiB"
files="$many x 1 MiB"
# CASE|what it measures|target (the median must reach it)
cases="ftp-many-upload|FTP explicit TLS, $files upload, vs rclone|0.25
ftp-big-upload|FTP explicit TLS, $big upload, vs rclone|1.0
sftp-big-download|SFTP $big download, vs faster of rclone and sftp|1.0
sftp-big-upload|SFTP $big upload, same|1.0
sftp-many-upload|SFTP $files upload, same|1.0
sftp-many-download|SFTP $files download, same|1.0
short-big-download|SFTP $big download from rclone serve sftp, vs rclone|1.0
smb-big-upload|SMB $big upload, vs smbclient|1.0
smb-big-download|SMB $big download, vs smbclient|1.0
smb-many-upload|SMB $files upload, vs smbclient|1.0
smb-many-download|SMB $files download, vs smbclient|1.0
webdav-big-upload|WebDAV $big upload, vs rclone|1.0
webdav-many-upload|WebDAV $files upload, vs rclone|1.0
s3-big-upload|S3 $big upload, vs rclone|1.0
s3-many-upload|S3 $files upload, vs rclone|1.0
local-small-cp|local engine job, $small files of 1-8 KiB, vs cp -r|0.7
local-noop-rclone|local engine job, no-op re-run of $small files, vs rclone|2.0
local-copy-big|local handler copy, $big, vs cp|-
local-copy-many|local handler copy, $files, vs cp|-
http-static|HTTP static file req/s, vs nginx|0.5
http-json|HTTP small JSON req/s, vs nginx|-"

echo
echo "== results (ratio = the other tool's time / ours, median of $RUNS runs per case)"
awk -v cases="$cases" '
  $1 == "RESULT" { vals[$2] = vals[$2] " " $3 }
  $1 == "RSS" && $2 > peak { peak = $2 }
  function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  END {
    fmt = "%-58s %7s %13s %7s  %s\n"
    printf fmt, "case", "median", "spread", "target", ""
    n = split(cases, rows, "\n")
    for (i = 1; i <= n; i++) {
      split(rows[i], f, "|")
      tgt = f[3] == "-" ? "-" : ">= " f[3]
      k = split(vals[f[1]], v, " ")
      if (k == 0) { printf fmt, f[2], "-", "-", tgt, f[3] == "-" ? "" : "NOT MET (no result)"; continue }
      for (x = 1; x <= k; x++) for (y = x + 1; y <= k; y++) if (v[y] + 0 < v[x] + 0) { t = v[x]; v[x] = v[y]; v[y] = t }
      m = median(v, k)
      verdict = f[3] == "-" ? "" : (m >= f[3] ? "met" : "NOT MET")
      printf fmt, f[2], sprintf("%.2f", m), sprintf("%.2f-%.2f", v[1], v[k]), tgt, verdict
    }
    mib = peak / 1024
    printf fmt, "peak resident memory of ours, any run (MiB)", peak ? sprintf("%.0f", mib) : "-", "", "<= 64", \
      peak ? (mib <= 64 ? "met" : "NOT MET") : "NOT MET (no result)"
  }' "$log"
echo "load at start: $load_start"
echo "load at end:   $load_end"
exit $status
