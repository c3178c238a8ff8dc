#!/usr/bin/env bash
# Builds the optimised programs that the README's main command runs, into
# build/release (no tests, no benchmarks). The test command builds them too,
# so a warning that only the optimiser sees cannot break the main command.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVXL_TESTS=OFF -DVXL_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
