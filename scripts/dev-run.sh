#!/usr/bin/env bash
# Starts the server on a development set-up kept in .dev/ of the repository:
#   bash scripts/dev-run.sh <path-to-varnel>
# Makes .dev/ with a self-signed certificate and a configuration when they are missing
# (delete .dev/varnel.toml to have it written afresh), then runs `varnel serve` on it.
set -euo pipefail

varnel=${1:?usage: dev-run.sh <path-to-varnel>}
[[ -x $varnel ]] || { echo "dev-run: no executable at $varnel" >&2; exit 1; }
varnel=$(cd "$(dirname "$varnel")" && pwd)/$(basename "$varnel")

repo=$(cd "$(dirname "$0")/.." && pwd)
dev=$repo/.dev
mkdir -p "$dev"
chmod 700 "$dev"

bash "$repo/scripts/dev-cert.sh" "$dev/tls"

config=$dev/varnel.toml
if [[ ! -f $config ]]; then
  # Literal TOML strings: the paths need no escaping.
  cat >"$config" <<TOML
# Development configuration written by scripts/dev-run.sh.
[server]
host = '127.0.0.1'
port = 8443
tls = true
cert_file = '$dev/tls/cert.pem'
key_file = '$dev/tls/key.pem'

[database]
path = '$dev/varnel.db'

[logging]
level = 'debug'
pretty = true

[transfer]
temp_dir = '$dev/tmp'
TOML
  echo "dev-run: wrote $config"
fi

# The address comes from the configuration, which the user may have changed.
host=$(sed -n "s/^host *= *'\(.*\)'/\1/p" "$config" | head -1)
port=$(sed -n 's/^port *= *\([0-9]*\).*/\1/p' "$config" | head -1)
echo "dev-run: open https://${host:-127.0.0.1}:${port:-8443}/ (self-signed certificate)"
cd "$repo"
exec "$varnel" serve --config "$config"
