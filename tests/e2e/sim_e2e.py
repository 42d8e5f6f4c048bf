#!/usr/bin/env python3
"""End-to-end test of the identity and SIM commands on the virtual module.

Boots the virtual module and types on its AT port what a host asks first
(ATI, AT+CGMI, AT+CGMM, AT+CGMR, AT+CGSN, AT+CIMI, the ICCID, the own number,
call barring), then drives the
card through run/control: a PIN-locked card unlocked with AT+CPIN, wrong PINs
counted down to the PUK and the PUK with a new PIN, the lock and password
commands, APDUs and file access, and the card removed and inserted again.
Every answer is checked against what the world holds (`status`).

With `startup` it checks the card's start-up as the host sees it: after boot
the card-ready codes (+CPIN: READY, +ZUSIM) arrive on uart1, and AT+CFUN=0
then AT+CFUN=1 switch the card off and start it again, leaving AT+CPIN? at
READY.

With `gammu` as argument it boots a module whose factory was given its IMEIs
and serial number (--imei, --serial): AT+CGSN, AT+GSN, AT+CGSN=1, AT+CGSN=0
and AT+EGMR answer them, and Debian's gammu runs as a real client:
`gammu identify` (which shows the IMEI), `gammu getsecuritystatus` and
`gammu entersecuritycode PIN` against a PIN-locked card.

With `hotplug` it switches SIM hot-plug detection on (AT+SYSNV and a reset)
and takes the card out and puts it back through the control socket: the AT
port reports both (+ZSIMSTAT, +SIMSTAT) and the card's commands follow.

usage: sim_e2e.py <at|startup|gammu|hotplug> <virtual-module> <work dir> [runner...]
"""
import os
import re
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

ICCID0 = "89860012345678901230"
IMSI0 = "001010123456789"
# The world's card states once its PIN was entered (PIN asked or not at
# power-on).
READY = ("1", "20")


def status(control):
    answer = control.command("status")
    if not answer.startswith("OK "):
        raise Failure("status answered %r" % answer)
    return dict(item.split("=", 1) for item in answer[3:].split() if "=" in item)


def wait_status(control, key, value, timeout=5.0):
    """Until the world's `key` is `value` (or one of the values of a tuple)."""
    values = value if isinstance(value, tuple) else (value,)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if status(control).get(key) in values:
            return
        time.sleep(0.05)
    raise Failure("status %s never became %s: %r" % (key, value, status(control)))


def unlock(at, line):
    """A code that unlocks the card: OK, then the card goes on starting
    (its ready codes may follow)."""
    got = at.ask(line)
    if not got.startswith("\r\nOK\r\n"):
        raise Failure("%s answered %r" % (line, got))
    at.drain()


def wait_creg(at, stat, timeout=10.0):
    """Until AT+CREG? reports registration state `stat`."""
    end = time.monotonic() + timeout
    got = ""
    while time.monotonic() < end:
        got = at.ask("AT+CREG?")
        found = re.search(r"\+CREG: \d,(\d)", got)
        if found and found.group(1) == stat:
            return
        time.sleep(0.2)
    raise Failure("AT+CREG? never reported state %s: %r" % (stat, got))


class At:
    def __init__(self, path, port=None):
        self.port = port if port is not None else RawPort(path)
        self.port.exchange(b"ATE0\r", b"OK\r\n")

    def close(self):
        self.port.close()

    def drain(self, quiet=0.3):
        """Reads and drops what the module sends on its own (the unsolicited
        codes of a card or radio change) until the port was quiet a while."""
        import select
        while True:
            ready, _, _ = select.select([self.port.fd], [], [], quiet)
            if not ready:
                return
            os.read(self.port.fd, 65536)

    def ask(self, line, final=(b"OK\r\n", b"ERROR")):
        """The whole answer to one line, up to its final result."""
        os.write(self.port.fd, line.encode() + b"\r")
        got = b""
        end = time.monotonic() + 10.0
        import select
        while time.monotonic() < end:
            ready, _, _ = select.select([self.port.fd], [], [], 0.1)
            if ready:
                got += os.read(self.port.fd, 65536)
                if any(f in got for f in final) and got.endswith(b"\r\n"):
                    return got.decode(errors="replace")
        raise Failure("%s: no final result, got %r" % (line, got))

    def expect(self, line, answer):
        got = self.ask(line)
        want = "".join("\r\n%s\r\n" % part for part in answer) if isinstance(answer, list) else answer
        if got != want:
            raise Failure("%s answered %r, expected %r" % (line, got, want))


def ok(*texts):
    return list(texts) + ["OK"]


def cme(n):
    return ["+CME ERROR: %d" % n]


def boot(runner, program, work, extra=()):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"), extra)
    module.wait_ready()
    module.wait_for("stage3 over ctrl:0x1", BOOT_TIMEOUT_S)
    return module


def settle(control, port):
    """Until the card's start-up codes of the boot went by: the world's card
    is on and +ZUSIM came, or the port stayed quiet a while."""
    import select
    wait_status(control, "card", "on", timeout=BOOT_TIMEOUT_S)
    got = b""
    end = time.monotonic() + 5.0
    while time.monotonic() < end and b"+ZUSIM: " not in got:
        ready, _, _ = select.select([port.fd], [], [], 1.5)
        if not ready:
            return
        got += os.read(port.fd, 65536)
    time.sleep(0.2)


def test_at(runner, program, work):
    module = boot(runner, program, work)
    try:
        control = Control(os.path.join(module.run_dir, "control"))
        at = At(module.uart(1))
        try:
            wait_status(control, "present", "1")
            settle(control, at.port)
            at.drain()
            at.expect("ATI", ok("Zorvane\r\nKX310N\r\nRevision: KX310NTRBBR05A01M08_TEST0222"))
            at.expect("AT+CGMI", ok("Zorvane"))
            at.expect("AT+CGMM", ok("KX310N"))
            at.expect("AT+CGMR", ok("KX310NTRBBR05A01M08_TEST0222"))
            # The factory gave the module an IMEI of its own.
            imei = at.ask("AT+CGSN")
            if not re.fullmatch(r"\r\n\d{15}\r\n\r\nOK\r\n", imei):
                raise Failure("AT+CGSN answered %r" % imei)
            at.expect("AT+CPIN?", ok("+CPIN: READY"))
            at.expect("AT+CIMI", ok(IMSI0))
            at.expect("AT+CCID", ok("+CCID: " + ICCID0))
            # The own number from the card's EF MSISDN, and the call barring
            # the network keeps.
            at.expect("AT+CNUM", ok('+CNUM: "Own number","+15550100123",145'))
            at.expect('AT+CLCK="AO",1,"0000"', ["OK"])
            at.expect('AT+CLCK="AO",2', ok("+CLCK:1,11"))
            at.expect('AT+CLCK="AO",0,"0000"', ["OK"])
            # The service provider name beside the registered operator, and
            # the battery as the charger driver measures it.
            at.expect("AT+ZSPN?", ok('+ZSPN: "Test Network",0'))
            at.expect("AT+ZSPN", ok('+ZSPN: "Test Network","TestNet","Test Network",0,"00101"'))
            battery = at.ask("AT+CBC")
            level = re.fullmatch(r"\r\n\+CBC: [0-2],(\d{1,3}),(\d{4})\r\n\r\nOK\r\n", battery)
            if not level or int(level.group(1)) > 100 or not 3700 <= int(level.group(2)) <= 4100:
                raise Failure("AT+CBC answered %r" % battery)
            at.expect("AT+ZCCID", ok("+ZCCID: " + ICCID0))
            at.expect("AT+CSIM=14,\"00A40000022FE2\"", ok("+CSIM: 4,\"9000\""))
            at.expect("AT+CRSM=176,28589,0,0,4", ok("+CRSM: 144,0,\"00000002\""))
            # A PIN-locked card: no service until its PIN, and the lock on as
            # the card reports it; then wrong PINs down to the PUK.
            command(control, "pin pin")
            wait_status(control, "auth", "2")
            at.drain()
            at.expect("AT+CPIN?", ok("+CPIN: SIM PIN"))
            at.expect("AT+CIMI", cme(11))
            at.expect("AT+CLCK=\"SC\",2", cme(11))
            wait_creg(at, "0")
            unlock(at, "AT+CPIN=\"1234\"")
            wait_status(control, "auth", READY)
            wait_creg(at, "1")
            at.expect("AT+CLCK=\"SC\",2", ok("+CLCK: 1"))
            at.drain()
            at.expect("AT+CPIN?", ok("+CPIN: READY"))
            # A blocked card gets no service either; the PIN set again unlocks it.
            command(control, "pin blocked")
            wait_creg(at, "0")
            if not control.command("pin pin 0").startswith("ERROR"):
                raise Failure("a card asking for its PIN with no attempt left was accepted")
            command(control, "pin ready")
            wait_creg(at, "1")
            at.drain()
            command(control, "pin pin")
            wait_status(control, "auth", "2")
            at.drain()
            at.expect("AT+CPIN=\"0000\"", cme(16))
            at.expect("AT+CPIN=\"0000\"", cme(16))
            at.expect("AT+CPIN=\"0000\"", cme(12))
            wait_status(control, "auth", "3")
            at.expect("AT+CPIN?", ok("+CPIN: SIM PUK"))
            unlock(at, "AT+CPIN=\"12345678\",\"2468\"")
            wait_status(control, "auth", "1")
            at.drain()
            at.expect("AT+CIMI", ok(IMSI0))
            at.expect("AT+CLCK=\"SC\",2", ok("+CLCK: 1"))
            at.expect("AT+CPWD=\"SC\",\"2468\",\"1357\"", ["OK"])
            at.expect("AT+CLCK=\"SC\",0,\"1357\"", ["OK"])
            at.expect("AT+CLCK=\"SC\",2", ok("+CLCK: 0"))
            # The card leaves and comes back.
            command(control, "sim remove")
            wait_status(control, "present", "0")
            at.drain()
            at.expect("AT+CPIN?", cme(10))
            at.expect("AT+CIMI", cme(10))
            at.expect("AT+CCID", cme(10))
            command(control, "sim insert")
            wait_status(control, "present", "1")
            at.drain()
            at.expect("AT+CPIN?", ok("+CPIN: READY"))
            at.expect("AT+CIMI", ok(IMSI0))
        finally:
            at.close()
            control.close()
    finally:
        module.stop()


def read_until(port, texts, timeout):
    """What the module sends on its own until every one of `texts` came."""
    import select
    got = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if all(t in got for t in texts):
            return got
        ready, _, _ = select.select([port.fd], [], [], 0.1)
        if ready:
            got += os.read(port.fd, 65536)
    raise Failure("waited for %r, got %r" % (texts, got[-300:]))


def test_startup(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        # uart1 is opened as soon as it exists, so that the boot's codes
        # are seen.
        module.wait_for("uart1: %s -> /dev/pts/" % module.uart(1), BOOT_TIMEOUT_S)
        port = RawPort(module.uart(1))
        control = None
        try:
            booted = read_until(port, [b"\r\n+CPIN: READY\r\n", b"\r\n+ZUSIM: "], BOOT_TIMEOUT_S)
            if booted.index(b"+CPIN: READY") > booted.index(b"+ZUSIM: "):
                raise Failure("+ZUSIM before +CPIN: READY: %r" % booted)
            module.wait_for("stage3 over ctrl:0x1", BOOT_TIMEOUT_S)
            control = Control(os.path.join(module.run_dir, "control"))
            wait_status(control, "card", "on")
            at = At(module.uart(1), port)
            at.drain()
            at.expect("AT+CPIN?", ok("+CPIN: READY"))
            # Level 0 empties the card's slot: the AT side takes the card as
            # gone (quietly: the host asked for it) and the modem switches it
            # off. The codes a command held back may follow its OK in the
            # same read.
            answer = at.ask("AT+CFUN=0").encode()
            if b"\r\nOK\r\n" not in answer:
                raise Failure("AT+CFUN=0 answered %r" % answer)
            wait_status(control, "card", "off")
            at.drain()
            # Level 1 fills it again: the card starts over and says so.
            answer = at.ask("AT+CFUN=1").encode()
            if b"\r\nOK\r\n" not in answer:
                raise Failure("AT+CFUN=1 answered %r" % answer)
            if b"+CPIN: READY" not in answer:
                # The code's leading line break may have come with the OK.
                read_until(port, [b"+CPIN: READY\r\n"], 5.0)
            wait_status(control, "card", "on")
            at.drain()
            at.expect("AT+CPIN?", ok("+CPIN: READY"))
            at.expect("AT+CIMI", ok(IMSI0))
            at.expect("AT+CFUN?", ok("+CFUN: 1"))
        finally:
            port.close()
            if control is not None:
                control.close()
    finally:
        module.stop()


def wait_boots(module, count):
    end = time.monotonic() + BOOT_TIMEOUT_S
    while module.console().count("stage3 over ctrl:0x1") < count:
        if time.monotonic() > end:
            raise Failure("no restart after AT+ZRESET")
        time.sleep(0.1)


def wait_answer(at, line, answer, timeout):
    """Asks until `line` is answered with `answer` (the card's start after a
    boot takes a while)."""
    want = "".join("\r\n%s\r\n" % part for part in answer)
    end = time.monotonic() + timeout
    got = None
    while time.monotonic() < end:
        got = at.ask(line)
        if got == want:
            return
        time.sleep(0.3)
    raise Failure("%s answered %r, expected %r" % (line, got, want))


def test_hotplug(runner, program, work):
    """SIM hot-plug switched on by its system setting (it takes effect at the
    next start, here AT+ZRESET); then `sim remove` on the control socket
    takes the card out of its holder (the detect line goes high) and the AT
    port shows it, the card is gone for the AT commands, and `sim insert`
    brings it back. A card taken out before a restart stays out across it:
    the holder's line still says so after the restart, so putting the card
    back is seen."""
    module = boot(runner, program, work)
    try:
        control = Control(os.path.join(module.run_dir, "control"))
        at = At(module.uart(1))
        try:
            settle(control, at.port)
            at.drain()
            at.expect('AT+SYSNV=1,"sim_hotplug",1', ["OK"])
            at.expect('AT+SYSNV=0,"sim_hotplug"', ok('+SYSNV: "sim_hotplug",1'))
            at.expect("AT+ZRESET", ["OK"])
        finally:
            at.close()
        wait_boots(module, 2)
        at = At(module.uart(1))
        try:
            settle(control, at.port)
            at.drain()
            at.expect("AT+ZSIMSTAT=1", ["OK"])
            command(control, "sim remove")
            got = read_until(at.port, [b"\r\n+ZSIMSTAT: 1,0\r\n", b"\r\n+SIMSTAT: 1,0\r\n"], 5.0)
            at.drain()
            at.expect("AT+CPIN?", cme(10))
            at.expect("AT+ZSIMSTAT?", ok("+ZSIMSTAT: 1,0"))
            command(control, "sim insert")
            got = read_until(at.port, [b"\r\n+ZSIMSTAT: 1,1\r\n", b"\r\n+SIMSTAT: 1,1\r\n"], 5.0)
            wait_status(control, "card", "on")
            at.drain()
            at.expect("AT+CPIN?", ok("+CPIN: READY"))
            at.expect("AT+CIMI", ok(IMSI0))
            # Out again, and a restart with the holder empty.
            command(control, "sim remove")
            got = read_until(at.port, [b"\r\n+ZSIMSTAT: 1,0\r\n"], 5.0)
            at.drain()
            at.expect("AT+ZRESET", ["OK"])
            del got
        finally:
            at.close()
        wait_boots(module, 3)
        at = At(module.uart(1))
        try:
            wait_answer(at, "AT+CPIN?", cme(10), BOOT_TIMEOUT_S)
            at.drain(1.0)
            at.expect("AT+ZSIMSTAT=1", ["OK"])
            command(control, "sim insert")
            read_until(at.port, [b"\r\n+ZSIMSTAT: 1,1\r\n"], 5.0)
            wait_status(control, "card", "on")
            at.drain()
            wait_answer(at, "AT+CPIN?", ok("+CPIN: READY"), 10.0)
            at.expect('AT+SYSNV=1,"sim_hotplug",0', ["OK"])
        finally:
            at.close()
            control.close()
    finally:
        module.stop()


def gammu(rc, *args):
    run = subprocess.run(["gammu", "-c", rc] + list(args), capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout + run.stderr


# The identity the factory writes when the module's flash is new.
IMEI0, IMEI1, SERIAL = "490154203237518", "352099001761481", "KX310N0000042"


def test_gammu(runner, program, work):
    if shutil.which("gammu") is None:
        raise Failure("gammu is not installed")
    module = boot(runner, program, work, ["--imei", IMEI0 + "," + IMEI1, "--serial", SERIAL])
    try:
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            wait_status(control, "present", "1")
            at = At(module.uart(1))
            try:
                settle(control, at.port)
                at.drain()
                at.expect("AT+CGSN", ok(IMEI0))
                at.expect("AT+GSN", ok(IMEI0))
                at.expect("AT+CGSN=1", ok('+CGSN: "%s"' % IMEI0))
                at.expect("AT+CGSN=0", ok('+CGSN: "%s"' % SERIAL))
                at.expect("AT+EGMR=0,10", ok('+EGMR: "%s"' % IMEI1))
            finally:
                at.close()
            rc = os.path.join(work, "gammurc")
            with open(rc, "w") as f:
                f.write("[gammu]\ndevice = %s\nconnection = at\nlogfile = %s\nlogformat = textall\n"
                        % (module.uart(1), os.path.join(work, "console-gammu.txt")))
            code, out = gammu(rc, "identify")
            for want in ("Zorvane", "KX310N", "KX310NTRBBR05A01M08_TEST0222", IMSI0, IMEI0):
                if want not in out:
                    raise Failure("gammu identify (%d) lacks %r:\n%s" % (code, want, out))
            code, out = gammu(rc, "getsecuritystatus")
            if code != 0 or "Nothing to enter" not in out:
                raise Failure("gammu getsecuritystatus on a ready card (%d):\n%s" % (code, out))
            command(control, "pin pin")
            wait_status(control, "auth", "2")
            code, out = gammu(rc, "getsecuritystatus")
            if "PIN" not in out:
                raise Failure("gammu getsecuritystatus on a locked card (%d):\n%s" % (code, out))
            code, out = gammu(rc, "entersecuritycode", "PIN", "1234")
            if code != 0:
                raise Failure("gammu entersecuritycode (%d):\n%s" % (code, out))
            wait_status(control, "auth", READY)
            code, out = gammu(rc, "getsecuritystatus")
            if code != 0 or "Nothing to enter" not in out:
                raise Failure("gammu getsecuritystatus after the PIN (%d):\n%s" % (code, out))
        finally:
            control.close()
    finally:
        module.stop()


def main():
    return run_named_test({"at": test_at, "startup": test_startup, "gammu": test_gammu, "hotplug": test_hotplug},
                          __doc__, title="sim ")


if __name__ == "__main__":
    sys.exit(main())
