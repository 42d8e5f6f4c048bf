#!/usr/bin/env python3
"""End-to-end test of the user guide's GNSS recipe on the virtual module.

Boots the virtual module with its GNSS receiver (--gnss-receiver), gives
the receiver a sky (`gnss fix` on run/control), powers it as the guide says
(AT+ZGPIOW=11,1 on run/uart1: its supply line) and reads what it sends in
run/gnss.nmea: the position given, in GGA and RMC sentences with good
checksums, once the first fix came; gpsd's gpsdecode, when installed, reads
the file as the guide shows. AT+ZGPIOW=11,0 switches the receiver off: the
file stops growing.

restart: a track given to the receiver goes on, one point a second, across
a restart of the module (AT+CFUN=1,1): the fixes after it follow the track
from where it was, not from its start nor at its last point.

usage: gnss_e2e.py recipe|restart <virtual-module> <work dir> [runner...]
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


# The restart's track: point n lies at 10 + n / 1000 degrees north, so that
# a fix names its point. An hour of points: its last one is far beyond what
# the test lasts.
TRACK_POINTS = 3600


def track_index(gga):
    """The track point a GGA with a fix names, or None for one without."""
    fields = gga.split(",")
    if len(fields) < 7 or fields[6] in ("", "0") or len(fields[2]) < 4:
        return None
    degrees = int(fields[2][:2]) + float(fields[2][2:]) / 60
    return round((degrees - 10) * 1000)


def track_fixes(path, start, on_track=True):
    """The points of the fixes in the file from byte `start` on: those on
    the track, or (on_track False) every fix."""
    with open(path, "rb") as f:
        f.seek(start)
        text = f.read().decode(errors="replace")
    found = []
    for s in text.split("\n"):
        s = s.strip()
        if s[3:6] == "GGA" and checksum_ok(s):
            n = track_index(s)
            if n is not None and (not on_track or 0 <= n < TRACK_POINTS):
                found.append(n)
    return found


def wait_fixes(path, start, count, timeout, on_track=True):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = track_fixes(path, start, on_track)
        if len(found) >= count:
            return found
        time.sleep(0.2)
    raise Failure("fewer than %d fixes in gnss.nmea: %r" % (count, sentences(path)[-6:]))


def wait_count(module, text, count):
    end = time.monotonic() + BOOT_TIMEOUT_S
    while module.console().count(text) < count:
        if module.proc.poll() is not None:
            raise Failure("the virtual module ended (%d) before '%s'" % (module.proc.returncode, text))
        if time.monotonic() > end:
            raise Failure("'%s' not seen %d times within %d s" % (text, count, BOOT_TIMEOUT_S))
        time.sleep(0.1)


def test_restart(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"),
                    ["--gnss-receiver"])
    try:
        module.wait_for("uart3: the GNSS receiver", BOOT_TIMEOUT_S)
        module.wait_for("AT port uart1 ready", BOOT_TIMEOUT_S)
        module.wait_for("stage3 over ctrl:0x1", BOOT_TIMEOUT_S)
        control = Control(os.path.join(module.run_dir, "control"))
        nmea = os.path.join(module.run_dir, "gnss.nmea")
        track = os.path.join(work, "track.txt")
        with open(track, "w") as f:
            for n in range(TRACK_POINTS):
                f.write("%.3f 20.0 100\n" % (10 + n / 1000))
        try:
            # The track comes some seconds into the first boot, later than
            # the second boot's first fixes: a track that counted each boot's
            # own time would be before its start then (and at its last point).
            command(control, "gnss ttff 0")
            command(control, "gnss fix 50 20 100")
            port = RawPort(module.uart(1))
            try:
                port.exchange(b"AT+ZGPIOW=11,1\r", b"OK\r\n")
                wait_fixes(nmea, 0, 10, 40.0, on_track=False)
                loaded = os.path.getsize(nmea)
                command(control, "gnss track " + track)
                before = wait_fixes(nmea, loaded, 3, 30.0)[-1]
                seen_at = time.monotonic()
                port.exchange(b"AT+CFUN=1,1\r", b"\r\nOK\r\n")
            finally:
                port.close()
            wait_count(module, "AT port uart1 ready", 2)
            wait_count(module, "stage3 over ctrl:0x1", 2)
            # The restart took the receiver's supply away; what it sends from
            # its next power-on is the file from here on.
            end = time.monotonic() + 10
            while gnss_status(control).get("power") != "off":
                if time.monotonic() > end:
                    raise Failure("the receiver stayed powered through the restart: %r" % gnss_status(control))
                time.sleep(0.1)
            start = os.path.getsize(nmea)
            port = RawPort(module.uart(1))
            try:
                port.exchange(b"AT+ZGPIOW=11,1\r", b"OK\r\n")
                after = wait_fixes(nmea, start, 3, 30.0)
            finally:
                port.close()
            # The module's time runs no faster than the wall clock: the track
            # is at most as many points further as seconds went by.
            further = time.monotonic() - seen_at + 2
        finally:
            control.close()
        if after[0] < before:
            raise Failure("after the restart the track went back from point %d to %d" % (before, after[0]))
        if max(after) >= TRACK_POINTS - 1 or after[-1] - before > further:
            raise Failure("after the restart the track jumped from point %d to %r (%.0f s later)"
                          % (before, after, further))
        if after != sorted(after) or after[-1] == after[0]:
            raise Failure("after the restart the fixes do not move along the track: %r" % after)
    finally:
        module.stop()


def main():
    return run_named_test({"recipe": test_recipe, "restart": test_restart}, __doc__, "gnss ")


if __name__ == "__main__":
    sys.exit(main())
