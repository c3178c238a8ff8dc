#!/usr/bin/env bash
# clang-tidy, with the checks of .clang-tidy, over every source of src/ that
# a build compiles, with that build's compile_commands.json:
#   bash tools/tidy.sh [BUILD]      (BUILD: build/dev, configured with the
#                                    preset `dev` when it has no commands yet)
# A finding is an error: they are printed and the exit status is 1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
if [[ ! -f $build/compile_commands.json ]]; then
  if [[ $build != build/dev ]]; then
    echo "tidy.sh: $build/compile_commands.json is missing (configure that build first)" >&2
    exit 2
  fi
  cmake --preset dev >/dev/null
fi
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [[ -z $tidy ]]; then
  echo "tidy.sh: clang-tidy is not installed (Debian's package clang-tidy-14)" >&2
  exit 2
fi
mapfile -t files < <(python3 -c '
import json, os, sys
src = os.path.realpath("src") + os.sep
for f in sorted({os.path.realpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(sys.argv[1]))}):
    if f.startswith(src):
        print(f)
' "$build/compile_commands.json")
if ((${#files[@]} == 0)); then
  echo "tidy.sh: $build compiles no source of src/" >&2
  exit 2
fi
# The build's compiler is gcc: clang does not know a few of its warning
# options, which is no finding.
if printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" "$tidy" -p "$build" --quiet --warnings-as-errors='*' \
    --extra-arg=-Wno-unknown-warning-option 2>/dev/null; then
  echo "tidy.sh: ${#files[@]} sources, no findings"
else
  echo "tidy.sh: findings above" >&2
  exit 1
fi
