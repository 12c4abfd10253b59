#!/usr/bin/env bash
# Fails when production code includes a package at its own layer or above (the layer order of
# CONTRIBUTING.md), or includes the shared test support of internal/testing at all. Tests and test
# helpers are left out: they may reach the fakes beside them.
set -euo pipefail
cd "$(dirname "$0")/.."

# Layer of each package, from the ground up; packages of one layer do not include one another.
layers='
base 0
http 1
events 1
platform 1
crypto 1
config 2
database 2
log 3
protocol 4
email 4
backup 4
auth 4
scheduler 4
workflow 5
update 5
transfer 6
server 7
cmd 8
'

git ls-files 'cmd/*.cpp' 'cmd/*.hpp' 'internal/*.cpp' 'internal/*.hpp' |
  grep -Ev '_test\.cpp$|_testing\.|test_suite|(^|/)fake_|/peers/|^internal/testing/' |
  xargs grep -Hn '^#include "internal/' |
  awk -v layers="$layers" '
    # cmd/... is the package cmd; internal/NAME/... is NAME.
    function pkg(path, parts) {
      split(path, parts, "/")
      return parts[1] == "cmd" ? "cmd" : parts[2]
    }
    BEGIN {
      n = split(layers, rows, "\n")
      for (i = 1; i <= n; i++) if (split(rows[i], f, " ") == 2) level[f[1]] = f[2]
    }
    {
      split($0, at, ":")
      file = at[1]; line = at[2]
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
      from = pkg(file); to = pkg(target)
      if (to == "testing") {
        printf "%s:%s: production code includes test support %s\n", file, line, target
        bad = 1
        next
      }
      if (from == to) next
      if (!(from in level) || !(to in level)) {
        printf "%s:%s: package without a layer (%s or %s)\n", file, line, from, to
        bad = 1
      } else if (level[to] >= level[from]) {
        printf "%s:%s: %s (layer %d) includes %s (layer %d)\n", file, line, from, level[from], target, level[to]
        bad = 1
      }
    }
    END { exit bad }' >&2 || {
  echo "check-layers: an include breaks the layer order" >&2
  exit 1
}
echo "check-layers: every include points down"
