#!/usr/bin/env bash
# Bytes that the terminal display writes to the terminal: the first full
# screen, one F7 (trace) that changes a few registers and moves the code
# pane by one instruction, and one F2 (the data pane as words). The host runs
# in a tmux window of 80 x 50; tmux's pipe-pane records what it writes.
#   bash bench/display/terminal_bytes.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
dir=$(mktemp -d)
sock="$dir/tmux.sock"
trap 'tmux -S "$sock" kill-server 2>/dev/null || true; rm -rf "$dir"' EXIT

cat >"$dir/s.state" <<'STATE'
reg eax=11111111 eip=00401000 esp=0012FF00 eflags=00000246
fill 00401000 400 90
step
reg eax=22222222 ecx=00000001 eip=00401001
STATE
printf 'set -g status off\nset -g remain-on-exit on\n' >"$dir/tmux.conf"
# The pane waits for a line before it starts the host, so that the
# recording begins before the host's first byte.
cat >"$dir/pane.sh" <<PANE
export TERM=tmux-256color LANG=C.UTF-8
stty -echo
read -r _
stty echo
exec "$build/bin/kmx-testhost" --machine=test --display=terminal "$dir/s.state" 2>"$dir/host.err"
PANE

t() { tmux -S "$sock" "$@"; }
shows() {  # waits until the screen shows the text
  for _ in $(seq 200); do
    if t capture-pane -p -t b | grep -qF -- "$1"; then sleep 0.3; return 0; fi
    sleep 0.05
  done
  echo "terminal_bytes: the screen never showed '$1'" >&2
  exit 1
}
record() {  # record NAME KEY TEXT: the bytes written for KEY, until TEXT shows
  t pipe-pane -O -t b "cat > '$dir/$1'"
  t send-keys -t b "$2"
  shows "$3"
  t pipe-pane -t b
  sleep 0.1
  printf '%-28s %6d bytes\n' "$1" "$(wc -c <"$dir/$1")"
}

t -f "$dir/tmux.conf" new-session -d -s b -x 80 -y 50 "sh $dir/pane.sh"
sleep 0.3
record "full screen (start-up)" Enter "eax 11111111"
record "F7 (trace)" F7 "eax 22222222"
record "F2 (data as words)" F2 "0000 0000 0000"
t send-keys -t b q
