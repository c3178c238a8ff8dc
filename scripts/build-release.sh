#!/usr/bin/env bash
# Builds the optimised programs that the README's main command runs, into
# build/release (no tests, no benchmarks). The test command builds them too,
# so a warning that only the optimiser sees cannot break the main command.
set -euo pipefail
cd "$(dirname "$0")/.."
# The preset `release` (CMakePresets.json).
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" >/dev/null
