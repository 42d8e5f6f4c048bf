#!/usr/bin/env python3
"""End-to-end: the AT port keeps answering when nobody reads the console.

The virtual module's standard output goes to a pipe that this test never
reads, as with a terminal that cannot keep up on a busy host: once the pipe
is full, every further console line would wait. The firmware must not wait
with it: hundreds of AT commands, each of which writes trace lines, are
answered in time.

usage: console_e2e.py <virtual-module> <work dir> [runner...]
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import time
import tty

COMMANDS = 800
ANSWER_TIMEOUT_S = 5


def main():
    program, work = sys.argv[1], sys.argv[2]
    runner = sys.argv[3:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    run_dir = os.path.join(work, "run")
    proc = subprocess.Popen(runner + [program, "--run-dir", run_dir], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        link = os.path.join(run_dir, "uart1")
        end = time.monotonic() + 30
        while not os.path.exists(link) and time.monotonic() < end:
            time.sleep(0.05)
        time.sleep(1.0)  # the AT engine starts
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        try:
            for n in range(COMMANDS):
                os.write(fd, b"AT\r")
                got = b""
                deadline = time.monotonic() + ANSWER_TIMEOUT_S
                while b"OK\r\n" not in got:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        print("FAIL console: AT number %d not answered within %d s (got %r)" %
                              (n + 1, ANSWER_TIMEOUT_S, got[-80:]))
                        return 1
                    ready, _, _ = select.select([fd], [], [], left)
                    if ready:
                        got += os.read(fd, 4096)
        finally:
            os.close(fd)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.stdout.close()
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    print("PASS console")
    return 0


if __name__ == "__main__":
    sys.exit(main())
