#!/usr/bin/env bash
# The host's command line, timed on the real programs (native machine):
#  * 300 hits of an unconditional breakpoint (F9 and the stop message's key
#    each, headless), their time beyond the same session without hits
#    (goal: under 100 ms);
#  * a breakpoint whose condition is false, resumed by the host 300 times in
#    one run, per hit against a plain hit's round trip (goal: at most 2x);
#  * ':' to the prompt drawn and Enter to a command's answer drawn in a
#    terminal (a pty; goal: under 10 ms each).
# Medians of TIMES runs; every figure also as its ratio to the goal.
#   bash bench/commands/bench.sh [BUILD_DIR] [TIMES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
times=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -m32 -O0 -fno-pie -no-pie -o "$work/hits" "$here/hits.c"
k="$build/bin/kormalix"
hits=300

keys=$(for ((i = 0; i < hits; i++)); do printf 'F9 Enter '; done)
# One session's time in ms: kormalix ARGS... (the program and its count last).
session() {
  local start end
  start=$(date +%s%N)
  timeout 120 "$k" --display=none "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

base=() plain=() run_only=() false_cond=()
for ((i = 0; i < times; i++)); do
  base+=("$(session --keys="q" "$work/hits" 0)")
  plain+=("$(session --ex="break hit" --keys="${keys}q" "$work/hits" $hits)")
  run_only+=("$(session --keys="F9 Enter q" "$work/hits" $hits)")
  false_cond+=("$(session --ex="break hit if [esp+4] == 0FFFFFFFFh" --keys="F9 Enter q" "$work/hits" $hits)")
done
b=$(median "${base[@]}") p=$(median "${plain[@]}") r=$(median "${run_only[@]}") f=$(median "${false_cond[@]}")
awk -v b="$b" -v p="$p" -v r="$r" -v f="$f" -v n=$hits 'BEGIN {
  hit = (p - b) / n; cond = (f - r) / n
  printf "%d hits of a breakpoint:        %6d ms beyond the session (%.2f of the 100 ms goal)\n", n, p - b, (p - b) / 100
  printf "a hit, F9 to the next key read: %6.3f ms\n", hit
  printf "a false condition, resumed:     %6.3f ms (%.2f of a hit; goal at most 2)\n", cond, (hit > 0 ? cond / hit : 0)
}'
read -r prompt answer < <(python3 "$here/prompt_latency.py" "$k" "$work/hits" 30)
awk -v p="$prompt" -v a="$answer" 'BEGIN {
  printf "\":\" to the prompt drawn:        %6.2f ms (%.2f of the 10 ms goal)\n", p, p / 10
  printf "Enter to the answer drawn:      %6.2f ms (%.2f of the 10 ms goal)\n", a, a / 10
}'
