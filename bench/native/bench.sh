#!/usr/bin/env bash
# Speed of the native backend, each figure a ratio measured in one run:
#   1. F7 (trace) per second through the real host, headless: with the real
#      debugger (keys F7 ... from a script) and with native-driver sending
#      only the trace requests; against gdb's stepi commands per second on
#      the same program (goal: at least 4 times gdb), each on one processor,
#      two and all that the script may use (taskset -c; goal on one: at
#      least gdb's rate).
#   2. F8 over a call of 10^8 instructions (raw's spin) against the time the
#      program itself takes for spin (goal: within 10 %).
#   3. F7 with the symbols loaded (--start=kmain --break=fact) against gdb's
#      stepi (goal: at least 4 times gdb), and what --start=main costs on a
#      dynamic program (demo) over the plain start (goal: under 50 ms).
# Usage: bench/native/bench.sh BUILD_DIR [STEPS]
set -euo pipefail
BUILD=${1:?usage: bench.sh BUILD_DIR [STEPS]}
STEPS=${2:-2000}
BIN=$BUILD/bin
RAW=$BUILD/examples/native/raw
DEMO=$BUILD/examples/native/demo
for f in "$BIN/kormalix" "$BIN/vextrel" "$BIN/native-driver" "$RAW" "$DEMO"; do
  [[ -x $f ]] || { echo "bench: $f is missing; build the project first" >&2; exit 2; }
done
command -v gdb >/dev/null || { echo "bench: gdb is missing (scripts/setup.sh installs it)" >&2; exit 2; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

now() { date +%s.%N; }
elapsed() { # seconds of the command, best of 3
  local best=
  for _ in 1 2 3; do
    local t0 t1
    t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v m="$best" 'BEGIN { d = b - a; print (m == "" || d < m) ? d : m }')
  done
  echo "$best"
}

# 1. On one processor, two and all that this script may use (taskset -c),
# the host, the debugger and the program together, and gdb on the same set.
mine=$(taskset -pc $$ | sed 's/.*: *//')
all_cpus=$(awk -F, '{ for (i = 1; i <= NF; i++) { n = split($i, r, "-"); for (c = r[1]; c <= (n == 2 ? r[2] : r[1]); c++) printf "%s%d", (k++ ? "," : ""), c } }' <<<"$mine")
first=${all_cpus%%,*}
rest=${all_cpus#*,}
sets=("$first")
[[ $rest != "$all_cpus" ]] && sets+=("$first,${rest%%,*}")
[[ $(tr -cd , <<<"$all_cpus" | wc -c) -ge 2 ]] && sets+=("$all_cpus")

keys=$(for ((i = 0; i < STEPS; i++)); do printf 'F7 '; done)
{ echo "set pagination off"; echo "starti"; } >"$TMP/g0.gdb"
{ cat "$TMP/g0.gdb"; for ((i = 0; i < STEPS; i++)); do echo stepi; done; } >"$TMP/gn.gdb"
f7_lines=()
for set in "${sets[@]}"; do
  on=(taskset -c "$set")
  # 1a. F7 through the debugger: STEPS keys against a session without them.
  t_keys=$(elapsed "${on[@]}" "$BIN/kormalix" --display=none --keys "${keys}q" "$RAW" spin)
  t_none=$(elapsed "${on[@]}" "$BIN/kormalix" --display=none --keys "q" "$RAW" spin)
  f7_debugger=$(awk -v n="$STEPS" -v a="$t_keys" -v b="$t_none" 'BEGIN { printf "%.0f", n / (a - b) }')
  # 1b. The trace requests alone, timed inside the driver.
  NATIVE_DRIVER="register trace*$STEPS" NATIVE_DRIVER_OUT=$TMP/trace.txt \
    "${on[@]}" "$BIN/kormalix" --display=none --debugger="$BIN/native-driver" "$RAW" spin
  ns=$(sed -n 's/^trace\*[0-9]* .* ns=\([0-9]*\)$/\1/p' "$TMP/trace.txt")
  f7_requests=$(awk -v n="$STEPS" -v t="$ns" 'BEGIN { printf "%.0f", n / (t / 1e9) }')
  # 1c. gdb: STEPS stepi commands against none.
  t_gn=$(elapsed "${on[@]}" gdb -nx -batch -x "$TMP/gn.gdb" --args "$RAW" spin)
  t_g0=$(elapsed "${on[@]}" gdb -nx -batch -x "$TMP/g0.gdb" --args "$RAW" spin)
  gdb_rate=$(awk -v n="$STEPS" -v a="$t_gn" -v b="$t_g0" 'BEGIN { printf "%.0f", n / (a - b) }')
  n_cpus=$(( $(tr -cd , <<<"$set" | wc -c) + 1 ))
  f7_lines+=("$(awk -v c="$n_cpus" -v a="$f7_debugger" -v b="$f7_requests" -v g="$gdb_rate" \
    'BEGIN { printf "F7 on %2d CPU(s): %6d traces/s through the debugger, %6d trace requests/s, gdb %5d stepi/s: %.1fx, %.1fx (goal 4x; at least 1x on one CPU)", c, a, b, g, a / g, b / g }')")
done

# 3. The same keys with the symbols loaded; the start at main of a dynamic
# program against its plain start.
t_sym_keys=$(elapsed "$BIN/kormalix" --display=none --start=kmain --break=fact --keys "${keys}q" "$RAW" spin)
t_sym_none=$(elapsed "$BIN/kormalix" --display=none --start=kmain --break=fact --keys "q" "$RAW" spin)
f7_symbols=$(awk -v n="$STEPS" -v a="$t_sym_keys" -v b="$t_sym_none" 'BEGIN { printf "%.0f", n / (a - b) }')
t_plain=$(elapsed "$BIN/kormalix" --display=none --keys "q" "$DEMO")
t_main=$(elapsed "$BIN/kormalix" --display=none --start=main --keys "q" "$DEMO")

# 2. F8 over spin: the call in kmain's spin branch, against `raw time`.
# awk stops reading at the first match; objdump's SIGPIPE is no failure.
# The two run back to back nine times, both on the same one processor (the
# host and the driver sleep while the program runs, so it has that processor
# to itself either way); the figure is the median of the nine ratios, shown
# with the best time of each. Left to the scheduler, a run of 20 ms on a
# shared machine varies by more than the 10 % to be measured.
site=$(objdump -d --no-show-raw-insn "$RAW" | awk '/<kmain>:/ { f = 1 } f && /call.*<spin>/ { sub(":", "", $1); print $1; exit }' || true)
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/.*[,-]//')  # the last processor this script may use
: >"$TMP/pairs"
for _ in 1 2 3 4 5 6 7 8 9; do
  NATIVE_DRIVER="register goto:$site over" NATIVE_DRIVER_OUT=$TMP/f8.txt \
    taskset -c "$cpu" "$BIN/kormalix" --display=none --debugger="$BIN/native-driver" "$RAW" spin
  f8=$(sed -n 's/^over .* ns=\([0-9]*\)$/\1/p' "$TMP/f8.txt")
  own=$(taskset -c "$cpu" "$RAW" time)
  echo "$f8 $own" >>"$TMP/pairs"
done
best_f8=$(awk 'NR == 1 || $1 < m { m = $1 } END { print m }' "$TMP/pairs")
best_own=$(awk 'NR == 1 || $2 < m { m = $2 } END { print m }' "$TMP/pairs")
median_ratio=$(awk '{ print $1 / $2 }' "$TMP/pairs" | sort -g | sed -n 5p)

printf '%s\n' "${f7_lines[@]}"
awk -v f="$best_f8" -v o="$best_own" -v r="$median_ratio" \
  'BEGIN { printf "F8 over 10^8 instructions:           best %.2f ms, the program alone best %.2f ms; median of 9 pairs %+.1f %% (goal within 10 %%)\n", f / 1e6, o / 1e6, (r - 1) * 100 }'
echo "F7 with symbols loaded (debugger):   $f7_symbols traces/s"
awk -v a="$f7_symbols" -v g="$gdb_rate" 'BEGIN { printf "ratio to gdb with symbols:           %.1fx; goal 4x\n", a / g }'
awk -v a="$t_main" -v b="$t_plain" \
  'BEGIN { printf "--start=main on demo (dynamic):      %+.1f ms over the plain start (%.1f ms); goal under 50 ms\n", (a - b) * 1000, b * 1000 }'
