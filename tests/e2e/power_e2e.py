#!/usr/bin/env python3
"""The functionality level and the reset on the virtual module, typed on its
AT port: AT+CFUN=0, 4 and 1 switch the radio and read back, and AT+CFUN=1,1
resets the module, which comes back with its saved profile (no echo).

usage: power_e2e.py cfun <virtual-module> <work dir to keep> [runner...]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, run_named_test  # noqa: E402

READY = "AT port uart1 ready"


def expect_answer(port, command, answer):
    got = port.exchange(command + b"\r", b"\r\nOK\r\n")
    if answer not in got:
        raise Failure("%r answered %r, expected %r" % (command, got, answer))


def wait_second_boot(module):
    end = time.monotonic() + BOOT_TIMEOUT_S
    while time.monotonic() < end:
        if module.console().count(READY) >= 2:
            return
        if module.proc.poll() is not None:
            raise Failure("the virtual module ended (%d) instead of restarting" % module.proc.returncode)
        time.sleep(0.1)
    raise Failure("no restart within %d s of AT+CFUN=1,1" % BOOT_TIMEOUT_S)


def test_cfun(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        port = RawPort(module.uart(1))
        try:
            port.exchange(b"ATE0\r", b"\r\nOK\r\n")
            port.exchange(b"AT&W\r", b"\r\nOK\r\n")
            for level in (b"0", b"4", b"1"):
                port.exchange(b"AT+CFUN=" + level + b"\r", b"\r\nOK\r\n", timeout=15.0)
                expect_answer(port, b"AT+CFUN?", b"+CFUN: " + level)
            got = port.exchange(b"AT+CFUN=8\r", b"\r\n+CME ERROR: 53\r\n")
            port.exchange(b"AT+CFUN=1,1\r", b"\r\nOK\r\n")
        finally:
            port.close()
        wait_second_boot(module)
        port = RawPort(module.uart(1))
        try:
            got = port.exchange(b"AT\r", b"\r\nOK\r\n")
            if got.startswith(b"AT"):
                raise Failure("the saved profile was lost in the reset: %r" % got)
            expect_answer(port, b"AT+CFUN?", b"+CFUN: 1")
        finally:
            port.close()
    finally:
        module.stop()


def main():
    return run_named_test({"cfun": test_cfun}, __doc__)


if __name__ == "__main__":
    sys.exit(main())
