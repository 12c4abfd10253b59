#!/usr/bin/env bash
# Unpacks a Debian package's files into a folder without installing it, for the test peers
# whose package conflicts with an installed one (pure-ftpd with vsftpd).
#   unpack-deb.sh PACKAGE DEST   downloads PACKAGE once into the cache, then unpacks it into DEST
#   unpack-deb.sh PACKAGE        only downloads it into the cache
# The cache is $VARNEL_DEB_CACHE, else /var/cache/varnel-debs for root, ~/.cache/varnel-debs
# for anyone else.
set -euo pipefail
pkg=${1:?usage: unpack-deb.sh PACKAGE [DEST]}
dest=${2:-}
default_cache=/var/cache/varnel-debs
[[ $(id -u) -eq 0 ]] || default_cache=${XDG_CACHE_HOME:-$HOME/.cache}/varnel-debs
cache=${VARNEL_DEB_CACHE:-$default_cache}
mkdir -p "$cache"

deb=$(ls "$cache/${pkg}"_*.deb 2>/dev/null | head -n 1 || true)
if [[ -z $deb ]]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  if ! (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >/dev/null 2>&1); then
    apt-get update -qq >/dev/null
    (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >/dev/null)
  fi
  mv "$tmp"/"${pkg}"_*.deb "$cache/"
  deb=$(ls "$cache/${pkg}"_*.deb | head -n 1)
fi
[[ -z $dest ]] && exit 0
mkdir -p "$dest"
dpkg-deb -x "$deb" "$dest"
