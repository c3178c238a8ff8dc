#!/usr/bin/env bash
# What the context panel costs at each stop, native, with one run of each
# measure:
#  * headless: the time of an F7 (trace) with the panel on against
#    --panel=off: a script without panel: captures (the headless display
#    then builds no panel), and one with a capture at its end (the panel is
#    then built at every stop); a script of N F7s less one of none, each
#    timed by hyperfine (mean of 5 runs after 1 warm-up);
#  * tmux, 200 x 50: the time of N F7s typed at once until the request log
#    has them all, panel on against --panel=off, and the bytes written to the
#    terminal per F7 with the panel on (tmux pipe-pane records them).
# Goals: F7 with the panel at least 0.8 of F7 without (the ratio printed is
# off/on time), and under 3,000 bytes per F7.
#   bash bench/panel/panel.sh [BUILD_DIR] [N]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
n=${2:-200}
for p in hyperfine gcc tmux python3; do
  command -v $p >/dev/null || { echo "panel.sh: $p is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
dir=$(mktemp -d)
sock="$dir/tmux.sock"
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$dir"' EXIT

cat >"$dir/loop.c" <<'C'
#include <stdio.h>
__attribute__((noinline)) static unsigned step(unsigned x) { return x * 2654435761u + 1; }
int main(void) {
  unsigned v = 1;
  for (unsigned i = 0; i < 100000000u; ++i) v = step(v ^ i);
  printf("%u\n", v);
  return 0;
}
C
gcc -m32 -O0 -g -o "$dir/loop" "$dir/loop.c"
k="$build/bin/kormalix"
keys() { local s=""; for _ in $(seq "$1"); do s+="F7 "; done; echo "$s"; }
all=$(keys "$n")

mean_ms() {  # the mean wall time of the command, in milliseconds
  hyperfine -N -w 1 -r 5 --export-json "$dir/t.json" "$1" >/dev/null 2>&1
  python3 -c 'import json, sys; print("%.3f" % (json.load(open(sys.argv[1]))["results"][0]["mean"] * 1000))' "$dir/t.json"
}
headless() {  # headless PANEL KEYS
  echo "$k --display=none --panel=$1 --start=main --keys='$2' $dir/loop"
}
off_n=$(mean_ms "$(headless off "$all")"); off_0=$(mean_ms "$(headless off "")")
on_n=$(mean_ms "$(headless right "$all")"); on_0=$(mean_ms "$(headless right "")")
built_n=$(mean_ms "$(headless right "$all panel:/dev/null")"); built_0=$(mean_ms "$(headless right "panel:/dev/null")")
awk -v on_n="$on_n" -v on_0="$on_0" -v off_n="$off_n" -v off_0="$off_0" -v b_n="$built_n" -v b_0="$built_0" -v n="$n" 'BEGIN {
  on = (on_n - on_0) / n; off = (off_n - off_0) / n; built = (b_n - b_0) / n;
  printf "headless F7, no panel: captures: panel on %.3f ms, off %.3f ms: ratio %.2f (goal >= 0.8)\n", on, off, off / on;
  printf "headless F7, panel built at every stop: %.3f ms: ratio %.2f\n", built, off / built }'

printf 'set -g status off\nset -g remain-on-exit on\n' >"$dir/tmux.conf"
t() { tmux -S "$sock" "$@"; }
# tmux PANEL: the ms for N F7s typed at once; the bytes written meanwhile in $dir/bytes.PANEL
in_tmux() {
  local log="$dir/log.$1"
  cat >"$dir/pane.$1.sh" <<PANE
export TERM=tmux-256color LANG=C.UTF-8
exec "$k" --display=terminal --panel=$1 --start=main --request-log="$log" "$dir/loop" 2>"$dir/host.err"
PANE
  t -f "$dir/tmux.conf" new-session -d -s "p$1" -x 200 -y 50 "sh $dir/pane.$1.sh"
  for _ in $(seq 200); do
    if t capture-pane -p -t "p$1" | grep -qF "eax"; then break; fi
    sleep 0.05
  done
  sleep 0.5
  t pipe-pane -O -t "p$1" "cat > '$dir/bytes.$1'"
  local t0 t1
  t0=$(date +%s%N)
  # shellcheck disable=SC2046
  t send-keys -t "p$1" $(keys "$n")
  for _ in $(seq 6000); do
    if (($(grep -c '^trace' "$log" || true) >= n)); then break; fi
    sleep 0.005
  done
  t1=$(date +%s%N)
  sleep 0.5
  t pipe-pane -t "p$1"
  t send-keys -t "p$1" q
  echo $(((t1 - t0) / 1000))
}
on_us=$(in_tmux right)
off_us=$(in_tmux off)
awk -v on="$on_us" -v off="$off_us" -v n="$n" 'BEGIN {
  printf "tmux F7: panel on %.3f ms, off %.3f ms: ratio %.2f (goal >= 0.8)\n", on / n / 1000, off / n / 1000, off / on }'
# One F7 at a time, each drawn (the keys typed at once are drawn once).
t -f "$dir/tmux.conf" new-session -d -s one -x 200 -y 50 \
  "TERM=tmux-256color LANG=C.UTF-8 $k --display=terminal --start=main --request-log=$dir/log.one $dir/loop 2>$dir/host.err"
for _ in $(seq 200); do
  if t capture-pane -p -t one | grep -qF " Registers"; then break; fi
  sleep 0.05
done
sleep 0.5
t pipe-pane -O -t one "cat > '$dir/bytes.one'"
steps=20
for i in $(seq "$steps"); do
  t send-keys -t one F7
  for _ in $(seq 400); do
    if (($(grep -c '^trace' "$dir/log.one" || true) >= i)); then break; fi
    sleep 0.005
  done
  sleep 0.05
done
sleep 0.3
t pipe-pane -t one
t send-keys -t one q
awk -v b="$(wc -c <"$dir/bytes.one")" -v s="$steps" 'BEGIN { printf "bytes per F7 with the panel (each drawn): %d (goal < 3000)\n", b / s }'
