#!/usr/bin/env bash
# Sets up what is missing, builds the programs and starts the debugger on
# the bundled demo target: a mode 13h animation on the emulated PC.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVXL_TESTS=OFF -DVXL_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

exec "$build/bin/kormalix" --machine=pc "$build/examples/pc/demo13h.elf" "$@"
