#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing when all is there.
# Debian packages are listed one per line in scripts/deps/*.txt (comments with #).
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(cat scripts/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Test peers whose packages conflict with installed ones run from their unpacked files.
scripts/unpack-deb.sh pure-ftpd

# npm packages of a folder with a package-lock.json, again only when the lock file changed.
npm_install() {
  local dir=$1 stamp=$1/node_modules/.install-stamp
  [[ -f $dir/package-lock.json ]] || return 0
  if [[ ! -f $stamp || $dir/package-lock.json -nt $stamp ]]; then
    npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
    touch "$stamp"
  fi
}

# The browser tests' and the benchmarks' packages, and the S3 test server (never at test time).
npm_install .
npm_install tests/peers/s3rver
