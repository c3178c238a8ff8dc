#!/usr/bin/env bash
# Time of `kormalix --attach=PID` up to its first screen (goal: under 20 ms).
# The program attached to is the bundled demo, blocked in a read of its
# standard input (a pipe that nobody writes), as a program that hangs is.
# Each session is timed whole, from the start of the host through the
# attach, the debugger's start and its first screen to the quit key and
# the detach: the time to the first screen is less than that. For scale,
# the same for starting the freestanding raw under the host, and for the
# host's --version (its own start: the loading of its libraries). With
# strace at hand, the phases of one run in three: from the host's execve to
# its first look at the process (/proc/PID/status), and from there to the
# first screen (the host creating the dump of the first key wait); strace
# stops the host at these system calls only (--seccomp-bpf), which adds a
# little to the first phase.
# Usage: bench/native/attach.sh BUILD_DIR [RUNS]   (a Release build)
set -euo pipefail
BUILD=${1:?usage: attach.sh BUILD_DIR [RUNS]}
RUNS=${2:-31}
BIN=$BUILD/bin
DEMO=$BUILD/examples/native/demo
RAW=$BUILD/examples/native/raw
for f in "$BIN/kormalix" "$BIN/vextrel" "$DEMO" "$RAW"; do
  [[ -x $f ]] || { echo "attach.sh: $f is missing; build the project first" >&2; exit 2; }
done

TMP=$(mktemp -d)
mkfifo "$TMP/in"
"$DEMO" <"$TMP/in" >/dev/null 2>&1 &
DEMO_PID=$!
exec 3>"$TMP/in"  # the writer that never writes
trap 'kill "$DEMO_PID" 2>/dev/null || true; exec 3>&-; rm -rf "$TMP"' EXIT
sleep 0.2

# Microseconds of one run of the command.
micros() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "attach.sh: '$*' failed" >&2; exit 1; }
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}

# The median, the least and the most of the numbers on standard input, in ms.
summary() {
  sort -n | awk '{ v[NR] = $1 } END { printf "median %.1f ms (%.1f to %.1f ms, %d runs)", v[int((NR + 1) / 2)] / 1000, v[1] / 1000, v[NR] / 1000, NR }'
}

attach=$(for ((i = 0; i < RUNS; i++)); do
  micros "$BIN/kormalix" --display=none --attach="$DEMO_PID" --keys q
  kill -0 "$DEMO_PID" || { echo "attach.sh: the program did not survive a session" >&2; exit 1; }
done | summary)
start=$(for ((i = 0; i < RUNS; i++)); do micros "$BIN/kormalix" --display=none --keys q "$RAW"; done | summary)
version=$(for ((i = 0; i < RUNS; i++)); do micros "$BIN/kormalix" --version; done | summary)
phases=
if command -v strace >/dev/null; then
  for ((i = 0; i < RUNS; i += 3)); do
    rm -f "$TMP/first.txt" "$TMP/trace.txt"
    strace --seccomp-bpf -f -ttt -e trace=execve,openat -o "$TMP/trace.txt" \
      "$BIN/kormalix" --display=none --attach="$DEMO_PID" --keys "dump:$TMP/first.txt q" >/dev/null 2>&1
    # The dump is written under a temporary name beside it, then renamed.
    awk -v pid="$DEMO_PID" -v dump="$TMP/first.txt" -v tmpname="\"$TMP/.first.txt." '
      /execve\(/ && start == "" { start = $2 }
      index($0, "\"/proc/" pid "/status\"") && attach == "" { attach = $2 }
      (index($0, "\"" dump) || index($0, tmpname)) && screen == "" { screen = $2 }
      END { printf "%d %d\n", (attach - start) * 1e6, (screen - attach) * 1e6 }' "$TMP/trace.txt"
  done >"$TMP/phases.txt"
  phases="start $(cut -d' ' -f1 "$TMP/phases.txt" | summary); attach to the first screen $(cut -d' ' -f2 "$TMP/phases.txt" | summary)"
fi
state=$(awk '/^State:|^TracerPid:/ { printf "%s %s  ", $1, $2 }' "/proc/$DEMO_PID/status")

echo "kormalix --attach to the first screen and back: $attach"
echo "kormalix raw (start a program) and back:        $start"
echo "kormalix --version (the host's own start):      $version"
[[ -n $phases ]] && echo "phases of --attach under strace: $phases"
echo "the program afterwards: $state"
