#!/usr/bin/env python3
"""Wi-Fi scans of the booted virtual module hear the access points of its
world (the control socket's "wifi"): AT+WIFISCAN over every channel and on
one channel lists each with its BSSID, corrected RSSI and channel, weakest
first, and nothing else; a channel without access points lists none.

usage: wifi_e2e.py scan <virtual-module> <work dir to keep> [runner...]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))
from control import Control  # noqa: E402
from module_e2e import Failure, Module, RawPort, control_command, run_named_test  # noqa: E402

# BSSID, channel, raw level (dBm), beacon interval (ms); the receiver's
# correction adds 24 dB to levels between -98 and -53 dBm.
ACCESS_POINTS = (("02:aa:bb:cc:dd:01", 6, -85, 100), ("02:aa:bb:cc:dd:02", 11, -90, 10))
CORRECTION_DB = 24


def scan_line(bssid, channel, raw):
    """The line AT+WIFISCAN gives an access point: the BSSID's two high
    bytes, then its four low ones, each read as a little-endian number."""
    b = [int(x, 16) for x in bssid.split(":")]
    low = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24
    high = b[4] | b[5] << 8
    return "%x%x, %d, %d" % (high, low, raw + CORRECTION_DB, channel)


def listed(answer):
    """The scan's lines of an answer: not the echo, the final OK or an
    unsolicited "+..." report that came meanwhile."""
    lines = answer.decode(errors="replace").split("\r\n")
    return [line for line in lines if line and line != "OK" and not line.startswith(("AT", "+"))]


def expect_scan(port, command, wanted):
    answer = port.exchange(command, b"\r\nOK\r\n", timeout=30.0)
    got = listed(answer)
    if got != wanted:
        raise Failure("%r listed %r, expected %r" % (command, got, wanted))


def test_scan(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        control = Control(os.path.join(module.run_dir, "control"))
        for bssid, channel, raw, interval in ACCESS_POINTS:
            control_command(control, "wifi add %s %d %d %d" % (bssid, channel, raw, interval))
        port = RawPort(module.uart(1))
        try:
            port.exchange(b"ATE0\r", b"\r\nOK\r\n")
            port.exchange(b"AT+WIFION\r", b"\r\nOK\r\n", timeout=15.0)
            weakest_first = sorted(ACCESS_POINTS, key=lambda ap: ap[2])
            every = [scan_line(b, c, r) for b, c, r, _ in weakest_first]
            expect_scan(port, b"AT+WIFISCAN\r", every)
            expect_scan(port, b"AT+WIFISCAN=0,600,10,2\r", every)
            for bssid, channel, raw, _ in ACCESS_POINTS:
                expect_scan(port, b"AT+WIFISCAN=%d\r" % channel, [scan_line(bssid, channel, raw)])
            expect_scan(port, b"AT+WIFISCAN=1\r", [])
            port.exchange(b"AT+WIFIOFF\r", b"\r\nOK\r\n")
        finally:
            port.close()
    finally:
        module.stop()


def main():
    return run_named_test({"scan": test_scan}, __doc__, "wifi ")


if __name__ == "__main__":
    sys.exit(main())
