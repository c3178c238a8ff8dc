#!/usr/bin/env bash
# The request round trip through the real host: the probe runs in the
# debugger's place and reports its medians on standard error.
#   bash bench/host/request_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
state=$(mktemp)
trap 'rm -f "$state"' EXIT
printf 'reg eip=00401000 esp=0012FF00\nfill 00401000 400 90\n' >"$state"
"$build/bin/kmx-testhost" --machine=test --display=none --debugger="$build/bin/request_probe" "$state" 2>&1 | grep -v '^kormalix:'
