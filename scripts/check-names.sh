#!/usr/bin/env bash
# The naming rule of .clang-tidy over the production sources (or the files given), on the
# file-by-file tree's compile commands: configuring it is enough, nothing is built. Each name
# is reported once, however many files include its header.
set -euo pipefail
cd "$(dirname "$0")/.."

TREE=build/files
TIDY=${TIDY:-clang-tidy-19}
JOBS=${JOBS:-4}
command -v "$TIDY" >/dev/null || { echo "check-names: $TIDY is missing (make deps)" >&2; exit 1; }

if [[ ! -f $TREE/compile_commands.json ]]; then
  cmake -S . -B $TREE -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEL_UNITY_BUILD=OFF >/dev/null
fi

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(python3 - "$TREE/compile_commands.json" <<'PY'
import json, os, re, sys
root = os.getcwd() + "/"
names = {e["file"].removeprefix(root) for e in json.load(open(sys.argv[1]))}
test = re.compile(r"(_test|_testing)\.cpp$|(^|/)(testing|peers)/|^(bench|tests|fuzz|build)/|fake_handler\.cpp$")
print("\n".join(sorted(n for n in names if n.startswith(("internal/", "cmd/")) and not test.search(n))))
PY
  )
fi

# The tree's flags are GCC's: a warning option clang does not know is no error here.
out=$(printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -n 4 "$TIDY" -p "$TREE" --quiet \
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error 2>/dev/null || true)
found=$(grep -E ': (warning|error):' <<<"$out" | sed "s#^$PWD/##" | sort -u || true)
if [[ -n $found ]]; then
  echo "$found"
  echo "check-names: $(wc -l <<<"$found") names break the naming rule (CONTRIBUTING.md, Names)" >&2
  exit 1
fi
echo "check-names: ${#files[@]} files, every name follows the rule"
