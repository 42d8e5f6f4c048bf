#!/usr/bin/env python3
"""The board of the virtual module driven from outside.

pwrkey: the control socket presses the power key and raises the PMIC's
inputs: bad lines get errors, a charger plugged and unplugged reaches the
power manager and the USB service, a short press leaves the module running
(it still answers AT) and a long press powers it down at its release, as the
power manager's long-press handling says.

usage: board_e2e.py <pwrkey> <virtual-module> <work dir> [runner...]
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, control_command, run_named_test  # noqa: E402
from control import Control  # noqa: E402

POWER_DOWN_TIMEOUT_S = 30


def expect_error(control, line):
    answer = control.command(line)
    if not answer.startswith("ERROR "):
        raise Failure("%r answered %r instead of an error" % (line, answer))


def answers_at(module):
    port = RawPort(module.uart(1))
    try:
        port.exchange(b"AT\r", b"OK\r\n")
    finally:
        port.close()


def wait_count(module, text, count, timeout):
    end = time.monotonic() + timeout
    while module.console().count(text) < count:
        if time.monotonic() > end:
            raise Failure("'%s' seen %d times, expected %d" % (text, module.console().count(text), count))
        time.sleep(0.1)


def test_pwrkey(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        module.wait_for("stage3 over", BOOT_TIMEOUT_S)
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            for line in ("pwrkey", "pwrkey hold", "pwrkey hold 0", "pwrkey hold 99999", "pwrkey down",
                         "pmic", "pmic irq", "pmic irq rtc", "pmic irq none adc", "pmic eic 16 1", "pmic eic 1 2",
                         "charger", "charger maybe"):
                expect_error(control, line)
            # The charger comes and goes: the power manager tells the USB service.
            control_command(control, "charger plug")
            module.wait_for("pm charger 1", 10)
            wait_count(module, "usb service: charger type", 2, 10)
            control_command(control, "charger unplug")
            module.wait_for("pm charger 0", 10)
            # Sources nobody listens to are raised and lowered; the module goes on.
            control_command(control, "pmic irq adc tmr")
            control_command(control, "pmic irq none")
            # A short press: a press and a release, nothing more.
            control_command(control, "pwrkey hold 300")
            wait_count(module, "pwrkey event 2", 1, 10)
            time.sleep(3)
            if "pk long pressed" in module.console() or module.proc.poll() is not None:
                raise Failure("a short press was taken for a long one")
            answers_at(module)
            # Held past the shutdown time: the long press is noticed while
            # the key is still down, the power-down comes at the release.
            control_command(control, "pwrkey press")
            module.wait_for("pk long pressed", 10)
            if "to Pwrdown" in module.console() or module.proc.poll() is not None:
                raise Failure("powered down before the key was let go")
            control_command(control, "pwrkey release")
        finally:
            control.close()
        try:
            module.proc.wait(POWER_DOWN_TIMEOUT_S)
        except Exception:
            raise Failure("still running %d s after the long press" % POWER_DOWN_TIMEOUT_S)
        if "virtual module: powered down" not in module.console():
            raise Failure("the module ended without powering down (%d)" % module.proc.returncode)
    finally:
        module.stop()


TESTS = {"pwrkey": test_pwrkey}


def main():
    return run_named_test(TESTS, __doc__)


if __name__ == "__main__":
    sys.exit(main())
