#!/usr/bin/env python3
"""Saved settings come back at start-up: settings of each kind are changed on
the virtual module's AT port (the AT profile, +ZCFG rows, the USB network
settings, the SIM hot-plug debounce), then the
module restarts twice, once by AT+CFUN=1,1 and once by a power cut through
the control socket, and every setting reads back as it was set.

The clock: the network's time zone sent through the control socket ("nitz")
is reported (+CTZV) and becomes the clock's zone, an alarm set with +CALA
writes its +CALV text at its time, and one set before AT+ZPOWD powers the
module on again with the alarm as the boot's cause.

usage: settings_e2e.py <restart|clock> <virtual-module> <work dir to keep> [runner...]
"""
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))
from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, run_named_test  # noqa: E402
from control import Control  # noqa: E402

READY = "AT port uart1 ready"

# (command that changes a setting, query, the query's information line)
SETTINGS = [
    (b'AT+CTZR=1', b'AT+CTZR?', b'+CTZR: 1'),
    (b'AT+ZCFG="creg/mode",1', b'AT+ZCFG="creg/mode"', b'+ZCFG: "creg/mode",1'),
    (b'AT+ZCFG="creg/emergency",0', b'AT+ZCFG="creg/emergency"', b'+ZCFG: "creg/emergency",0'),
    (b'AT+ZCFG="zcellinfo/fmt",1', b'AT+ZCFG="zcellinfo/fmt"', b'+ZCFG: "zcellinfo/fmt",1'),
    (b'AT+ZCFG="ccho/fmt",1', b'AT+ZCFG="ccho/fmt"', b'+ZCFG: "ccho/fmt",1'),
    (b'AT+ZCFG="rtc/cfg",1,0,1,2', b'AT+ZCFG="rtc/cfg"', b'+ZCFG: "rtc/cfg",1,0,1,2'),
    (b'AT+ZCFG="nat/cid",0x2', b'AT+ZCFG="nat/cid"', b'+ZCFG: "nat/cid",0x2'),
    (b'AT+ZCFG="nat/subnet",2,"192.168.50.0","255.255.255.0"', b'AT+ZCFG="nat/subnet"',
     b'+ZCFG: "nat/subnet",2,"192.168.50.0","255.255.255.0"'),
    (b'AT+ZCFG="nat/ipassign",0,1,"192.168.5.10"', b'AT+ZCFG="nat/ipassign"',
     b'+ZCFG: "nat/ipassign",0,1,"192.168.5.10","192.168.5.1","0.0.0.0"'),
    (b'AT+ZCFG="dftpdn",1,"e2e.apn",0', b'AT+ZCFG="dftpdn"', b'+ZCFG: "dftpdn",1,"e2e.apn",0,"",""'),
    (b'AT+ZCFG="sim/det/debounce",4,300', b'AT+ZCFG="sim/det/debounce"', b'+ZCFG: "sim/det/debounce",4,300'),
    (b'AT+ZCFG="usbnetmac",02:11:22:33:44:55', b'AT+ZCFG="usbnetmac"', b'+ZCFG: "usbnetmac",02:11:22:33:44:55'),
    (b'AT+ZCFG="band",0xF,0x5,0', b'AT+ZCFG="band"', b'+ZCFG: "band",0xf,0x5'),
    (b'AT+ZCFG="nwscanseq",7,0', b'AT+ZCFG="nwscanseq"', b'+ZCFG: "nwscanseq",7'),
    (b'AT+ZCFG="3gpprel",12', b'AT+ZCFG="3gpprel"', b'+ZCFG: "3gpprel",12'),
    (b'AT+ZCFG="esmfail/times",2', b'AT+ZCFG="esmfail/times"', b'+ZCFG: "esmfail/times",2'),
    (b'AT+ZCFG="msclass",10', b'AT+ZCFG="msclass"', b'+ZCFG: "msclass",10'),
    (b'AT+ZCFG="tone/incoming",3', b'AT+ZCFG="tone/incoming"', b'+ZCFG: "tone/incoming",3'),
]


def ask(port, command):
    """The answer up to its OK (an error answer fails with what came)."""
    return port.exchange(command + b"\r", b"OK\r\n", timeout=15.0)


def expect_ok(port, command):
    # The SIM's start-up codes may follow the OK in the same read: the module
    # does not wait for a host on its USB port, so they can arrive while the
    # first commands run.
    got = ask(port, command)
    if b"\r\nOK\r\n" not in got or b"ERROR" in got:
        raise Failure("%r answered %r" % (command, got))


def read_back(port, when, usbnet):
    got = ask(port, b"AT")
    if got.startswith(b"AT"):
        raise Failure("%s: the saved profile (no echo) was lost: %r" % (when, got))
    for _, query, line in SETTINGS + [(None, b'AT+ZCFG="usbnet"', b'+ZCFG: "usbnet",%d' % usbnet)]:
        got = ask(port, query)
        if b"\r\n" + line + b"\r\n" not in got:
            raise Failure("%s: %r answered %r, expected %r" % (when, query, got, line))


def wait_boot(module, count):
    end = time.monotonic() + BOOT_TIMEOUT_S
    while module.console().count(READY) < count:
        if module.proc.poll() is not None:
            raise Failure("the virtual module ended (%d) instead of restarting" % module.proc.returncode)
        if time.monotonic() > end:
            raise Failure("boot %d did not come within %d s" % (count, BOOT_TIMEOUT_S))
        time.sleep(0.1)


def test_restart(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        port = RawPort(module.uart(1))
        try:
            expect_ok(port, b"ATE0")
            got = ask(port, b'AT+ZCFG="usbnet"')
            usbnet = 1 if b'"usbnet",3' in got else 3  # the other network function than the one in force
            expect_ok(port, b'AT+ZCFG="usbnet",%d' % usbnet)
            for change, _, _ in SETTINGS:
                expect_ok(port, change)
            expect_ok(port, b"AT&W")
            read_back(port, "before any restart", usbnet)
            expect_ok(port, b"AT+CFUN=1,1")
        finally:
            port.close()
        wait_boot(module, 2)
        port = RawPort(module.uart(1))
        try:
            read_back(port, "after AT+CFUN=1,1", usbnet)
        finally:
            port.close()
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            answer = control.command("power cut")
            if answer != "OK":
                raise Failure("power cut answered %r" % answer)
        finally:
            control.close()
        module.wait_for("virtual module: power cut, power back", BOOT_TIMEOUT_S)
        wait_boot(module, 3)
        port = RawPort(module.uart(1))
        try:
            read_back(port, "after a power cut", usbnet)
        finally:
            port.close()
    finally:
        module.stop()


def test_clock(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        port = RawPort(module.uart(1))
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            expect_ok(port, b"ATE0")
            expect_ok(port, b"AT+CTZR=1")
            answer = control.command("nitz 32")
            if answer != "OK":
                raise Failure("nitz answered %r" % answer)
            port.exchange(b"", b'+CTZV: "+32"', timeout=15.0)
            expect_ok(port, b"AT+CTZU=3")
            got = ask(port, b"AT+CCLK?")
            if b'+32"' not in got:
                raise Failure("the network's zone is not the clock's: %r" % got)
            expect_ok(port, b'AT+CCLK="30/01/01,00:00:00+32"')
            expect_ok(port, b'AT+CALA="30/01/01,00:00:03",1,0,"wake"')
            port.exchange(b"", b'+CALV: 1, "wake"', timeout=20.0)
            got = ask(port, b"AT+CCLK?")
            if b'"30/01/01,00:00:0' not in got:
                raise Failure("the alarm fired before its time: %r" % got)
            # An alarm powers the module on from off: the RTC keeps time
            # while it is down and the next boot's cause is the alarm.
            expect_ok(port, b'AT+CALA="30/01/01,00:00:20",2,0,"power on"')
            expect_ok(port, b"AT+ZPOWD=1")
        finally:
            control.close()
            port.close()
        module.wait_for("virtual module: powered down, waking up in", BOOT_TIMEOUT_S)
        # The module stays off that long on the wall clock; the next boot's
        # time is counted from its power-on.
        end = time.monotonic() + BOOT_TIMEOUT_S
        found = None
        while not found and time.monotonic() < end:
            found = re.search(r"powered down, waking up in (\d+) ms\n", module.console())
            time.sleep(0.1)
        if not found:
            raise Failure("the power-down's line was not written whole")
        end = time.monotonic() + int(found.group(1)) / 1000.0 + BOOT_TIMEOUT_S
        while True:
            # The power layer's line of each boot (the power manager's "pm boot
            # causes" line says the same later in a boot and is not counted).
            causes = re.findall(r"(?<!pm )boot causes 0x([0-9a-f]+) mode", module.console())
            if len(causes) >= 2:
                break
            if time.monotonic() > end:
                raise Failure("the alarm did not power the module on")
            time.sleep(0.2)
        if not int(causes[1], 16) & 0x4:
            raise Failure("the second boot's cause is 0x%s, not the alarm" % causes[1])
    finally:
        module.stop()


def main():
    return run_named_test({"restart": test_restart, "clock": test_clock}, __doc__)


if __name__ == "__main__":
    sys.exit(main())
