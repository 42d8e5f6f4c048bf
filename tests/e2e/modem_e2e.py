#!/usr/bin/env python3
"""End-to-end test of the modem in the virtual module and its control socket.

Boots the virtual module, sees the modem start from its image files, then
drives the modem's world through run/control with the client of
tools/control: bad lines get errors and change nothing, the SIM is removed
and inserted again, and the AT port answers throughout.

usage: modem_e2e.py <virtual-module> <work dir> [runner...]
"""
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort  # noqa: E402
from control import Control  # noqa: E402


def status(control):
    answer = control.command("status")
    if not answer.startswith("OK "):
        raise Failure("status answered %r" % answer)
    return dict(item.split("=", 1) for item in answer[3:].split() if "=" in item)


# What the firmware's own progress moves, not the control socket: its
# attach, IMS registration, authentication and card power, the tracking area
# updates it asks for, its answers to the modem's settings, its messages and
# SIM toolkit traffic, and the board's pins (the network light). A slow host
# may still be at any of these when the boot's last line is out.
FIRMWARE_DRIVEN = ("attached", "ims", "auth", "card", "taus", "mbs", "bcch", "isim", "asked", "light", "lte_pin")
FIRMWARE_DRIVEN_PREFIXES = ("sms_", "stk_")


def world_of(snapshot):
    return {k: v for k, v in snapshot.items()
            if k not in FIRMWARE_DRIVEN and not k.startswith(FIRMWARE_DRIVEN_PREFIXES)}


def changes(before, after):
    keys = sorted(set(before) | set(after))
    return ", ".join("%s %s -> %s" % (k, before.get(k), after.get(k)) for k in keys if before.get(k) != after.get(k))


def expect_error(control, line, why):
    answer = control.command(line)
    if not answer.startswith("ERROR "):
        raise Failure("%s: %r answered %r" % (why, line[:40], answer))


def wait_status(control, key, value, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if status(control).get(key) == value:
            return
        time.sleep(0.05)
    raise Failure("status %s never became %s: %r" % (key, value, status(control)))


def test(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        module.wait_for("cp load: modem released", BOOT_TIMEOUT_S)
        module.wait_for("modem started", BOOT_TIMEOUT_S)
        module.wait_for("stage3 over ctrl:0x1", BOOT_TIMEOUT_S)
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            before = status(control)
            if before.get("modem") != "running" or before.get("present") != "1" or before.get("reg") != "home":
                raise Failure("the world after boot: %r" % before)
            # Bad input: an error each, and nothing changes.
            expect_error(control, "bogus", "unknown command")
            expect_error(control, "signal -85", "missing arguments")
            expect_error(control, "signal 5 5 5 5", "values out of range")
            expect_error(control, "signal -85 -9 -60 15x", "trailing garbage")
            expect_error(control, "sim remove sim=7", "no such SIM")
            expect_error(control, "reg home 999", "cause out of range")
            expect_error(control, "x" * 2000, "over-long line")
            expect_error(control, "sim \x01remove", "control characters")
            # The world the control socket sets stays as it was; what the
            # firmware moves may change on its own meanwhile.
            world_before, world_after = world_of(before), world_of(status(control))
            if world_after != world_before:
                raise Failure("bad input changed the world: %s" % changes(world_before, world_after))
            # The SIM leaves and comes back.
            if control.command("sim remove") != "OK":
                raise Failure("sim remove refused")
            wait_status(control, "present", "0")
            wait_status(control, "reg", "none")
            if control.command("sim insert") != "OK":
                raise Failure("sim insert refused")
            wait_status(control, "present", "1")
            wait_status(control, "reg", "home")
            # The radio side moves.
            for line in ("signal -101 -12 -75 3", "cell 4661 1234567 77 1850", "network lose", "network return"):
                if control.command(line) != "OK":
                    raise Failure("%r refused" % line)
            after = status(control)
            if after.get("rsrp") != "-101" or after.get("tac") != "4661" or after.get("reg") != "home":
                raise Failure("the world after the changes: %r" % after)
        finally:
            control.close()
        port = RawPort(module.uart(1))
        try:
            port.exchange(b"AT\r", b"OK\r\n")
        finally:
            port.close()
    finally:
        module.stop()


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    program, work = sys.argv[1], sys.argv[2]
    runner = sys.argv[3:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        test(runner, program, work)
    except Failure as failure:
        sys.stdout.write("FAIL modem: %s\n" % failure)
        with open(os.path.join(work, "console-1.txt"), errors="replace") as f:
            sys.stdout.write("---- console (last lines)\n%s\n" % "".join(f.readlines()[-40:]))
        return 1
    sys.stdout.write("PASS modem\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
