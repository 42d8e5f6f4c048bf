#!/usr/bin/env python3
"""End-to-end test of the user guide's GNSS recipe on the virtual module.

Boots the virtual module with its GNSS receiver (--gnss-receiver), gives
the receiver a sky (`gnss fix` on run/control), powers it as the guide says
(AT+ZGPIOW=11,1 on run/uart1: its supply line) and reads what it sends in
run/gnss.nmea: the position given, in GGA and RMC sentences with good
checksums, once the first fix came; gpsd's gpsdecode, when installed, reads
the file as the guide shows. AT+ZGPIOW=11,0 switches the receiver off: the
file stops growing.

usage: gnss_e2e.py recipe <virtual-module> <work dir> [runner...]
"""
import functools
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, run_named_test  # noqa: E402
from module_e2e import control_command as command  # noqa: E402
from control import Control  # noqa: E402


def checksum_ok(sentence):
    body, _, given = sentence[1:].partition("*")
    return given.strip().upper() == "%02X" % functools.reduce(lambda a, c: a ^ ord(c), body, 0)


def sentences(path):
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [s.strip() for s in f.read().split("\n") if s.strip()]


def gnss_status(control):
    answer = control.command("gnss status")
    if not answer.startswith("OK "):
        raise Failure("gnss status answered %r" % answer)
    return dict(item.split("=", 1) for item in answer[3:].split() if "=" in item)


def wait_fix(path, timeout):
    """Until a GGA with the fix given (52°30' N, 13°24' E) is in the file."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for s in sentences(path):
            fields = s.split(",")
            if s[3:6] == "GGA" and len(fields) > 6 and fields[6] not in ("", "0"):
                if not checksum_ok(s):
                    raise Failure("a sentence with a bad checksum: %r" % s)
                if not (fields[2].startswith("5230.0") and fields[3] == "N" and fields[4].startswith("01324.0")
                        and fields[5] == "E"):
                    raise Failure("the fix sent is not the one given: %r" % s)
                return
        time.sleep(0.2)
    raise Failure("no GGA with a fix in gnss.nmea: %r" % sentences(path)[-6:])


def test_recipe(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"),
                    ["--gnss-receiver"])
    try:
        # UART3 is the receiver's, not a link in the run folder.
        module.wait_for("uart3: the GNSS receiver", BOOT_TIMEOUT_S)
        module.wait_for("AT port uart1 ready", BOOT_TIMEOUT_S)
        module.wait_for("stage3 over ctrl:0x1", BOOT_TIMEOUT_S)
        control = Control(os.path.join(module.run_dir, "control"))
        port = RawPort(module.uart(1))
        nmea = os.path.join(module.run_dir, "gnss.nmea")
        try:
            command(control, "gnss fix 52.5 13.4 35")
            if gnss_status(control).get("power") != "off":
                raise Failure("the receiver was powered before it was switched on: %r" % gnss_status(control))
            port.exchange(b"AT+ZGPIOW=11,1\r", b"OK\r\n")
            wait_fix(nmea, 30.0)
            every = sentences(nmea)
            bad = [s for s in every if s.startswith("$") and not checksum_ok(s)]
            if bad:
                raise Failure("sentences with bad checksums: %r" % bad[:3])
            for kind in ("GGA", "GSA", "RMC"):
                if not any(s[3:6] == kind for s in every):
                    raise Failure("no %s sentence in gnss.nmea" % kind)
            if gnss_status(control).get("power") != "on":
                raise Failure("gnss status after switching on: %r" % gnss_status(control))
            if shutil.which("gpsdecode"):
                with open(nmea, "rb") as f:
                    out = subprocess.run(["gpsdecode"], stdin=f, stdout=subprocess.PIPE, timeout=30).stdout
                if b'"class":"TPV"' not in out or b'"lat":52.5' not in out:
                    raise Failure("gpsdecode read no position from gnss.nmea: %r" % out[-300:])
            port.exchange(b"AT+ZGPIOW=11,0\r", b"OK\r\n")
            end = time.monotonic() + 5
            while gnss_status(control).get("power") != "off":
                if time.monotonic() > end:
                    raise Failure("the receiver stayed on: %r" % gnss_status(control))
                time.sleep(0.1)
            size = os.path.getsize(nmea)
            time.sleep(2.5)
            if os.path.getsize(nmea) != size:
                raise Failure("the receiver went on sending after it was switched off")
        finally:
            port.close()
            control.close()
    finally:
        module.stop()


def main():
    return run_named_test({"recipe": test_recipe}, __doc__, "gnss ")


if __name__ == "__main__":
    sys.exit(main())
