#!/usr/bin/env bash
# Sets up what is missing, builds the programs and starts the debugger on
# the bundled demo target: a mode 13h animation on the emulated PC.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

bash scripts/build-release.sh

exec build/release/bin/kormalix --machine=pc build/release/examples/pc/demo13h.elf "$@"
