#!/usr/bin/env python3
"""The host's command line in a real terminal: the time from ':' typed to the
prompt drawn, and from Enter to a command's answer drawn, as the terminal
receives them (a pty of 80 x 50, the terminal display). Prints the medians
of ROUNDS rounds, in ms.
  prompt_latency.py KORMALIX PROGRAM [ROUNDS]"""
import fcntl, os, pty, select, statistics, struct, sys, termios, time

kormalix, program = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 30

pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = "xterm-256color"
    os.execv(kormalix, [kormalix, "--display=terminal", "--panel=off", program, "0"])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 80, 0, 0))

seen = b""


def wait_for(marker, limit=10.0):
    """Reads the terminal until `marker` came, from now on; the time it took."""
    global seen
    seen = b""
    start = time.perf_counter()
    while marker not in seen:
        left = limit - (time.perf_counter() - start)
        if left <= 0:
            raise SystemExit("no %r from the host" % marker)
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                seen += os.read(fd, 65536)
            except OSError:
                raise SystemExit("the host ended")
    return time.perf_counter() - start


def settle():
    """Reads until the terminal has been quiet for 50 ms."""
    while select.select([fd], [], [], 0.05)[0]:
        os.read(fd, 65536)


wait_for(b"VEXTREL")
settle()
prompt, answer = [], []
for _ in range(rounds):
    os.write(fd, b":")
    t0 = time.perf_counter()
    wait_for(b"(kmx)")
    prompt.append(time.perf_counter() - t0)
    os.write(fd, b"help x")
    wait_for(b"help x")
    os.write(fd, b"\r")
    t0 = time.perf_counter()
    wait_for(b"format x d u o t c a i s")
    answer.append(time.perf_counter() - t0)
    os.write(fd, b"\x1b\x1b")  # Esc Esc: one Esc at once (Esc alone waits for a digit)
    settle()
os.write(fd, b"q")
os.waitpid(pid, 0)
print("%.2f %.2f" % (statistics.median(prompt) * 1000, statistics.median(answer) * 1000))
