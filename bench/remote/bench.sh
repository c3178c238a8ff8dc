#!/usr/bin/env bash
# Speed of the remote backend on gdbserver, every client on the same stub
# (gdbserver on a loopback port, the bundled raw program's spin loop):
#   1. F7 through the debugger (keys F7 ... from a script, headless, minus a
#      session without them) and the trace requests alone (native-driver),
#      against gdb's own stepi on the same stub (goal: at least 2 times gdb)
#      and against a minimal client that only sends `s` and reads the stop
#      reply (goal: at least 0.8 of it).
#   2. The same F7 keys with the host's own gdbserver (--stub=gdbserver, on
#      a socket pair): goal at least 2 times gdb's stepi and at least 0.9 of
#      the same keys over TCP (1a); and the transport alone, the minimal
#      client on gdbserver started on a socket pair against one started on
#      a raw pseudo-terminal (its serial line).
# Usage: bench/remote/bench.sh BUILD_DIR [STEPS]
set -euo pipefail
BUILD=${1:?usage: bench.sh BUILD_DIR [STEPS]}
STEPS=${2:-2000}
BIN=$BUILD/bin
RAW=$BUILD/examples/native/raw
HERE=$(cd "$(dirname "$0")" && pwd)
for f in "$BIN/kormalix" "$BIN/vextrel" "$BIN/native-driver" "$RAW"; do
  [[ -x $f ]] || { echo "bench: $f is missing; build the project first" >&2; exit 2; }
done
for p in gdb gdbserver cc; do
  command -v $p >/dev/null || { echo "bench: $p is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
TMP=$(mktemp -d)
STUB=
cleanup() { [[ -n $STUB ]] && kill "$STUB" 2>/dev/null; rm -rf "$TMP"; }
trap cleanup EXIT
cc -O2 -o "$TMP/s_client" "$HERE/s_client.c"

now() { date +%s.%N; }
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Starts gdbserver on a fresh loopback port for one client; prints the port.
serve() {
  local p
  p=$(port)
  gdbserver --once "127.0.0.1:$p" "$RAW" spin >"$TMP/gdbserver.log" 2>&1 &
  STUB=$!
  for _ in $(seq 100); do grep -q "Listening" "$TMP/gdbserver.log" 2>/dev/null && break; sleep 0.02; done
  echo "$p"
}
finish() { kill "$STUB" 2>/dev/null || true; wait "$STUB" 2>/dev/null || true; STUB=; }
elapsed() { # seconds of the command against a fresh stub, best of 3; PORT in the words is replaced
  local best=
  for _ in 1 2 3; do
    local p t0 t1
    p=$(serve)
    local args=("${@//PORT/$p}")
    t0=$(now); "${args[@]}" >/dev/null 2>&1 || true; t1=$(now)
    finish
    best=$(awk -v a="$t0" -v b="$t1" -v m="$best" 'BEGIN { d = b - a; print (m == "" || d < m) ? d : m }')
  done
  echo "$best"
}

keys=$(for ((i = 0; i < STEPS; i++)); do printf 'F7 '; done)
# 1a. F7 through the debugger.
t_keys=$(elapsed "$BIN/kormalix" --display=none --keys "${keys}q" --machine=remote --connect=127.0.0.1:PORT)
t_none=$(elapsed "$BIN/kormalix" --display=none --keys "q" --machine=remote --connect=127.0.0.1:PORT)
f7_debugger=$(awk -v n="$STEPS" -v a="$t_keys" -v b="$t_none" 'BEGIN { printf "%.0f", n / (a - b) }')

# 1b. The trace requests alone, timed inside the driver.
p=$(serve)
NATIVE_DRIVER="register trace*$STEPS" NATIVE_DRIVER_OUT=$TMP/trace.txt \
  "$BIN/kormalix" --display=none --debugger="$BIN/native-driver" --machine=remote --connect="127.0.0.1:$p"
finish
ns=$(sed -n 's/^trace\*[0-9]* .* ns=\([0-9]*\)$/\1/p' "$TMP/trace.txt")
f7_requests=$(awk -v n="$STEPS" -v t="$ns" 'BEGIN { printf "%.0f", n / (t / 1e9) }')

# 1c. gdb: STEPS stepi commands against none.
{ echo "set pagination off"; echo "target remote 127.0.0.1:PORT"; } >"$TMP/g0.gdb"
{ cat "$TMP/g0.gdb"; for ((i = 0; i < STEPS; i++)); do echo stepi; done; echo "kill"; } >"$TMP/gn.gdb"
echo kill >>"$TMP/g0.gdb"
gdb_run() { sed "s/PORT/$1/" "$2" >"$TMP/run.gdb"; gdb -nx -batch -x "$TMP/run.gdb" "$RAW"; }
t_gn=$(elapsed gdb_run PORT "$TMP/gn.gdb")
t_g0=$(elapsed gdb_run PORT "$TMP/g0.gdb")
gdb_rate=$(awk -v n="$STEPS" -v a="$t_gn" -v b="$t_g0" 'BEGIN { printf "%.0f", n / (a - b) }')

# 1d. The minimal client: the best of 3.
s_rate=0
for _ in 1 2 3; do
  p=$(serve)
  r=$("$TMP/s_client" 127.0.0.1 "$p" "$STEPS")
  finish
  s_rate=$(awk -v a="$r" -v b="$s_rate" 'BEGIN { print (a > b) ? a : b }')
done

# 2. The host's own gdbserver, timed as 1a (best of 3 each, keys minus none).
own() { "$BIN/kormalix" --display=none --keys "$1" --machine=remote --stub=gdbserver "$RAW" spin; }
best_of_3() {
  local best=
  for _ in 1 2 3; do
    local t0 t1
    t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v m="$best" 'BEGIN { d = b - a; print (m == "" || d < m) ? d : m }')
  done
  echo "$best"
}
t_own=$(best_of_3 own "${keys}q")
t_own0=$(best_of_3 own "q")
f7_own=$(awk -v n="$STEPS" -v a="$t_own" -v b="$t_own0" 'BEGIN { printf "%.0f", n / (a - b) }')
transport() {  # the best of 3 of the minimal client on gdbserver started on $1
  local rate=0 r
  for _ in 1 2 3; do
    r=$("$TMP/s_client" "$1" "$STEPS" "$RAW" spin)
    rate=$(awk -v a="$r" -v b="$rate" 'BEGIN { print (a > b) ? a : b }')
  done
  echo "$rate"
}
pair_rate=$(transport --pair)
pty_rate=$(transport --pty)

echo "F7 through the debugger, headless:   $f7_debugger traces/s"
echo "F7 trace requests (native-driver):   $f7_requests traces/s"
echo "gdb stepi commands:                  $gdb_rate stepi/s"
echo "minimal s-only client:               $s_rate steps/s"
echo "F7, the host's own gdbserver:        $f7_own traces/s"
echo "s-only client, gdbserver on a pair:  $pair_rate steps/s"
echo "s-only client, gdbserver on a pty:   $pty_rate steps/s"
awk -v a="$f7_debugger" -v b="$f7_requests" -v g="$gdb_rate" \
  'BEGIN { printf "ratio to gdb:                        %.1fx (debugger), %.1fx (requests); goal 2x\n", a / g, b / g }'
awk -v a="$f7_debugger" -v b="$f7_requests" -v s="$s_rate" \
  'BEGIN { printf "ratio to the minimal client:         %.2f (debugger), %.2f (requests); goal 0.8\n", a / s, b / s }'
awk -v a="$f7_own" -v g="$gdb_rate" -v c="$f7_debugger" \
  'BEGIN { printf "--stub=gdbserver:                    %.1fx gdb (goal 2x), %.2f of --connect (goal 0.9)\n", a / g, a / c }'
awk -v a="$pair_rate" -v b="$pty_rate" \
  'BEGIN { printf "socket pair against pseudo-terminal: %.2fx\n", a / b }'
