#!/usr/bin/env python3
"""End-to-end test of packet-data contexts on the virtual module.

Boots the virtual module in a fresh temporary run directory (its consoles
are copied to <work dir> afterwards). chat, as a dial-up client, defines a
context, attaches, activates it, reads its address and deactivates it on
run/uart1 and waits for the answers and +CGEV codes; then the context is
activated again and the control socket's "network lose" takes it down, which
the module reports; the context-wide settings (+CGQMIN, +CEMODE, +CGAUTO,
the +CGDCONT values kept in "/config/cgdcont.nv") are set and read back, and
the control socket's "detach" is reported as +CGEV: NW DETACH; last,
ATD*99# answers CONNECT, and "+++" after a silence answers OK.

usage: datacall_e2e.py <virtual-module> <work dir> [runner...]
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, run_chat, run_kept  # noqa: E402
from network_e2e import command, expect_answer, line, ok_after, wait_urc  # noqa: E402
from control import Control  # noqa: E402


def test(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        module.wait_for("stage4 over", BOOT_TIMEOUT_S)
        log = run_chat(module, "datacall.chat")
        if "10.0.0." not in log:
            raise Failure("chat did not see the context's address:\n%s" % log)
        control = Control(os.path.join(module.run_dir, "control"))
        port = RawPort(module.uart(1))
        try:
            expect_answer(port, b"AT+CGQMIN=1,1,2,3,4,31", line(b"OK"))
            expect_answer(port, b"AT+CGQMIN?", line(b"+CGQMIN: 1,1,2,3,4,31"))
            expect_answer(port, b"AT+CGQMIN=1,0,0,0,0,20", line(b"+CME ERROR: 53"))
            expect_answer(port, b"AT+CEMODE=2", line(b"OK"))
            expect_answer(port, b"AT+CEMODE?", ok_after(b"+CEMODE: 2"))
            expect_answer(port, b"AT+CGAUTO=3", line(b"OK"))
            expect_answer(port, b"AT+CGAUTO?", ok_after(b"+CGAUTO: 3"))
            expect_answer(port, b'AT+CGDCONT=2,"IP","x",,0,0,1,1', line(b"OK"))
            expect_answer(port, b"AT+CGDCONT?", b'+CGDCONT: 2,"IP","x","0.0.0.0",0,0,1,1\r\n')
            expect_answer(port, b"AT+CGDCONT=2", line(b"OK"))
            command(control, "detach")
            wait_urc(port, line(b"+CGEV: NW DETACH"))
            expect_answer(port, b"AT+CGATT=1", line(b"OK"))
            expect_answer(port, b"AT+CGACT=1,1", line(b"OK") + line(b"+CGEV: ME PDN ACT 1"))
            expect_answer(port, b"AT+CGACT?", ok_after(b"+CGACT: 1,1"))
            command(control, "network lose")
            wait_urc(port, line(b"+CGEV: NW PDN DEACT 1"))
            expect_answer(port, b"AT+CGACT?", ok_after(b"+CGACT: 1,0"))
            expect_answer(port, b"ATD*99***1#", line(b"+CME ERROR: 32"))
            command(control, "network return")
            # Registered again: the dial string most hosts send enters data mode.
            expect_answer(port, b"ATD*99#", line(b"CONNECT"), 20.0)
            # "+++" framed by a second of silence leaves data mode for online
            # command state, which the module announces with OK (whatever
            # the data session sent meanwhile is skipped).
            time.sleep(1.5)
            got = port.exchange(b"+++", line(b"OK"), 5.0)
            if not got.endswith(line(b"OK")):
                raise Failure("no OK after +++: %r" % got[-200:])
        finally:
            port.close()
            control.close()
    finally:
        module.stop()


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    program, keep = sys.argv[1], sys.argv[2]
    runner = sys.argv[3:]
    return run_kept("datacall", keep, "e2e-datacall-", lambda work: test(runner, program, work))


if __name__ == "__main__":
    sys.exit(main())
