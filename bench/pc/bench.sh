#!/usr/bin/env bash
# Builds and runs the pc backend's loop benchmark: instructions a second of
# the same tight loops through the host (PcBackend::run) and on the bare
# Unicorn engine without hooks; the time of a trace (F7); what a watchpoint
# costs code that never touches its page; then the break latency of five kinds of
# target through the host's own break path (median and worst of 20 breaks).
#   bench/pc/bench.sh [BUILD_DIR] [ITERATIONS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVXL_BENCH=ON >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target pc_loop_bench pc_examples >/dev/null
"$build/bin/pc_loop_bench" ${2:+"$2"}
echo
"$build/bin/pc_loop_bench" trace
echo
"$build/bin/pc_loop_bench" watch ${2:+"$2"}
echo
"$build/bin/pc_loop_bench" latency 20
echo
"$build/bin/pc_loop_bench" demos "$build/examples/pc"
echo
bench/pc/qemu.sh ${2:+"$2"}
echo
cmake --build "$build" -j"$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target pc_reverse_bench >/dev/null
"$build/bin/pc_reverse_bench" "$build/examples/pc/demo13h.elf"
echo
cmake --build "$build" -j"$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target pc_session_bench >/dev/null
"$build/bin/pc_session_bench" "$build/examples/pc/demo13h.elf"
