#!/usr/bin/env bash
# The disassembler tool against Zydis's own tool, as whole processes on the
# same input: the .text of a program built with gcc -m32 -O2 -static (the C
# library's code as well as its own), and an empty file (start-up alone).
# hyperfine times each (mean of 30 runs after 5 warm-ups, output to
# /dev/null); goal: vxl-disasm at least twice as fast as ZydisDisasm.
#   bash bench/disasm/tool.sh [BUILD_DIR]
set -euo pipefail
BUILD=${1:-build/release}
HERE=$(cd "$(dirname "$0")" && pwd)
VXL=$BUILD/bin/vxl-disasm
[[ -x $VXL ]] || { echo "tool.sh: $VXL is missing; build the project first" >&2; exit 2; }
for p in ZydisDisasm hyperfine gcc objcopy python3; do
  command -v $p >/dev/null || { echo "tool.sh: $p is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
gcc -m32 -O2 -static -o "$TMP/sample32" "$HERE/sample.c" -lm
objcopy -O binary --only-section=.text "$TMP/sample32" "$TMP/text"
: >"$TMP/empty"

mean_ms() {  # the mean wall time of the command, in milliseconds
  hyperfine -N -w 5 -r 30 --export-json "$TMP/t.json" "$1" >/dev/null 2>&1
  python3 -c 'import json, sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["mean"] * 1000))' "$TMP/t.json"
}
for input in text empty; do
  v=$(mean_ms "$VXL $TMP/$input")
  z=$(mean_ms "ZydisDisasm -32 $TMP/$input")
  printf '%-6s %8d bytes: vxl-disasm %7.2f ms, ZydisDisasm %7.2f ms: %.2fx%s\n' "$input" "$(stat -c %s "$TMP/$input")" "$v" "$z" \
    "$(awk -v a="$v" -v b="$z" 'BEGIN { print b / a }')" "$([[ $input == text ]] && echo " (goal 2x)")"
done
