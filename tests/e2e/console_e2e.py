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
import termios
import time
import tty

COMMANDS = 800
# A firmware held up by the full pipe never answers again; this bound only
# turns that hang into a failure, so it is far above any answer time of a
# loaded host or an emulated run.
ANSWER_TIMEOUT_S = 60


START_TIMEOUT_S = 30


def wait_for_engine(fd):
    got = b""
    end = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < end:
        os.write(fd, b"AT\r")
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            got += os.read(fd, 4096)
            if b"OK\r\n" in got:
                time.sleep(0.2)
                termios.tcflush(fd, termios.TCIFLUSH)
                return True
    return False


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
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        try:
            # The AT engine starts after the diag channel's run-mode check,
            # which may wait a second for a USB tool: a command typed before
            # is not seen, so the first one is repeated until answered.
            if not wait_for_engine(fd):
                print("FAIL console: the AT engine did not answer within %d s" % START_TIMEOUT_S)
                return 1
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
