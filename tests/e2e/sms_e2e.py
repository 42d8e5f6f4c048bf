#!/usr/bin/env python3
"""End-to-end test of short messages through the virtual module's control socket.

Boots the virtual module and, once the SIM's SMS service is up, delivers
messages through run/control as a network would: a single text message and
a three-part message given out of order, each of which the firmware stores
and acknowledges (the control socket's status counts the acknowledgements);
a malformed PDU and a bad sender are refused by the socket and change
nothing. (What an application does with them is sim_module_sms_test.)

usage: sms_e2e.py <virtual-module> <work dir> [runner...]
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module  # noqa: E402
from modem_e2e import expect_error, status, wait_status  # noqa: E402
from control import Control  # noqa: E402

SENDER = "0D91945121436587F9"  # +4915123456789


def part(ref, total, seq, text):
    """A UCS-2 SMS-DELIVER part with an 8-bit concatenation reference."""
    ud = "050003%02X%02X%02X" % (ref, total, seq) + "".join("%04X" % ord(c) for c in text)
    return "07911032547698F0" "44" + SENDER + "0008" "62214121000000" + "%02X" % (len(ud) // 2) + ud


def test(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        module.wait_for("sim0: SMS ready", BOOT_TIMEOUT_S)
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            before = status(control)
            if before.get("sms_acked") != "0":
                raise Failure("the world after boot: %r" % before)
            if control.command("sms +4915123456789 Hello from the network") != "OK":
                raise Failure("sms refused")
            wait_status(control, "sms_acked", "1", 10.0)
            for seq in (3, 1, 2):
                line = "sms pdu x " + part(0x42, 3, seq, "part %d " % seq)
                if control.command(line) != "OK":
                    raise Failure("%r refused" % line)
            wait_status(control, "sms_acked", "4", 10.0)
            expect_error(control, "sms pdu x 07911032547698F0440D9", "odd hex digits")
            expect_error(control, "sms pdu x 0G", "not hex")
            expect_error(control, "sms +49abc hello", "bad sender")
            after = status(control)
            if after.get("sms_acked") != "4" or after.get("sms_rejected") != "0":
                raise Failure("bad input changed the world: %r" % after)
        finally:
            control.close()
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
        sys.stdout.write("FAIL sms: %s\n" % failure)
        with open(os.path.join(work, "console-1.txt"), errors="replace") as f:
            sys.stdout.write("---- console (last lines)\n%s\n" % "".join(f.readlines()[-40:]))
        return 1
    sys.stdout.write("PASS sms\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
