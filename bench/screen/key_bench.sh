#!/usr/bin/env bash
# A key that changes nothing (F5), from key press to the repainted screen,
# through the real host with the headless display and the test backend
# holding a realistic code window (the benchmark's sample code at eip).
#   bash bench/screen/key_bench.sh [BUILD_DIR] [KEYS]
# 1. screen_key_probe (key_probe.cpp) in the debugger's place: the median of each key's time.
# 2. the real debugger: a session of KEYS F5 keys against one with none;
#    the difference over KEYS is the mean time a key costs end to end.
set -euo pipefail
build=${1:-build/release}
keys=${2:-20000}
text="$build/bench/screen/screen_sample.text"
[[ -f $text ]] || { echo "key_bench: build the targets screen_key_probe and vextrel first ($text missing)" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
{
  echo "reg eax=0804A010 ebx=1 ecx=FFFFFFFF esp=BFFFF6C0 ebp=BFFFF6E8 eip=08049000 eflags=246"
  echo "sys sys_type=1 heap_base=08050000 heap_top=08070000 heap_cur=08052340 file_base=00100000"
  echo "data 0804A000"
  echo "mem 08049000 $(od -An -v -tx1 -N1024 "$text" | tr -s ' \n' ' ')"
  echo "fill BFFFF6C0 40 5A"
  echo "fill 0804A000 C0 41"
} >"$dir/s.state"
script=$(printf 'F5 %.0s' $(seq "$keys"))
host="$build/bin/kmx-testhost"

echo "== screen_key_probe: $keys F5 keys"
"$host" --machine=test --display=none --debugger="$build/bin/screen_key_probe" --keys="${script}q" "$dir/s.state" 2>&1 |
  grep -v '^kormalix:'

now() { date +%s%N; }
best() {  # best of 5 runs, in nanoseconds
  local b=0
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(now)
    "$host" --machine=test --display=none --keys="$1" "$dir/s.state" 2>/dev/null
    t1=$(now)
    local d=$((t1 - t0))
    if ((b == 0 || d < b)); then b=$d; fi
  done
  echo "$b"
}
echo "== the real debugger: $keys F5 keys against none (best of 5 sessions each)"
with=$(best "${script}q")
without=$(best "q")
awk -v a="$with" -v b="$without" -v n="$keys" \
  'BEGIN { printf "session with keys %.1f ms, without %.1f ms: %.2f us a key (mean)\n", a / 1e6, b / 1e6, (a - b) / n / 1e3 }'
