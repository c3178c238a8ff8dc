#!/bin/sh
# Builds the disassembler's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a while.
#
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to /work/build/fuzz, SECONDS to 60. The corpus is kept in
# BUILD_DIR/fuzz-corpus/disasm between runs. Exits non-zero when the build
# fails or the fuzzer finds a fault (its reproducer is left in BUILD_DIR).
set -eu

build=${1:-/work/build/fuzz}
seconds=${2:-60}
case $seconds in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number: $seconds" >&2; exit 2 ;;
esac
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$source_dir" -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVXL_FUZZ=ON -DVXL_TESTS=OFF -DVXL_BENCH=OFF
cmake --build "$build" --target fuzz_disasm -j"$(nproc)"

fuzzer=$(find "$build" -type f -name fuzz_disasm -perm -u+x | head -n 1)
[ -n "$fuzzer" ] || { echo "fuzz.sh: fuzz_disasm was not built" >&2; exit 1; }
corpus=$build/fuzz-corpus/disasm
mkdir -p "$corpus"
cd "$build"
"$fuzzer" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 "$corpus"
