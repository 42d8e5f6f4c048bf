#!/usr/bin/env python3
"""The virtual module on an overloaded host.

Pins the module to two of this process's processors, runs more busy
processes than that on the same two, and starts the module with its host
stall injector on (the firmware's host thread is descheduled for up to
2 ms between about one in two pairs of reads of two different registers:
between a status read and the counter read of a busy-wait's time-out
check, the worst moment). The module must boot,
answer a series of AT commands within their time-outs and keep its time in
order: console up-times never go back and never run ahead of the wall
clock, no panic, no watchdog, no reset, a clean power-off.

usage: overload_e2e.py [--clock real] <virtual-module> <work dir> [runner...]

(--clock real shows what the pacing prevents: on the real clock the
injected stalls let busy-wait time-outs expire and the module panics.)
"""

import os
import random
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from module_e2e import Failure, Module, open_port_exclusive  # noqa: E402

AT_COMMANDS = 20
AT_TIMEOUT_S = 10  # per command: generous, the host is slow on purpose
FIRST_AT_TIMEOUT_S = 30  # the AT engine may still be starting
BAD_LINES = ("panic", "watchdog", "reset", "task returned")


def pick_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[-2:] if len(cpus) >= 2 else cpus


HOG_LIFETIME_S = 150  # a hog ends by itself even if this script is killed


def start_hogs(cpus):
    """More busy processes than processors, on the module's processors."""
    spin = "import time\nend = time.monotonic() + %d\nwhile time.monotonic() < end: pass\n" % HOG_LIFETIME_S
    hogs = []
    for _ in range(2 * len(cpus) + 1):
        hogs.append(subprocess.Popen([sys.executable, "-c", spin], preexec_fn=lambda: os.sched_setaffinity(0, cpus)))
    return hogs


def exchange(fd, data, expect, timeout):
    os.write(fd, data)
    got = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            got += os.read(fd, 4096)
            if expect in got:
                return got
    raise Failure("sent %r, expected %r within %d s, got %r" % (data, expect, timeout, got[-200:]))


def check_console(console, wall_s):
    times = [float(m.group(1)) for m in re.finditer(r"^\s*(\d+\.\d{3}) [EWID] ", console, re.M)]
    if not times:
        raise Failure("no trace lines on the console")
    for earlier, later in zip(times, times[1:]):
        if later < earlier:
            raise Failure("up-time went back on the console: %.3f after %.3f" % (later, earlier))
    if times[-1] > wall_s + 0.5:
        raise Failure("up-time %.3f s ran ahead of the %.1f s the module ran" % (times[-1], wall_s))
    for line in console.splitlines():
        if line.startswith("virtual module:") and any(bad in line for bad in BAD_LINES):
            raise Failure("the module reported: %s" % line)
    if "host stalls injected" not in console:
        raise Failure("the stall injector did not stall the firmware")


def main():
    args = sys.argv[1:]
    clock = []
    if args[:1] == ["--clock"] and len(args) >= 2:
        clock, args = args[:2], args[2:]
    if len(args) < 2:
        sys.stderr.write(__doc__)
        return 2
    program, work = args[0], args[1]
    runner = args[2:]
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        path = os.path.join(work, name)
        if os.path.isfile(path) or os.path.islink(path):
            os.unlink(path)
    seed = random.randrange(1, 1 << 31)
    cpus = pick_cpus()
    sys.stdout.write("processors %s, stall seed %d\n" % (cpus, seed))
    hogs = start_hogs(cpus)
    module = None
    try:
        started = time.monotonic()
        module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"),
                        extra=["--host-stalls", "2:2000:%d" % seed] + clock,
                        preexec=lambda: os.sched_setaffinity(0, cpus))
        module.wait_ready()
        fd = open_port_exclusive(module.uart(1))
        try:
            exchange(fd, b"AT\r", b"OK\r\n", FIRST_AT_TIMEOUT_S)
            for i in range(AT_COMMANDS):
                exchange(fd, b"ATS3?\r", b"013\r\n\r\nOK\r\n", AT_TIMEOUT_S)
        finally:
            os.close(fd)
        module.stop()
        wall_s = time.monotonic() - started
        if not module.clean_exit:
            raise Failure("the module did not power off cleanly")
        check_console(module.console(), wall_s)
    except Failure as failure:
        if module is not None:
            module.stop()
        sys.stdout.write("FAIL overload (seed %d): %s\n" % (seed, failure))
        if module is not None:
            sys.stdout.write("---- console (last lines)\n%s\n" % "".join(module.console().splitlines(True)[-40:]))
        return 1
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
    sys.stdout.write("PASS overload\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
