#!/usr/bin/env bash
# Speed of the native backend, each figure a ratio measured in one run:
#   1. F7 (trace) per second through the real host, headless: with the real
#      debugger (keys F7 ... from a script) and with native-driver sending
#      only the trace requests; against gdb's stepi commands per second on
#      the same program and against the limit, a bare tracer's steps per
#      second (native-limit: fork, PTRACE_TRACEME, then single steps each
#      with PTRACE_GETREGS and one process_vm_readv of three 1 KiB windows,
#      waiting in a blocking waitpid and spinning on waitpid(WNOHANG); the
#      limit is the faster of the two). Six ways: on one processor, on two
#      (taskset -c), unpinned (the default: nothing confined), and unpinned
#      with half the processors busy with spinning processes that the script
#      starts; and on the two with a spinning process on the second, and on
#      the one with a spinning process on it (no goal: they show what a
#      busy processor does to the watches and the looks). Goals: at
#      least 4 times gdb unpinned, with half busy and on two; on one, at
#      least 2.5 times gdb and 0.6 of the limit. Each way
#      runs ROUNDS rounds (environment, default 5), each round the four
#      programs back to back; shown are the medians of the rates and of the
#      rounds' ratios.
#   2. F8 over a call of 10^8 instructions (raw's spin) against the time the
#      program itself takes for spin (goal: within 10 %).
#   3. F7 with the symbols loaded (--start=kmain --break=fact) against gdb's
#      stepi (goal: at least 4 times gdb), and what --start=main costs on a
#      dynamic program (demo) over the plain start (goal: under 50 ms).
#   4. F9 over raw's spin with a watchpoint in the debug registers against
#      the same run without (native-watch-bench; goal: within 10 %).
# Usage: bench/native/bench.sh BUILD_DIR [STEPS]
set -euo pipefail
BUILD=${1:?usage: bench.sh BUILD_DIR [STEPS]}
STEPS=${2:-10000}
ROUNDS=${ROUNDS:-5}
BIN=$BUILD/bin
RAW=$BUILD/examples/native/raw
DEMO=$BUILD/examples/native/demo
for f in "$BIN/kormalix" "$BIN/vextrel" "$BIN/native-driver" "$BIN/native-limit" "$RAW" "$DEMO"; do
  [[ -x $f ]] || { echo "bench: $f is missing; build the project first" >&2; exit 2; }
done
command -v gdb >/dev/null || { echo "bench: gdb is missing (scripts/setup.sh installs it)" >&2; exit 2; }
TMP=$(mktemp -d)
load_pids=()
stop_load() {
  local p
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  load_pids=()
}
trap 'stop_load; rm -rf "$TMP"' EXIT

now() { date +%s.%N; }
seconds() { # seconds of one run of the command
  local t0 t1
  t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
elapsed() { # seconds of the command, best of 3
  local best=
  for _ in 1 2 3; do
    best=$(awk -v d="$(seconds "$@")" -v m="$best" 'BEGIN { print (m == "" || d < m) ? d : m }')
  done
  echo "$best"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# 1. The six ways, each round the debugger, the trace requests, gdb and
# the bare tracer back to back on the same processors.
mine=$(taskset -pc $$ | sed 's/.*: *//')
all_cpus=$(awk -F, '{ for (i = 1; i <= NF; i++) { n = split($i, r, "-"); for (c = r[1]; c <= (n == 2 ? r[2] : r[1]); c++) printf "%s%d", (k++ ? "," : ""), c } }' <<<"$mine")
n_all=$(( $(tr -cd , <<<"$all_cpus" | wc -c) + 1 ))
first=${all_cpus%%,*}
rest=${all_cpus#*,}
ways=("one" "one_busy")
[[ $rest != "$all_cpus" ]] && ways+=("two" "two_busy")
ways+=("unpinned")
(( n_all >= 2 )) && ways+=("busy")

keys=$(for ((i = 0; i < STEPS; i++)); do printf 'F7 '; done)
{ echo "set pagination off"; echo "starti"; } >"$TMP/g0.gdb"
{ cat "$TMP/g0.gdb"; for ((i = 0; i < STEPS; i++)); do echo stepi; done; } >"$TMP/gn.gdb"
f7_lines=()
gdb_unpinned=
for way in "${ways[@]}"; do
  on=()
  case $way in
    one) on=(taskset -c "$first"); label="F7 on 1 CPU:" ;;
    one_busy)
      # The same one with a spinning process on it: the looks that give
      # way there must cost no more than sleeping.
      on=(taskset -c "$first"); label="F7 on 1 CPU, busy:"
      taskset -c "$first" bash -c 'while :; do :; done' &
      load_pids+=($!) ;;
    two) on=(taskset -c "$first,${rest%%,*}"); label="F7 on 2 CPUs:" ;;
    two_busy)
      # The same two with a spinning process on the second: the work of
      # the machine's other users takes a processor from under the three.
      on=(taskset -c "$first,${rest%%,*}"); label="F7 on 2 CPUs, 1 busy:"
      taskset -c "${rest%%,*}" bash -c 'while :; do :; done' &
      load_pids+=($!) ;;
    unpinned) label="F7 unpinned ($n_all CPUs):" ;;
    busy)
      label="F7 unpinned, $((n_all / 2)) CPUs busy:"
      for ((i = 0; i < n_all / 2; i++)); do
        (while :; do :; done) &
        load_pids+=($!)
      done ;;
  esac
  : >"$TMP/rounds"
  for ((r = 0; r < ROUNDS; r++)); do
    # The debugger: STEPS keys against a session without them.
    t_keys=$(seconds "${on[@]}" "$BIN/kormalix" --display=none --keys "${keys}q" "$RAW" spin)
    t_none=$(seconds "${on[@]}" "$BIN/kormalix" --display=none --keys "q" "$RAW" spin)
    # The trace requests alone, timed inside the driver.
    NATIVE_DRIVER="register trace*$STEPS" NATIVE_DRIVER_OUT=$TMP/trace.txt \
      "${on[@]}" "$BIN/kormalix" --display=none --debugger="$BIN/native-driver" "$RAW" spin
    ns=$(sed -n 's/^trace\*[0-9]* .* ns=\([0-9]*\)$/\1/p' "$TMP/trace.txt")
    # gdb: STEPS stepi commands against none.
    t_gn=$(seconds "${on[@]}" gdb -nx -batch -x "$TMP/gn.gdb" --args "$RAW" spin)
    t_g0=$(seconds "${on[@]}" gdb -nx -batch -x "$TMP/g0.gdb" --args "$RAW" spin)
    # The limit.
    l_block=$("${on[@]}" "$BIN/native-limit" block "$STEPS" "$RAW" spin | sed 's/^steps\/s=//')
    l_spin=$("${on[@]}" "$BIN/native-limit" spin "$STEPS" "$RAW" spin | sed 's/^steps\/s=//')
    awk -v n="$STEPS" -v a="$t_keys" -v b="$t_none" -v ns="$ns" -v ga="$t_gn" -v gb="$t_g0" -v lb="$l_block" -v ls="$l_spin" \
      'BEGIN { f = n / (a - b); q = n / (ns / 1e9); g = n / (ga - gb); l = lb > ls ? lb : ls
               print f, q, g, lb, ls, f / g, q / g, f / l }' >>"$TMP/rounds"
  done
  stop_load
  col() { awk -v c="$1" '{ print $c }' "$TMP/rounds" | median; }
  f7=$(col 1) req=$(col 2) g=$(col 3) lb=$(col 4) ls=$(col 5) rg=$(col 6) rq=$(col 7) rl=$(col 8)
  [[ $way == unpinned ]] && gdb_unpinned=$g
  goal="goal 4x"
  [[ $way == one ]] && goal="goal 2.5x and 0.6 of the limit"
  [[ $way == two_busy || $way == one_busy ]] && goal="no goal"
  f7_lines+=("$(awk -v w="$label" -v f="$f7" -v q="$req" -v g="$g" -v lb="$lb" -v ls="$ls" -v rg="$rg" -v rq="$rq" -v rl="$rl" -v goal="$goal" \
    'BEGIN { printf "%-28s %6d traces/s through the debugger, %6d trace requests/s; gdb %5d stepi/s; limit %6d blocking, %6d spinning: %.1fx gdb (requests %.1fx), %.2f of the limit (%s)", w, f, q, g, lb, ls, rg, rq, rl, goal }')")
done
gdb_rate=$gdb_unpinned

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

echo "F7: medians of $ROUNDS rounds of $STEPS steps"
printf '%s\n' "${f7_lines[@]}"
awk -v f="$best_f8" -v o="$best_own" -v r="$median_ratio" \
  'BEGIN { printf "F8 over 10^8 instructions:           best %.2f ms, the program alone best %.2f ms; median of 9 pairs %+.1f %% (goal within 10 %%)\n", f / 1e6, o / 1e6, (r - 1) * 100 }'
echo "F7 with symbols loaded (debugger):   $f7_symbols traces/s"
awk -v a="$f7_symbols" -v g="$gdb_rate" 'BEGIN { printf "ratio to gdb with symbols:           %.1fx; goal 4x\n", a / g }'
awk -v a="$t_main" -v b="$t_plain" \
  'BEGIN { printf "--start=main on demo (dynamic):      %+.1f ms over the plain start (%.1f ms); goal under 50 ms\n", (a - b) * 1000, b * 1000 }'
if [[ -x $BIN/native-watch-bench ]]; then
  "$BIN/native-watch-bench" "$RAW" 9
fi
