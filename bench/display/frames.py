#!/usr/bin/env python3
"""Frames that the terminal display sends to a terminal that has
synchronised output (it answers the host's question with DECRPM 2026;2),
the host on a pseudo-terminal of this script's under strace, which records
every write:

  * one F7 (a trace that changes a few registers): bytes, frames, writes;
    goal: under 1,500 bytes, in one write;
  * F7 held down (KEYS key presses typed at once, each a trace that changes
    eax): frames drawn against keys (goal: the latest state, no backlog).

  python3 bench/display/frames.py [BUILD_DIR] [KEYS]
"""
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
KEYS = int(sys.argv[2]) if len(sys.argv) > 2 else 40
HOST = os.path.join(BUILD, "bin", "kmx-testhost")
QUESTION = b"\033[?2026$p\033[c"
ANSWER = b"\033[?2026;2$y\033[?62;22c"
BEGIN, END = b"\033[?2026h", b"\033[?2026l"
F7 = b"\033[18~"

if not os.path.exists(HOST):
    sys.exit(f"frames.py: {HOST} is missing; build the project first")

tmp = tempfile.mkdtemp()
state = os.path.join(tmp, "s.state")
with open(state, "w") as f:
    f.write("reg eax=11111111 ebx=0 eip=00401000 esp=0012FF00 eflags=00000246\nfill 00401000 400 90\n")
    f.write("step\nreg eax=22222222 ecx=00000001 eip=00401001\n")
    for i in range(1, KEYS):
        f.write(f"step\nreg eax={i:08X}\n")
    f.write("step\nreg eax=DEADBEEF\n")
trace = os.path.join(tmp, "writes")

master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 80, 0, 0))


def child_setup():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


env = dict(os.environ, TERM="xterm-256color", LANG="C.UTF-8")
proc = subprocess.Popen(
    ["strace", "-f", "-qq", "-s", "1000000", "-e", "trace=write", "-e", "signal=none", "-o", trace,
     HOST, "--machine=test", "--display=terminal", state],
    stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, env=env, preexec_fn=child_setup)
os.close(slave)
out = bytearray()
answered = False


def read_until(done, limit=20.0):
    global answered
    deadline = time.monotonic() + limit
    while not done():
        left = deadline - time.monotonic()
        if left <= 0:
            sys.exit("frames.py: the host never drew what was waited for")
        r, _, _ = select.select([master], [], [], left)
        if r:
            out.extend(os.read(master, 65536))
            if not answered and QUESTION in out:
                answered = True
                os.write(master, ANSWER)


def settle(quiet=0.3):
    """Reads on until the host has written nothing for `quiet` seconds."""
    while select.select([master], [], [], quiet)[0]:
        out.extend(os.read(master, 65536))


def writes_since(mark):
    """The host's writes of frames to the terminal after `mark` of them."""
    frames = []
    with open(trace, errors="replace") as f:
        for line in f:
            if r"\33[?2026h" in line:
                frames.append(line)
    return frames[mark:]


read_until(lambda: out.endswith(END) and b"11111111" in out)
settle()  # the first screen's frames, all of them
start = len(out)
marks = len(writes_since(0))
os.write(master, F7)
read_until(lambda: out.endswith(END) and len(out) > start)
settle()
one = bytes(out[start:])
one_writes = writes_since(marks)
whole = sum(1 for w in one_writes if r"\33[?2026l" in w)

start = len(out)
os.write(master, F7 * KEYS)
read_until(lambda: out.endswith(END) and b"DEADBEE" in out[start:])
settle()
held = bytes(out[start:])
os.write(master, b"q")
proc.wait(timeout=20)

print(f"F7 (trace):             {len(one):6d} bytes, {one.count(BEGIN)} frame(s), "
      f"{len(one_writes)} write(s) starting a frame, {whole} of them whole (goal: under 1,500 bytes, one write)")
print(f"F7 held ({KEYS} at once):   {len(held):6d} bytes, {held.count(BEGIN)} frame(s) for {KEYS} traces")
