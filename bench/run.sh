#!/usr/bin/env bash
# Runs every benchmark against the tools a user would pick instead; each prints its ratios.
# Usage: bench/run.sh BUILD_DIR   (a Release build)
set -uo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for script in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$script")")"
  bash "$script" "$build" || status=1
done
exit $status
