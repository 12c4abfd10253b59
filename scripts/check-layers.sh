#!/usr/bin/env bash
# The include plan and the unit build's names, checked against the build's own source lists
# (scripts/check_layers.py, scripts/check_unit_names.py); then each fixture of
# scripts/testdata must fail its check with the message its `expect` file names.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 scripts/check_layers.py
python3 scripts/check_unit_names.py

for dir in scripts/testdata/*/; do
  IFS='|' read -r script want <"$dir/expect"
  if out=$(python3 "scripts/$script" "$dir" 2>&1); then
    echo "check-layers: fixture $dir passed $script; it must fail with: $want" >&2
    exit 1
  fi
  if [[ "$out" != *"$want"* ]]; then
    printf 'check-layers: fixture %s failed without "%s":\n%s\n' "$dir" "$want" "$out" >&2
    exit 1
  fi
done
echo "check-layers: every fixture fails with its message"
