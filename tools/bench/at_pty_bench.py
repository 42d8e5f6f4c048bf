#!/usr/bin/env python3
"""AT commands per second on one channel of a running virtual module, through
its pseudo-terminal on the real clock: sends "AT\\r" N times, each after the
previous answer's "OK" (or "0\\r" with numeric result codes), and reports the
rate and the round-trip times. Not a test: the figures depend on the machine.

usage: at_pty_bench.py [--port run/uart1] [--count 1000] [--timeout 5]

Start the module first (./run.sh), then run this in another terminal.
"""

import argparse
import os
import select
import sys
import time


def read_answer(fd, timeout):
    """Bytes up to and including the final result of one command."""
    buf = b""
    end = time.monotonic() + timeout
    while True:
        for final in (b"OK\r\n", b"ERROR\r\n", b"0\r", b"4\r"):
            if buf.endswith(final):
                return buf
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError("no final result within %.1f s (got %r)" % (timeout, buf))
        readable, _, _ = select.select([fd], [], [], left)
        if readable:
            buf += os.read(fd, 256)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", default="run/uart1")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--timeout", type=float, default=5.0)
    args = parser.parse_args()

    fd = os.open(args.port, os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(fd, b"AT\r")  # one warm-up round, which also drops stale output
        read_answer(fd, args.timeout)
        times = []
        errors = 0
        start = time.monotonic()
        for _ in range(args.count):
            t0 = time.monotonic()
            os.write(fd, b"AT\r")
            answer = read_answer(fd, args.timeout)
            times.append(time.monotonic() - t0)
            if not (answer.endswith(b"OK\r\n") or answer.endswith(b"0\r")):
                errors += 1
        total = time.monotonic() - start
    finally:
        os.close(fd)
    times.sort()
    print("%d commands in %.3f s: %.1f commands/s" % (args.count, total, args.count / total))
    print("round trip ms: min %.2f median %.2f p99 %.2f max %.2f" %
          (times[0] * 1e3, times[len(times) // 2] * 1e3, times[int(len(times) * 0.99)] * 1e3, times[-1] * 1e3))
    if errors:
        print("%d answers were not OK" % errors)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
