#!/usr/bin/env bash
# Speed of the qemu machine (qemu-system-i386, TCG, through its gdb stub):
#   1. F7 through the debugger (STEPS F7 keys from a headless script, minus
#      a session without them) against the stub's raw step rate: the
#      minimal client of bench/remote (s_client: send `s`, read the stop
#      reply) on the same QEMU, its processor held at the reset vector.
#   2. F8 over the loops of bench/pc (ITERATIONS rounds; call_loop.S: the
#      loop in a function, a Multiboot kernel): F7 to the call, F8 over it
#      runs the whole loop; a long loop minus a short one, so that the
#      start-up drops out, against QEMU alone running the loops
#      (bench/pc/qemu.sh). Best of 3 each. Twice: the loop on the page of
#      the breakpoint that F8 plants after the call, and on a page of its
#      own (QEMU runs a page that holds a breakpoint one instruction a
#      translation block; that run takes a tenth of ITERATIONS).
# Usage: bench/qemu/bench.sh BUILD_DIR [ITERATIONS] [STEPS]
set -euo pipefail
BUILD=${1:?usage: bench.sh BUILD_DIR [ITERATIONS] [STEPS]}
N=${2:-200000000}
STEPS=${3:-2000}
BIN=$BUILD/bin
HERE=$(cd "$(dirname "$0")" && pwd)
for f in "$BIN/kormalix" "$BIN/vextrel"; do
  [[ -x $f ]] || { echo "bench: $f is missing; build the project first" >&2; exit 2; }
done
for p in qemu-system-i386 gcc python3; do
  command -v $p >/dev/null || { echo "bench: $p is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
TMP=$(mktemp -d)
QEMU=
cleanup() { [[ -n $QEMU ]] && kill "$QEMU" 2>/dev/null; rm -rf "$TMP"; }
trap cleanup EXIT
gcc -O2 -o "$TMP/s_client" "$HERE/../remote/s_client.c"

now() { date +%s.%N; }
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
image() { # BODY ITER OUT [-DFAR]: the loop as a Multiboot kernel
  gcc -m32 -nostdlib -static -no-pie -fno-pic -Wl,-Ttext=0x100000 -Wl,--build-id=none \
    "-DBODY=$1" "-DITER=$2" ${4:-} "$HERE/call_loop.S" -o "$3"
}
session() { # KEYS IMAGE: seconds of one headless session
  local t0 t1
  t0=$(now); "$BIN/kormalix" --display=none --machine=qemu --keys "$1" "$2" >/dev/null 2>&1 || true; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
best_diff() { # KEYS_A IMAGE_A KEYS_B IMAGE_B: the least (A - B) of 3
  local best= a b
  for _ in 1 2 3; do
    a=$(session "$1" "$2"); b=$(session "$3" "$4")
    best=$(awk -v a="$a" -v b="$b" -v m="$best" 'BEGIN { d = a - b; print (m == "" || d < m) ? d : m }')
  done
  echo "$best"
}

# 1. F7 through the debugger, in a loop that does not end.
image 'inc %eax' 2000000000 "$TMP/spin.elf"
keys=$(for ((i = 0; i < STEPS; i++)); do printf 'F7 '; done)
t=$(best_diff "${keys}q" "$TMP/spin.elf" "q" "$TMP/spin.elf")
f7=$(awk -v n="$STEPS" -v t="$t" 'BEGIN { printf "%.0f", n / t }')

# The stub alone: the minimal client on a QEMU held at its reset vector.
s_rate=0
for _ in 1 2 3; do
  p=$(port)
  qemu-system-i386 -S -gdb "tcp:127.0.0.1:$p" -display none -no-reboot -monitor none -serial none \
    -kernel "$TMP/spin.elf" >"$TMP/qemu.log" 2>&1 &
  QEMU=$!
  for _ in $(seq 200); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $p)).close()" 2>/dev/null && break; sleep 0.02; done
  r=$("$TMP/s_client" 127.0.0.1 "$p" "$STEPS" || echo 0)
  kill "$QEMU" 2>/dev/null || true; wait "$QEMU" 2>/dev/null || true; QEMU=
  s_rate=$(awk -v a="$r" -v b="$s_rate" 'BEGIN { print (a > b) ? a : b }')
done

echo "F7 through the debugger, headless:   $f7 traces/s"
echo "minimal s-only client on QEMU's stub: $s_rate steps/s"
awk -v a="$f7" -v s="$s_rate" 'BEGIN { printf "ratio to the minimal client:         %.2f\n", a / s }'
echo

# 2. F8 over the loops: F7 sets the stack, F8 steps over the call.
printf '%-50s %14s %14s\n' "loop (F8 through the debugger on QEMU)" "same page" "own page"
while IFS='|' read -r name body; do
  rates=()
  for far in "" -DFAR; do
    n=$N
    [[ -z $far ]] && n=$((N / 10))
    image "$body" 1000 "$TMP/short.elf" $far
    image "$body" "$n" "$TMP/long.elf" $far
    t=$(best_diff "F7 F8 q" "$TMP/long.elf" "F7 F8 q" "$TMP/short.elf")
    rates+=("$(awk -v n="$n" -v t="$t" 'BEGIN { printf "%.0f", 3 * (n - 1000) / (t > 0 ? t : 1e-9) }')")
  done
  printf '%-50s %14s %14s\n' "$name" "${rates[0]}" "${rates[1]}"
done <<'LOOPS'
register loop (inc eax; dec ecx; jnz)|inc %eax
loop with a load (add eax,[ebx]; dec ecx; jnz)|add (%ebx),%eax
loop with a store (mov [ebx],eax; dec ecx; jnz)|mov %eax,(%ebx)
LOOPS
echo
"$HERE/../pc/qemu.sh" "$N"
