#!/usr/bin/env bash
# Makes the per-run test certificate authority in the given folder unless one exists there:
# ca.pem (pass it as SSL_CERT_FILE) and server.pem/server.key for 127.0.0.1 and localhost.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
make_test_ca "$1"
