#!/usr/bin/env bash
# How soon a key typed in the terminal reaches a running native program:
# the host runs a 32-bit program under F9 in a tmux window; the program
# writes the time at which each byte arrives; the script types Esc (alone)
# and a letter, each several times, and prints the median delay of each
# from just before tmux send-keys to the program's read (goal: Esc within
# 50 ms; it waits ESCDELAY, 25 ms unless set, for a sequence that might
# follow).
#   bash bench/display/esc_latency.sh [BUILD_DIR] [TIMES]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
times=${2:-9}
dir=$(mktemp -d)
sock="$dir/tmux.sock"
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$dir"' EXIT

cat >"$dir/stamp.c" <<'C'
#include <stdio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char **argv) {
  struct termios t;
  if (argc < 2 || tcgetattr(0, &t) != 0) return 1;
  t.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(0, TCSANOW, &t) != 0) return 1;
  for (;;) {
    unsigned char b;
    if (read(0, &b, 1) != 1) return 1;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    FILE *f = fopen(argv[1], "a");
    if (!f) return 1;
    fprintf(f, "%02X %lld\n", b, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    fclose(f);
  }
}
C
gcc -m32 -O1 -o "$dir/stamp" "$dir/stamp.c"
printf 'set -g status off\nset -g remain-on-exit on\nset -sg escape-time 0\n' >"$dir/tmux.conf"
cat >"$dir/pane.sh" <<PANE
export TERM=tmux-256color LANG=C.UTF-8
exec "$build/bin/kormalix" --display=terminal "$dir/stamp" "$dir/stamps" 2>"$dir/host.err"
PANE

t() { tmux -S "$sock" "$@"; }
t -f "$dir/tmux.conf" new-session -d -s b -x 80 -y 50 "sh $dir/pane.sh"
for _ in $(seq 200); do
  if t capture-pane -p -t b | grep -qF "eax"; then break; fi
  sleep 0.05
done
t send-keys -t b F9
sleep 0.5
: >"$dir/stamps"

# typed KEY BYTE: the delay in ms of one key
typed() {
  local before n t0 t1
  before=$(wc -l <"$dir/stamps")
  t0=$(date +%s%N)
  t send-keys -t b "$1"
  for _ in $(seq 400); do
    n=$(wc -l <"$dir/stamps")
    if ((n > before)); then break; fi
    sleep 0.005
  done
  t1=$(tail -n 1 "$dir/stamps" | awk -v b="$2" '$1 == b { print $2 }')
  [[ -n $t1 ]] || { echo "esc_latency: the key $1 did not arrive" >&2; exit 1; }
  echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1000 }'; }

esc=() letter=()
for _ in $(seq "$times"); do
  esc+=("$(typed Escape 1B)")
  sleep 0.1
  letter+=("$(typed a 61)")
  sleep 0.1
done
printf 'Esc alone during a run:  median %s ms of %s\n' "$(printf '%s\n' "${esc[@]}" | median)" "$times"
printf 'a letter during a run:   median %s ms of %s\n' "$(printf '%s\n' "${letter[@]}" | median)" "$times"
