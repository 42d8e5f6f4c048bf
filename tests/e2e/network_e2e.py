#!/usr/bin/env python3
"""End-to-end test of the registration commands on the virtual module.

Boots the virtual module with its modem, then types the registration and
signal commands on run/uart1 while the control socket (run/control) moves
the modem's world: the operator list and the current operator, +CREG
reports on a cell change and a network loss, +CSQ and +CESQ following the
signal. Then gammu, a real AT client, reads the network information and
monitors the signal, and what it reports is checked against the world.

usage: network_e2e.py <what> <virtual-module> <work dir> [runner...]
       what: commands | gammu
"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, run_named_test  # noqa: E402
from module_e2e import control_command as command  # noqa: E402
from control import Control  # noqa: E402


def line(text):
    return b"\r\n" + text + b"\r\n"


def ok_after(text):
    return line(text) + line(b"OK")


def expect_answer(port, typed, expected, timeout=10.0):
    return port.exchange(typed + b"\r", expected, timeout)


def wait_urc(port, expected, timeout=10.0):
    got = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got += read_some(port)
        if expected in got:
            return got
    raise Failure("waited for %r, got %r" % (expected, got[-200:]))


def read_some(port):
    import select

    ready, _, _ = select.select([port.fd], [], [], 0.1)
    return os.read(port.fd, 65536) if ready else b""


def boot(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    module.wait_ready()
    module.wait_for("modem started", BOOT_TIMEOUT_S)
    module.wait_for("stage4 over", BOOT_TIMEOUT_S)
    return module


def test_commands(runner, program, work):
    module = boot(runner, program, work)
    try:
        control = Control(os.path.join(module.run_dir, "control"))
        port = RawPort(module.uart(1))
        try:
            expect_answer(port, b"ATE0", line(b"OK"))
            # The operators of the world, the current one first.
            expect_answer(
                port,
                b"AT+COPS=?",
                ok_after(b'+COPS: (2,"Test Network","TestNet","00101",7),(1,"Visited","Vis","26201",7),'
                         b'(1,"Test Network US","TestUS","310260",7),,(0-4),(0-2)'),
                30.0,
            )
            expect_answer(port, b"AT+COPS?", ok_after(b'+COPS: 0,0,"Test Network",7'))
            expect_answer(port, b"AT+COPS=3,2", line(b"OK"))
            expect_answer(port, b"AT+COPS?", ok_after(b'+COPS: 0,2,"00101",7'))
            # Registration reports follow the world.
            expect_answer(port, b"AT+CREG=2", line(b"OK"))
            expect_answer(port, b"AT+CREG?", ok_after(b'+CREG: 2,1,"1234","ABCDE01",7'))
            command(control, "cell 4661 1234567 77 1850")
            wait_urc(port, line(b'+CREG: 1,"1235","012D687",7'))
            command(control, "network lose")
            wait_urc(port, line(b"+CREG: 2"))
            expect_answer(port, b"AT+CREG?", ok_after(b"+CREG: 2,2"))
            command(control, "network return")
            wait_urc(port, line(b'+CREG: 1,"1235","012D687",7'))
            # Signal: CSQ from the RSSI in dBm, CESQ from the RSRQ and RSRP indexes.
            command(control, "signal -101 -12 -75 3")
            expect_answer(port, b"AT+CSQ", ok_after(b"+CSQ: 19,99"))
            expect_answer(port, b"AT+CESQ", ok_after(b"+CESQ: 99,99,255,255,16,39"))
            command(control, "signal -120 -18 -111 -5")
            expect_answer(port, b"AT+CSQ", ok_after(b"+CSQ: 1,99"))
            expect_answer(port, b"AT+CESQ", ok_after(b"+CESQ: 99,99,255,255,4,20"))
        finally:
            port.close()
            control.close()
    finally:
        module.stop()


GAMMU_RC = """[gammu]
device = {device}
connection = at
logfile = {log}
logformat = textall
"""


def gammu(work, *args, timeout=60):
    result = subprocess.run(
        ["gammu", "-c", os.path.join(work, "gammurc")] + list(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=timeout,
    )
    return result.returncode, result.stdout.decode(errors="replace")


def field(text, name):
    match = re.search(r"^\s*%s\s*:\s*(.*?)\s*$" % re.escape(name), text, re.M)
    return match.group(1) if match else None


def test_gammu(runner, program, work):
    module = boot(runner, program, work)
    try:
        with open(os.path.join(work, "gammurc"), "w") as f:
            f.write(GAMMU_RC.format(device=module.uart(1), log=os.path.join(work, "gammu.log")))
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            command(control, "cell 4661 1234567 77 1850")
            time.sleep(0.5)
            status, out = gammu(work, "--networkinfo")
            if status != 0:
                raise Failure("gammu --networkinfo exited %d: %s" % (status, out))
            if field(out, "Network state") is None or "home network" not in field(out, "Network state"):
                raise Failure("gammu's network state: %s" % out)
            if field(out, "Network") is None or "001 01" not in field(out, "Network"):
                raise Failure("gammu's network code: %s" % out)
            # The cell the control socket moved to: TAC 4661, cell 1234567.
            if "LAC 1235, CID 012D687" not in (field(out, "Network") or ""):
                raise Failure("gammu's location: %s" % out)
            if field(out, "GPRS") != "attached":
                raise Failure("gammu's packet state: %s" % out)
            command(control, "signal -101 -12 -75 3")
            status, out = gammu(work, "--monitor", "1")
            if status != 0:
                raise Failure("gammu --monitor 1 exited %d: %s" % (status, out))
            # +CSQ 19: gammu shows -113 + 2 x 19 = -75 dBm and 19 x 100 / 33 percent.
            if field(out, "Signal strength") != "-75 dBm":
                raise Failure("gammu's signal strength: %s" % out)
            if field(out, "Network level") != "57 percent":
                raise Failure("gammu's network level: %s" % out)
            if "LAC 1235, CID 012D687" not in (field(out, "Network") or ""):
                raise Failure("gammu's monitored network: %s" % out)
        finally:
            control.close()
    finally:
        module.stop()


def main():
    return run_named_test({"commands": test_commands, "gammu": test_gammu}, __doc__)


if __name__ == "__main__":
    sys.exit(main())
