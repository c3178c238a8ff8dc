#!/usr/bin/env bash
# Sets up what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the whole test suite, then the fuzzers
# for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
build=build/test  # the preset `test` (CMakePresets.json)
cmake --preset test >/dev/null
cmake --build --preset test -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300

# The README's main command builds the optimised programs: they must build too.
bash scripts/build-release.sh

if [[ -f scripts/fuzz.sh ]]; then
  bash scripts/fuzz.sh build/fuzz "${FUZZ_SECONDS:-60}"
fi
