#!/usr/bin/env bash
# How soon a headless script ends on Debian's own i386 programs that wait for
# their terminal (busybox's shell in poll, lua5.4's readline and vim.tiny in
# pselect6): the whole session, start to exit, of a script that runs the
# program and types a line to it, so an upper bound of the time from the
# last key to the end (goal: under a second; vim first waits 'updatetime',
# 4 s, with a timeout, which is not a wait for input). The median of TIMES
# runs each, and its ratio to the goal.
#   bash bench/native/script_end.sh [BUILD_DIR] [TIMES]
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
times=${2:-5}
keys="F9 >e >c >h >o >Space >h >i >Enter"
for program in "/bin/busybox sh" /usr/bin/lua5.4 /usr/bin/vim.tiny; do
  if [[ ! -x ${program%% *} ]]; then
    echo "${program%% *}: not installed (scripts/setup.sh installs it)"
    continue
  fi
  runs=()
  for ((i = 0; i < times; i++)); do
    start=$(date +%s%N)
    status=0
    # shellcheck disable=SC2086
    timeout 30 "$build/bin/kormalix" --display=none --keys="$keys" $program >/dev/null 2>&1 || status=$?
    end=$(date +%s%N)
    if [[ $status -ne 1 ]]; then
      echo "$program: the session ended with status $status, not 1" >&2
      exit 1
    fi
    runs+=($(((end - start) / 1000000)))
  done
  median=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(((times + 1) / 2))p")
  awk -v p="$program" -v m="$median" 'BEGIN { printf "%-18s %6d ms to the end (%.2f of the 1 s goal)\n", p, m, m / 1000 }'
done
