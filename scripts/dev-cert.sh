#!/usr/bin/env bash
# Makes a self-signed certificate for local development: dev-cert.sh <folder>
# writes <folder>/cert.pem and <folder>/key.pem (owner-only), valid for localhost and
# 127.0.0.1. An existing pair is kept.
set -euo pipefail

dir=${1:?usage: dev-cert.sh <folder>}
cert=$dir/cert.pem
key=$dir/key.pem
if [[ -s $cert && -s $key ]]; then
  exit 0
fi

mkdir -p "$dir"
chmod 700 "$dir"
umask 077
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 825 \
  -keyout "$key" -out "$cert" \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "extendedKeyUsage=serverAuth" 2>/dev/null
echo "dev-cert: made a self-signed certificate in $dir"
