#!/usr/bin/env bash
# The reference a user would compare the pc backend with: the loops of
# loop_bench (register, load, store) on qemu-system-i386 with its own TCG,
# booted as a Multiboot kernel. The rate is taken from two runs, a short and
# a long one, so that qemu's start-up drops out; the best of three.
#   bench/pc/qemu.sh [ITERATIONS]
set -euo pipefail
cd "$(dirname "$0")"
n=${1:-200000000}
command -v qemu-system-i386 >/dev/null || { echo "qemu.sh: qemu-system-i386 not found (scripts/setup.sh installs it)" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run_ns() {  # image -> nanoseconds of one qemu run
  local t0 t1
  t0=$(date +%s%N)
  qemu-system-i386 -kernel "$1" -display none -no-reboot -monitor none -serial none \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 || true
  t1=$(date +%s%N)
  echo $((t1 - t0))
}

printf '%-50s %14s\n' "loop (qemu-system-i386, TCG)" "instr/s"
while IFS='|' read -r name body; do
  for iter in 1000 "$n"; do
    gcc -m32 -nostdlib -static -no-pie -fno-pic -Wl,-Ttext=0x100000 -Wl,--build-id=none \
      "-DBODY=$body" "-DITER=$iter" qemu_loop.S -o "$tmp/loop$iter.elf"
  done
  best=0
  for _ in 1 2 3; do
    short=$(run_ns "$tmp/loop1000.elf")
    long=$(run_ns "$tmp/loop$n.elf")
    rate=$(( (3 * (n - 1000)) * 1000000000 / (long - short > 0 ? long - short : 1) ))
    ((rate > best)) && best=$rate
  done
  printf '%-50s %14d\n' "$name" "$best"
done <<'LOOPS'
register loop (inc eax; dec ecx; jnz)|inc %eax
loop with a load (add eax,[ebx]; dec ecx; jnz)|add (%ebx),%eax
loop with a store (mov [ebx],eax; dec ecx; jnz)|mov %eax,(%ebx)
LOOPS
