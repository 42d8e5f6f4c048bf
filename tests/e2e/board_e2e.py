#!/usr/bin/env python3
"""The board of the virtual module driven from outside.

pwrkey: the control socket presses the power key and raises the PMIC's
inputs: bad lines get errors, a charger plugged and unplugged reaches the
power manager and the USB service, a short press leaves the module running
(it still answers AT) and a long press powers it down at its release, as the
power manager's long-press handling says; off, the module waits for the key,
and a press powers it on again.

sdcard: the module's SD card is an image file in the run directory, made
with a FAT32 file system on the first start. Started in calibration mode
(where the debug-host port's file commands may change files), the module
mounts the card with AT+ZSDMOUNT=1, the host-command file write puts a file
on it through the firmware's FAT layer, and after AT+ZSDMOUNT=0 mtools lists
and copies it from the image and fsck.fat finds the image clean; a file
mcopy puts on the image is read back through the firmware at the next
start. Bad AT lines and a path outside the mounts are refused.

keypad: the control socket's keypad keys. Bad lines get errors; keys are
pressed, let go and tapped. Nothing in the booted firmware starts the
keypad driver (an application's keypad call does), so the scanner is off and
every answer says the key went unseen; the module goes on answering AT.
(That the keys reach a running driver by its key codes is checked by
sim_module_control_keypad_test.)

usage: board_e2e.py <pwrkey|sdcard|keypad> <virtual-module> <work dir> [runner...]
"""
import os
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, control_command, run_named_test  # noqa: E402
from control import Control  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dbgclient"))
from dbgclient import Port  # noqa: E402

POWER_DOWN_TIMEOUT_S = 30


def expect_error(control, line):
    answer = control.command(line)
    if not answer.startswith("ERROR "):
        raise Failure("%r answered %r instead of an error" % (line, answer))


class Watch:
    """Waits for console lines while keeping the firmware busy: an idle
    firmware holds its newest trace records back until it traces again
    (records leave in batches), so an AT command now and then pushes them
    out."""

    def __init__(self, module):
        self.module = module
        self.port = RawPort(module.uart(1))

    def close(self):
        self.port.close()

    def poke(self):
        self.port.exchange(b"AT\r", b"OK\r\n")

    def count(self, text, count, timeout=10):
        end = time.monotonic() + timeout
        while self.module.console().count(text) < count:
            if self.module.proc.poll() is not None:
                raise Failure("the module ended (%d) before '%s'" % (self.module.proc.returncode, text))
            if time.monotonic() > end:
                raise Failure("'%s' seen %d times, expected %d" % (text, self.module.console().count(text), count))
            self.poke()
            time.sleep(0.2)

    def seen(self, text, timeout=10):
        self.count(text, 1, timeout)


def test_pwrkey(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        module.wait_for("stage3 over", BOOT_TIMEOUT_S)
        control = Control(os.path.join(module.run_dir, "control"))
        watch = Watch(module)
        try:
            for line in ("pwrkey", "pwrkey hold", "pwrkey hold 0", "pwrkey hold 99999", "pwrkey down",
                         "pmic", "pmic irq", "pmic irq rtc", "pmic irq none adc", "pmic eic 16 1", "pmic eic 1 2",
                         "charger", "charger maybe"):
                expect_error(control, line)
            # The charger comes and goes: the power manager tells the USB service.
            control_command(control, "charger plug")
            watch.seen("pm charger 1")
            watch.count("usb service: charger type", 2)
            control_command(control, "charger unplug")
            watch.seen("pm charger 0")
            # Sources nobody listens to are raised and lowered; the module goes on.
            control_command(control, "pmic irq adc tmr")
            control_command(control, "pmic irq none")
            # A short press: a press and a release, nothing more.
            control_command(control, "pwrkey hold 300")
            watch.seen("pwrkey event 2")
            end = time.monotonic() + 3
            while time.monotonic() < end:
                watch.poke()
                time.sleep(0.2)
            if "pk long pressed" in module.console():
                raise Failure("a short press was taken for a long one")
            # Held past the shutdown time: the long press is noticed while
            # the key is still down, the power-down comes at the release.
            control_command(control, "pwrkey press")
            watch.seen("pk long pressed")
            if "to Pwrdown" in module.console():
                raise Failure("powered down before the key was let go")
            control_command(control, "pwrkey release")
        finally:
            watch.close()
            control.close()
        module.wait_for("virtual module: powered down", POWER_DOWN_TIMEOUT_S)
        # Off, it waits for the key: a press powers it on again, with the
        # power key as the boot's cause.
        time.sleep(1)
        if module.console().count("AT port uart1 ready") != 1 or module.proc.poll() is not None:
            raise Failure("the module did not stay off")
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            control_command(control, "pwrkey press")
            module.wait_for("virtual module: power key: power on", 10)
            control_command(control, "pwrkey release")
        finally:
            control.close()
        end = time.monotonic() + BOOT_TIMEOUT_S
        while module.console().count("AT port uart1 ready") < 2:
            if time.monotonic() > end or module.proc.poll() is not None:
                raise Failure("no second boot after the power key")
            time.sleep(0.1)
        second_boot = module.console().split("virtual module: power key: power on", 1)[1]
        if "boot causes 0x1 " not in second_boot:
            raise Failure("the second boot does not name the power key as its cause")
        watch = Watch(module)
        try:
            watch.poke()
        finally:
            watch.close()
    finally:
        module.stop()


FLOW_SYSCMD = 0xFD
HOST_FILE_READ = 13
HOST_FILE_WRITE = 14
FROM_FIRMWARE = b"written on the card by the firmware\r\n" * 40
FROM_HOST = b"put on the card by mcopy\n" * 20


def at(port, command, expect=b"\r\nOK\r\n"):
    return port.exchange(command + b"\r", expect, timeout=20.0)


def host_file_write(dhost, path, data):
    payload = bytes([HOST_FILE_WRITE]) + struct.pack("<IH", 0, len(data)) + path.encode() + b"\0" + data
    answer = dhost.host_command(FLOW_SYSCMD, payload)
    return answer is not None and answer[5:7] == b"\0\0"


def host_file_read(dhost, path, size):
    payload = bytes([HOST_FILE_READ]) + struct.pack("<IH", 0, size) + path.encode() + b"\0"
    answer = dhost.host_command(FLOW_SYSCMD, payload)
    if answer is None or len(answer) < 8:
        raise Failure("no answer to the file read of %s" % path)
    length = struct.unpack("<H", answer[5:7])[0]
    return answer[7:7 + length]


def tool(*argv):
    done = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return done.returncode, done.stdout


def sd_session(module, commands):
    port = RawPort(module.uart(1))
    try:
        for command, expect in commands:
            got = at(port, command, expect)
            if expect not in got:
                raise Failure("%r answered %r" % (command, got))
    finally:
        port.close()


def test_sdcard(runner, program, work):
    for name in ("mkfs.fat", "fsck.fat", "mdir", "mcopy"):
        if shutil.which(name) is None:
            raise Failure("%s is not installed (tools/setup.sh installs dosfstools and mtools)" % name)
    run_dir = os.path.join(work, "run")
    image = os.path.join(run_dir, "sd.img")
    module = Module(runner, program, run_dir, os.path.join(work, "console-1.txt"), extra=("--boot-mode", "calib"))
    try:
        module.wait_ready()
        module.wait_for("stage3 over", BOOT_TIMEOUT_S)
        if "new SD card %s (FAT32)" % image not in module.console():
            raise Failure("no FAT32 card made in the run directory")
        sd_session(module, [
            (b"AT+ZSDMOUNT?", b"+ZSDMOUNT: 0\r\n\r\nOK\r\n"),
            (b"AT+ZSDMOUNT=2", b"+CME ERROR: 4\r\n"),
            (b"AT+ZMKFS=\"NTFS\"", b"+CME ERROR: 53\r\n"),
            (b"AT+ZFTCMD=\"SDTest\"", b"+ZFTCMD:SDTest fail\r\n\r\nOK\r\n"),
            (b"AT+ZSDMOUNT=1", b"\r\nOK\r\n"),
            (b"AT+ZSDMOUNT?", b"+ZSDMOUNT: 1\r\n\r\nOK\r\n"),
            (b"AT+ZMKFS?", b"+ZMKFS: \"FAT32\"\r\n\r\nOK\r\n"),
            (b"AT+ZFTCMD=\"sdtest\"", b"+ZFTCMD:SDTest success\r\n\r\nOK\r\n"),
        ])
        dhost = Port(os.path.join(run_dir, "dhost"))
        try:
            if not host_file_write(dhost, "/sdcard0/FIRMWARE.TXT", FROM_FIRMWARE):
                raise Failure("the host-command file write onto the card failed")
            if host_file_write(dhost, "/sdcard0/../evil.txt", b"x"):
                raise Failure("a path climbing out of the card was accepted")
        finally:
            dhost.close()
        sd_session(module, [(b"AT+ZSDMOUNT=0", b"\r\nOK\r\n"), (b"AT+ZSDMOUNT?", b"+ZSDMOUNT: 0\r\n")])
    finally:
        module.stop()
    status, listing = tool("mdir", "-i", image, "::")
    if status != 0 or b"FIRMWARE TXT" not in listing:
        raise Failure("mdir does not list the firmware's file: %r" % listing)
    copy = os.path.join(work, "firmware.txt")
    status, out = tool("mcopy", "-n", "-i", image, "::FIRMWARE.TXT", copy)
    with open(copy, "rb") as f:
        if status != 0 or f.read() != FROM_FIRMWARE:
            raise Failure("mcopy read back something else (%r)" % out)
    status, out = tool("fsck.fat", "-n", image)
    if status != 0:
        raise Failure("fsck.fat finds the image unclean: %r" % out)
    source = os.path.join(work, "host.txt")
    with open(source, "wb") as f:
        f.write(FROM_HOST)
    status, out = tool("mcopy", "-i", image, source, "::HOST.TXT")
    if status != 0:
        raise Failure("mcopy could not write onto the image: %r" % out)
    module = Module(runner, program, run_dir, os.path.join(work, "console-2.txt"))
    try:
        module.wait_ready()
        module.wait_for("stage3 over", BOOT_TIMEOUT_S)
        sd_session(module, [(b"AT+ZSDMOUNT=1", b"\r\nOK\r\n")])
        dhost = Port(os.path.join(run_dir, "dhost"))
        try:
            got = host_file_read(dhost, "/sdcard0/HOST.TXT", len(FROM_HOST))
        finally:
            dhost.close()
        if got != FROM_HOST:
            raise Failure("the firmware read %r from the file mcopy wrote" % got[:40])
    finally:
        module.stop()


UNSEEN = "OK not scanned: the firmware has not started the keypad driver"


def test_keypad(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        module.wait_for("stage3 over", BOOT_TIMEOUT_S)
        control = Control(os.path.join(module.run_dir, "control"))
        watch = Watch(module)
        try:
            for line in ("key", "key 7", "key 36 press", "key -1 press", "key seven press", "key 7 hold",
                         "key 7 press 10", "key 7 tap 0", "key 7 tap 60001", "key 7 tap 10 more"):
                expect_error(control, line)
            for line in ("key 7 press", "key 7 release", "key 33 tap 50", "key 0 tap"):
                answer = control.command(line)
                if answer != UNSEEN:
                    raise Failure("control %r answered %r (has something started the keypad driver? "
                                  "then this test should look for its reaction)" % (line, answer))
            watch.poke()
            if module.proc.poll() is not None:
                raise Failure("the module ended after the keys")
        finally:
            watch.close()
            control.close()
    finally:
        module.stop()


TESTS = {"pwrkey": test_pwrkey, "sdcard": test_sdcard, "keypad": test_keypad}


def main():
    return run_named_test(TESTS, __doc__)


if __name__ == "__main__":
    sys.exit(main())
