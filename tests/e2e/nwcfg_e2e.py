#!/usr/bin/env python3
"""End-to-end test of the maker's network information and engineering
commands on the virtual module.

Boots the virtual module with its modem, moves the modem's world through the
control socket (run/control): a serving cell, its signal, neighbour cells of
the same and another frequency and operator, a cell outside every band, loss
of service. After each change the engineering answers typed on run/uart1
(+ZNWINFO, +ZCSQ, +ZENG, +ZCELL, +ZCELLINFO) are compared with what the world
was told (and the board's network light with the registration), computed here from the world's values by the rules of the
modem's reports (RSRP index dBm + 140, RSRQ index 2 (dB + 20), SINR index
2 (dB + 23)). "settings": a setting kept under /config across a restart.
"configuration": the network configuration commands, a reject from the
world seen through +CREG? in CxREG mode 1, and their files across a restart;
the electronic fence; the module's answers to the stack's questions (MBS
detection, BCCH lock, ISIM use); the GSM paging cycle of a GSM cell; an
attach reject's delayed ESM cause; the network's eDRX answers; the
reselection TAU counted by the world.

usage: nwcfg_e2e.py <what> <virtual-module> <work dir> [runner...]
       what: engineering | settings | configuration
"""
import os
import select
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, run_named_test  # noqa: E402
from module_e2e import control_command as command  # noqa: E402
from control import Control  # noqa: E402


def answer(port, typed, timeout=15.0):
    """The lines of a command's answer up to its final result (included)."""
    os.write(port.fd, typed + b"\r")
    got = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        ready, _, _ = select.select([port.fd], [], [], 0.1)
        if ready:
            got += os.read(port.fd, 65536)
            lines = [l.decode() for l in got.split(b"\r\n") if l]
            if lines and (lines[-1] in ("OK", "ERROR") or lines[-1].startswith("+CME ERROR")) \
                    and got.endswith(b"\r\n"):
                return lines
    raise Failure("%r: no final result, got %r" % (typed, got[-300:]))


def expect(port, typed, lines):
    got = answer(port, typed)
    if got != lines:
        raise Failure("%r answered\n  %r\nexpected\n  %r" % (typed, got, lines))


# How long the firmware may take to follow a change of the world (its
# registration, a reject, a lock): a bound against a lost reaction, far
# above what a loaded host takes, not a verdict on speed.
FOLLOW_S = 20.0


def expect_soon(port, typed, lines, within=FOLLOW_S):
    """Asks again until the answer is `lines`: what follows a change of the
    world comes once the firmware has heard of it."""
    end = time.monotonic() + within
    while True:
        got = answer(port, typed)
        if got == lines:
            return
        if time.monotonic() > end:
            raise Failure("%r answered\n  %r\nexpected within %.0f s\n  %r" % (typed, got, within, lines))
        time.sleep(0.1)


def soon(holds, what, within=FOLLOW_S):
    end = time.monotonic() + within
    while not holds():
        if time.monotonic() > end:
            raise Failure("%s: not within %.0f s" % (what, within))
        time.sleep(0.1)


class Cell:
    """A cell as the control socket sets it, and its figures as reported."""

    def __init__(self, earfcn, pci, rsrp, rsrq, sinr, tac, cell_id, srxlev, rssi, plmn="00101"):
        self.earfcn, self.pci, self.rsrp, self.rsrq, self.sinr = earfcn, pci, rsrp, rsrq, sinr
        self.tac, self.cell_id, self.srxlev, self.rssi, self.plmn = tac, cell_id, srxlev, rssi, plmn

    # What the modem reports and the commands show back.
    def rsrp_shown(self):
        return max(0, min(97, self.rsrp + 140)) - 140

    def rsrq_shown(self):
        return int(max(0, min(34, (self.rsrq + 20) * 2)) / 2) - 20

    def sinr_index(self):
        return max(0, min(127, (self.sinr + 23) * 2))

    def mcc_mnc(self):
        return self.plmn[:3] + "," + self.plmn[3:]


def expect_unsolicited(port, lines, wait=0.5):
    """The unsolicited lines that come unasked: the expected ones (waited
    for up to FOLLOW_S), then nothing more for `wait` seconds."""
    got = b""
    seen = []
    end = time.monotonic() + (FOLLOW_S if lines else 0)
    quiet_until = None
    while True:
        now = time.monotonic()
        if quiet_until is None and (len(seen) >= len(lines) or now > end):
            quiet_until = now + wait
        if quiet_until is not None and now > quiet_until:
            break
        ready, _, _ = select.select([port.fd], [], [], 0.05)
        if ready:
            got += os.read(port.fd, 65536)
            seen = [l.decode() for l in got.split(b"\r\n") if l]
    if seen != lines:
        raise Failure("unsolicited\n  %r\nexpected\n  %r" % (seen, lines))


def ask_settings(control):
    """Makes the world's stack ask the module for its registration settings
    and returns the answers as the status line shows them."""
    before = int(dict(w.split("=", 1) for w in control.command("status").split() if "=" in w)["asked"])
    command(control, "ask")
    end = time.monotonic() + 5
    while time.monotonic() < end:
        status = dict(w.split("=", 1) for w in control.command("status").split() if "=" in w)
        if int(status["asked"]) >= before + 3:
            return {k: status[k] for k in ("mbs", "bcch", "isim")}
        time.sleep(0.05)
    raise Failure("the module did not answer the stack: %r" % control.command("status"))


def expect_light(control, pattern, lte_pin, wait=FOLLOW_S):
    """The board's network light as the control socket's status shows it:
    the status pin's pattern ("<period>/<on-time>" ms) and the LTE mode pin."""
    deadline = time.time() + wait
    while True:
        status = dict(w.split("=", 1) for w in control.command("status").split() if "=" in w)
        if status.get("light") == pattern and status.get("lte_pin") == str(lte_pin):
            return
        if time.time() > deadline:
            raise Failure("the light shows %s, lte_pin %s; wanted %s, %s" % (
                status.get("light"), status.get("lte_pin"), pattern, lte_pin))
        time.sleep(0.1)


def boot(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    module.wait_ready()
    module.wait_for("modem started", BOOT_TIMEOUT_S)
    module.wait_for("stage4 over", BOOT_TIMEOUT_S)
    return module


def test_engineering(runner, program, work):
    module = boot(runner, program, work)
    try:
        control = Control(os.path.join(module.run_dir, "control"))
        port = RawPort(module.uart(1))
        try:
            answer(port, b"ATE0")
            serving = Cell(1850, 77, -101, -12, 3, 4661, 1234567, 30, -75)
            command(control, "cell %d %d %d %d" % (serving.tac, serving.cell_id, serving.pci, serving.earfcn))
            command(control, "signal %d %d %d %d" % (serving.rsrp, serving.rsrq, serving.rssi, serving.sinr))
            # Neighbours: one on the serving frequency, one on another
            # frequency and operator. The world derives their RSSI (RSRP + 25)
            # and Srxlev (RSRP + 120).
            intra = Cell(1850, 12, -95, -10, 5, 4661, 1234568, 25, -70)
            inter = Cell(6300, 300, -110, -15, -2, 9, 256, 10, -85, "310260")
            command(control, "neighbour clear")
            for n in (intra, inter):
                command(control, "neighbour add %d %d %d %d %d %d %d %s" % (
                    n.earfcn, n.pci, n.rsrp, n.rsrq, n.sinr, n.tac, n.cell_id, n.plmn))
            status = control.command("status")
            if "band=3" not in status or "neighbours=2" not in status:
                raise Failure("the world's state: %r" % status)

            expect(port, b"AT+ZNWINFO", ['+ZNWINFO: "FDD LTE","00101","LTE BAND 3",1850', "OK"])
            expect(port, b"AT+ZCSQ", ['+ZCSQ: "LTE",%d,%d,%d,%d' % (
                -serving.rssi, serving.rsrp_shown(), serving.sinr_index(), serving.rsrq_shown()), "OK"])
            expect(port, b"AT+ZCSQ=?", ['+ZCSQ: "NOSERVICE","GSM","LTE"', "OK"])
            cid = serving.cell_id
            expect(port, b'AT+ZENG="servingcell"', [
                '+ZENG: "servingcell","NOCONN","LTE","FDD",%s,%X,%d,%d,3,100,100,%X,%d,%d,%d,%d,%d' % (
                    serving.mcc_mnc(), cid, serving.pci, serving.earfcn, serving.tac, serving.rsrp_shown(),
                    serving.rsrq_shown(), serving.rssi, serving.sinr_index(), serving.srxlev), "OK"])
            expect(port, b'AT+ZENG="neighbourcell"', [
                '+ZENG: "neighbourcell intra","LTE",%d,%d,%d,%d,%d,%d,%d,-,-,-,-' % (
                    intra.earfcn, intra.pci, intra.rsrp_shown(), intra.rsrq_shown(), intra.rssi,
                    intra.sinr_index(), intra.srxlev),
                '+ZENG: "neighbourcell inter","LTE",%d,%d,%d,%d,%d,%d,%d,-,-,-' % (
                    inter.earfcn, inter.pci, inter.rsrp_shown(), inter.rsrq_shown(), inter.rssi,
                    inter.sinr_index(), inter.srxlev),
                "OK"])
            expect(port, b'AT+ZENG="elsewhere"', ["+CME ERROR: 4"])
            expect(port, b"AT+ZCELL?", [
                '+ZCELL: "servingcell","LTE",%s,%x,%x,%d,%d' % (
                    serving.mcc_mnc(), serving.tac, cid, serving.pci, serving.srxlev),
                '+ZCELL: "neighbourcell intra","LTE",%s,%x,%x,%d,%d' % (
                    intra.mcc_mnc(), intra.tac, intra.cell_id, intra.pci, intra.srxlev),
                '+ZCELL: "neighbourcell inter","LTE",%s,%x,%x,%d,%d' % (
                    inter.mcc_mnc(), inter.tac, inter.cell_id, inter.pci, inter.srxlev),
                "OK"])
            expect(port, b"AT+ZCELLINFO?", [
                '+ZCELLINFO: "servingcell","LTE",%s,%X,%X,%d,%d,%d,%d,%d,%d,%d' % (
                    serving.mcc_mnc(), serving.tac, cid, serving.pci, serving.srxlev, serving.rssi,
                    serving.earfcn, serving.rsrp_shown(), serving.rssi, serving.sinr_index()),
                '+ZCELLINFO: "neighbourcell","LTE",%s,%X,%X,%d,%d,-,%d,%d,%d,%d' % (
                    intra.mcc_mnc(), intra.tac, intra.cell_id, intra.pci, intra.srxlev, intra.earfcn,
                    intra.rsrp_shown(), intra.rssi, intra.sinr_index()),
                '+ZCELLINFO: "neighbourcell","LTE",%s,%X,%X,%d,%d,-,%d,%d,%d,%d' % (
                    inter.mcc_mnc(), inter.tac, inter.cell_id, inter.pci, inter.srxlev, inter.earfcn,
                    inter.rsrp_shown(), inter.rssi, inter.sinr_index()),
                "OK"])
            expect(port, b"AT+ZCELLINFO=1,3", ["OK"])
            expect(port, b"AT+ZCELLINFO=255", ["+ZCELLINFO: 1,5,5,0", "OK"])
            expect(port, b"AT+ZCELLINFO=2,10", ["+CME ERROR: 53"])
            expect(port, b"AT+ZCELLINFO=0", ["OK"])

            # The full scan: every cell of the world grouped by operator in
            # digit order, the strongest RSRP first within one.
            def scan_line(i, c):
                return '%d,"4G",%d,%d,%X,%X,%d,%d,-' % (
                    i, c.earfcn, c.pci, c.tac, c.cell_id, c.rsrp_shown(), c.rsrq_shown())
            home = sorted((serving, intra), key=lambda c: -c.rsrp_shown())
            expect(port, b"AT+ZOPS", ['+ZOPS: "Test Network","TestNet","00101"'] +
                   [scan_line(i + 1, c) for i, c in enumerate(home)] +
                   ['+ZOPS: "Test Network US","TestUS","310260"', scan_line(1, inter), "OK"])

            # The card's preferred operators: written by name and by number,
            # read back as the world's operator table names them.
            expect(port, b"AT+CPOL=?", ["+CPOL: (1-8),(0-2)", "OK"])
            expect(port, b'AT+CPOL=2,2,"%s",0,0,0,1' % inter.plmn.encode(), ["OK"])
            expect(port, b'AT+CPOL=1,0,"Test Network"', ["OK"])
            expect(port, b"AT+CPOL?", ['+CPOL: 1,0,"Test Network",0,0,0,0',
                                        '+CPOL: 2,0,"Test Network US",0,0,0,1', "OK"])
            expect(port, b"AT+CPOL=1", ["OK"])
            expect(port, b"AT+CPOL=,2", ["OK"])
            expect(port, b"AT+CPOL?", ['+CPOL: 2,2,"310260",0,0,0,1', "OK"])
            expect(port, b"AT+CPLS=1", ["OK"])
            expect(port, b"AT+CPLS?", ["+CPLS: 1", "OK"])
            expect(port, b"AT+CPLS=0", ["OK"])

            # The signal moves: the answers follow.
            serving = Cell(1850, 77, -120, -18, -5, 4661, 1234567, 30, -111)
            command(control, "signal %d %d %d %d" % (serving.rsrp, serving.rsrq, serving.rssi, serving.sinr))
            expect(port, b"AT+ZCSQ", ['+ZCSQ: "LTE",%d,%d,%d,%d' % (
                -serving.rssi, serving.rsrp_shown(), serving.sinr_index(), serving.rsrq_shown()), "OK"])

            # A cell whose EARFCN lies in no band, then a band of its own.
            command(control, "cell 4661 1234567 77 70000")
            expect(port, b"AT+ZNWINFO", ['+ZNWINFO: "FDD LTE","00101","-",70000', "OK"])
            command(control, "band 40")
            expect(port, b"AT+ZNWINFO", ['+ZNWINFO: "TDD LTE","00101","LTE BAND 40",70000', "OK"])
            command(control, "band 0")
            command(control, "cell 4661 1234567 77 1850")

            # Another operator (three-digit MNC) at the serving cell.
            command(control, "roam 310260 Visited Vis")
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "FDD LTE","310260","LTE BAND 3",1850', "OK"])
            command(control, "roam home")
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "FDD LTE","00101","LTE BAND 3",1850', "OK"])

            # An LTE lock to another cell of the serving frequency: no service;
            # to the serving cell: registered again; unlocked: the same.
            expect(port, b'AT+ZNWLOCK="lte"', ['+ZNWLOCK: "lte",0', "OK"])
            expect(port, b'AT+ZNWLOCK="lte",1,1850,78', ["OK"])
            expect(port, b'AT+ZNWLOCK="lte"', ['+ZNWLOCK: "lte",1,1850,78', "OK"])
            soon(lambda: "locked-out=1" in control.command("status"), "the world locks the module out")
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "No Service"', "OK"])
            expect_soon(port, b"AT+CREG?", ["+CREG: 0,2", "OK"])
            expect(port, b'AT+ZNWLOCK="lte",1,1850,77', ["OK"])
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "FDD LTE","00101","LTE BAND 3",1850', "OK"])
            expect(port, b'AT+ZNWLOCK="lte",2,1850,6300', ["OK"])
            expect(port, b'AT+ZNWLOCK="lte"', ['+ZNWLOCK: "lte",2,1850,6300', "OK"])
            expect(port, b'AT+ZNWLOCK="lte",2,6300', ["OK"])
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "No Service"', "OK"])
            expect(port, b'AT+ZNWLOCK="lte",0', ["OK"])
            expect(port, b'AT+ZNWLOCK="lte"', ['+ZNWLOCK: "lte",0', "OK"])
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "FDD LTE","00101","LTE BAND 3",1850', "OK"])
            expect(port, b'AT+ZNWLOCK="lte",1,1850,504', ["+CME ERROR: 53"])
            expect(port, b'AT+ZNWLOCK="lte",2' + b",1850" * 10, ["+CME ERROR: 53"])

            # Bands and scan mode through +ZCFG: the radio cycles under them,
            # so a selection without the serving cell's band 3 (LTE) loses
            # service and one with it gets it back.
            serving_info = ['+ZNWINFO: "FDD LTE","00101","LTE BAND 3",1850', "OK"]
            expect(port, b'AT+ZCFG="band",0xF,0x1', ["OK"])
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "No Service"', "OK"])
            expect(port, b'AT+ZCFG="bandstr"', ['+ZCFG: "bandstr","lte","1"', '+ZCFG: "bandstr","gsm","900:1800:850:1900"',
                                                "OK"])
            expect(port, b'AT+ZCFG="bandstr","900","","1:3"', ["OK"])
            expect_soon(port, b"AT+ZNWINFO", serving_info)
            expect(port, b'AT+ZCFG="nwscanmode",1', ["OK"])
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "No Service"', "OK"])
            expect(port, b'AT+ZCFG="nwscanmode"', ['+ZCFG: "nwscanmode",1', "OK"])
            expect(port, b'AT+ZCFG="nwscanmode",3', ["OK"])
            expect_soon(port, b"AT+ZNWINFO", serving_info)
            expect(port, b'AT+ZCFG="nwscanmode",0,0', ["OK"])
            expect(port, b'AT+ZCFG="band",0xF,0x1a0080800d5', ["OK"])
            expect(port, b'AT+ZCFG="band"', ['+ZCFG: "band",0xf,0x1a0080800d5', "OK"])
            expect_soon(port, b"AT+ZNWINFO", serving_info)

            # The network rejects the registration: the cause and its text.
            expect(port, b"AT+ZCEER", ['+ZCEER: "No report available"', "OK"])
            expect(port, b"AT+ZCEER=2", ["OK"])
            command(control, "reject 7")
            expect_soon(port, b"AT+ZCEER", ['+ZCEER: "EMM",7,"EPS services not allowed"', "OK"])
            expect(port, b"AT+ZCEER", ['+ZCEER: "No report available"', "OK"])
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "No Service"', "OK"])
            command(control, "network return")

            # Registered on LTE: the light blinks fast and the mode pin is high.
            expect_light(control, "500/234", 1)

            # No service: nothing to report; the light blinks slowly.
            command(control, "reg none")
            expect_light(control, "2000/200", 0)
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "No Service"', "OK"])
            expect_soon(port, b"AT+ZCSQ", ['+ZCSQ: "NOSERVICE"', "OK"])
            expect_soon(port, b'AT+ZENG="servingcell"', ['+ZENG: "servingcell","SEARCH"', "OK"])
            expect(port, b'AT+ZENG="neighbourcell"', ["OK"])
            command(control, "network return")
            expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "FDD LTE","00101","LTE BAND 3",1850', "OK"])
            expect_light(control, "500/234", 1)
        finally:
            port.close()
            control.close()
    finally:
        module.stop()


def test_settings(runner, program, work):
    """The category switch of +ZCEERCATCFG survives a restart; bad values are
    refused and keep it."""
    for round_ in (1, 2):
        module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-%d.txt" % round_))
        try:
            module.wait_ready()
            module.wait_for("stage4 over", BOOT_TIMEOUT_S)
            port = RawPort(module.uart(1))
            try:
                answer(port, b"ATE0")
                if round_ == 1:
                    expect(port, b"AT+ZCEERCATCFG?", ["+ZCEERCATCFG: 0", "OK"])
                    expect(port, b"AT+ZCEERCATCFG=1", ["OK"])
                    expect(port, b"AT+ZLTS", ['+ZLTS: ""', "OK"])
                    expect(port, b"AT+ZLTS=3", ["+CME ERROR: 53"])
                    expect(port, b"AT+ZLTS=?", ["+ZLTS: (0-2)", "OK"])
                expect(port, b"AT+ZCEERCATCFG?", ["+ZCEERCATCFG: 1", "OK"])
                expect(port, b"AT+ZCEERCATCFG=2", ["ERROR"])
                expect(port, b"AT+ZCEERCATCFG=0,1", ["ERROR"])
                expect(port, b"AT+ZCEERCATCFG?", ["+ZCEERCATCFG: 1", "OK"])
                expect(port, b"AT+ZCEERCATCFG", ["+CME ERROR: 52"])
            finally:
                port.close()
        finally:
            module.stop()


def test_configuration(runner, program, work):
    """The network configuration commands: a reject from the world shows in
    +CREG? while the CxREG mode is 1 and goes with the next registration;
    the search and idle settings reach the modem and read back; the
    preferred PLMNs and the CxREG mode survive a restart; the counters'
    commands refuse what they must."""
    for round_ in (1, 2):
        module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-%d.txt" % round_))
        try:
            module.wait_ready()
            module.wait_for("stage4 over", BOOT_TIMEOUT_S)
            control = Control(os.path.join(module.run_dir, "control"))
            port = RawPort(module.uart(1))
            try:
                answer(port, b"ATE0")
                if round_ == 2:
                    expect(port, b'AT+ZNWCFG="cxreg/mode"', ['+ZNWCFG: "cxreg/mode",1', "OK"])
                    expect(port, b'AT+ZNWCFG="plmn/prefer"', ['+ZNWCFG: "plmn/prefer","46000","310260"', "OK"])
                    continue
                expect(port, b'AT+ZNWCFG="CXREG/MODE"', ['+ZNWCFG: "cxreg/mode",0', "OK"])
                expect(port, b'AT+ZNWCFG="cxreg/mode",1', ["OK"])
                expect(port, b'AT+ZNWCFG="cxreg/mode",2', ["ERROR"])
                expect(port, b"AT+CREG?", ["+CREG: 0,1", "OK"])
                command(control, "reject 7")
                expect_soon(port, b"AT+CREG?", ["+CREG: 0,3", "OK"])
                command(control, "network return")
                expect_soon(port, b"AT+CREG?", ["+CREG: 0,1", "OK"])
                # The DRX cycles: the UE's as set, the network's from the world.
                expect(port, b'AT+ZNWCFG="drx/cycle",300', ["+CME ERROR: 53"])
                expect(port, b'AT+ZNWCFG="drx/cycle",640', ["OK"])
                expect(port, b'AT+ZNWCFG="drx/cycle"', ['+ZNWCFG: "drx/cycle",640,128', "OK"])
                expect(port, b"AT+DRXTM?", ["+DRXTM: 128", "OK"])
                expect(port, b'AT+ZNWCFG="plmn/prefer",1,"46000","310260"', ["OK"])
                expect(port, b'AT+ZNWCFG="plmn/prefer",1,"4600A"', ["+CME ERROR: 53"])
                expect(port, b'AT+ZNWCFG="plmn/prefer",0,"46000"', ["+CME ERROR: 53"])
                expect(port, b'AT+ZNWCFG="nothing"', ["+CME ERROR: 3"])
                expect(port, b"AT+LCT=100,2,5", ["OK"])
                expect(port, b"AT+LCT?", ["+LCT: 100,2,5", "OK"])
                expect(port, b"AT+LCT=256", ["+CME ERROR: 53"])
                expect(port, b"AT+ZLOCREL=9,3", ["OK"])
                expect(port, b"AT+ZLOCREL?", ["+ZLOCREL: 9,3", "OK"])
                expect(port, b"AT+ZLOCREL=21", ["+CME ERROR: 53"])
                expect(port, b'AT+ZCELLSELECTCFG="scelloffset",-5', ["OK"])
                expect(port, b'AT+ZCELLSELECTCFG="NCELLLTEOFFSET",7', ["OK"])
                expect(port, b'AT+ZCELLSELECTCFG="scelloffset",21', ["+CME ERROR: 53"])
                expect(port, b"AT+ZCELLSELECTCFG?", ["+ZCELLSELECTCFG: -5,0,7,0,0,0,0,0,0,0", "OK"])
                expect(port, b'AT+ZPTWEDRXS=1,4,"0011","0101"', ["OK"])
                expect(port, b'AT+ZPTWEDRXS=1,4,"0110"', ["OK"])
                expect(port, b'AT+ZPTWEDRXS?', ['+ZPTWEDRXS: 4,"0110","0101","0000","0000"', "OK"])
                expect(port, b'AT+ZPTWEDRXS=1,5', ["+CME ERROR: 53"])
                expect(port, b"AT+ZGDCNT?", ["+ZGDCNT: 0,0", "OK"])
                expect(port, b"AT+ZGDCNT=1", ["OK"])
                expect(port, b"AT+ZPDPGDCNT=3", ["+ZPDPGDCNT: 0,0", "OK"])
                expect(port, b"AT+ZPDPGDCNT=8", ["+CME ERROR: 53"])
                expect(port, b"AT+ZAUGDCNT=29", ["+CME ERROR: 53"])
                expect(port, b"AT+ZAUGDCNT=30", ["OK"])
                expect(port, b"AT+ZAUGDCNT?", ["+ZAUGDCNT: 30", "OK"])
                expect(port, b"AT+ZAUGDCNT=0", ["OK"])
                expect(port, b"AT+ZPDPTIMER=0,3,1", ["OK"])
                expect(port, b"AT+ZPDPTIMER=0", ["+ZPDPTIMER: 0,5,2", "OK"])
                expect(port, b"AT+ZPDPTIMER=3,9,4", ["OK"])
                expect(port, b"AT+ZPDPTIMER=3", ["+ZPDPTIMER: 3,6,4", "OK"])
                expect(port, b"AT+ZPDPTIMER=0,40,2", ["+CME ERROR: 53"])
                expect(port, b"AT+ZPDPTIMER=0,5", ["+CME ERROR: 53"])
                # Black cells: the function first, then at most four cells.
                expect(port, b'AT+ZBLACKCELL=0,2,"1850:77"', ["+CME ERROR: 50"])
                expect(port, b"AT+ZBLACKCELLCFG=1", ["OK"])
                expect(port, b'AT+ZBLACKCELL=0,0,"100:5:001010001"', ["OK"])
                expect(port, b'AT+ZBLACKCELL=0,2,"6300:300&1851:12"', ["OK"])
                expect(port, b"AT+ZBLACKCELL?", ['+ZBLACKCELL: 0,"100:5:001010001"',
                                                 '+ZBLACKCELL: 2,"6300:300&1851:12"', "OK"])
                expect(port, b'AT+ZBLACKCELL=0,2,"6301:1&6302:2"', ["+CME ERROR: 50"])
                expect(port, b'AT+ZBLACKCELL=0,2,"6301:1:2"', ["+CME ERROR: 53"])
                expect(port, b'AT+ZBLACKCELL=0,0,"100:5:00101"', ["+CME ERROR: 53"])
                expect(port, b"AT+ZBLACKCELL=1", ["OK"])
                expect(port, b"AT+ZBLACKCELL?", ["OK"])
                # The automatic electronic fence, kept by the modem: off from
                # new with its time 30, switched on with another time.
                expect(port, b"AT+ZBLACKCELLCFG?", ["+ZBLACKCELLCFG: 1,0,0", "+ZBLACKCELLCFG: 0,1,30", "OK"])
                expect(port, b"AT+ZBLACKCELLCFG=1,1,120", ["OK"])
                expect(port, b"AT+ZBLACKCELLCFG?", ["+ZBLACKCELLCFG: 1,0,0", "+ZBLACKCELLCFG: 1,1,120", "OK"])
                expect(port, b"AT+ZBLACKCELLCFG=1,1,256", ["+CME ERROR: 53"])
                expect(port, b"AT+ZBLACKCELLCFG=1,2", ["+CME ERROR: 53"])
                expect(port, b"AT+ZBLACKCELLCFG=0,1", ["OK"])
                expect(port, b"AT+ZBLACKCELLCFG?", ["+ZBLACKCELLCFG: 1,0,0", "+ZBLACKCELLCFG: 0,1,30", "OK"])
                expect(port, b"AT+CSCON?", ["+CSCON: 0,0", "OK"])
                expect(port, b"AT+CIREG?", ["+CIREG: 0,0", "OK"])
                expect(port, b"AT+SDMBS=1", ["OK"])
                expect(port, b"AT+SDMBS?", ["+SDMBS: 1", "OK"])
                # The stack asks for the settings it registers with: the
                # answers follow +SDMBS and the operator the world serves.
                facts = ask_settings(control)
                if facts != {"mbs": "1", "bcch": "0", "isim": "1"}:
                    raise Failure("the module answered the stack %r" % facts)
                expect(port, b"AT+SDMBS=0", ["OK"])
                command(control, "roam 45202 Excluded Exc")
                excluded = {"mbs": "0", "bcch": "0", "isim": "0"}
                soon(lambda: ask_settings(control) == excluded,
                     "the module's answers to the stack for the excluded operator %r" % excluded)
                command(control, "roam home")
                expect_soon(port, b"AT+CREG?", ["+CREG: 0,1", "OK"])
                # The paging cycle: the network's on LTE, the multiframes of
                # the GSM serving cell's broadcast on GSM.
                expect(port, b"AT+DRXTM?", ["+DRXTM: 128", "OK"])
                command(control, "gsmcell 66 9029 60 21 6")
                if "rat=gsm" not in control.command("status"):
                    raise Failure("the world serves no GSM cell: %r" % control.command("status"))
                expect_soon(port, b"AT+DRXTM?", ["+DRXTM: 6", "OK"])
                # The GSM summary of the serving cell (ARFCN 60: GSM 900).
                expect_soon(port, b"AT+ZNWINFO", ['+ZNWINFO: "GPRS","00101","GSM 900",60', "OK"])
                command(control, "gsmcell 66 9029 60 21 9")
                expect_soon(port, b"AT+DRXTM?", ["+DRXTM: 9", "OK"])
                if "error" not in control.command("gsmcell 66 9029 60 21 10").lower():
                    raise Failure("a paging value beyond 9 was taken")
                command(control, "reg none")
                expect_soon(port, b"AT+DRXTM?", ["+CME ERROR: 3"])
                command(control, "cell 4660 180215297 101 1650")
                command(control, "network return")
                expect_soon(port, b"AT+DRXTM?", ["+DRXTM: 128", "OK"])
                # An attach reject whose PDN connectivity was refused: the
                # EMM cause at once, the ESM cause a second later.
                command(control, "reject 19 33")
                expect_soon(port, b"AT+ZCEER", ['+ZCEER: "EMM",19,"ESM failure"', "OK"])
                expect_soon(port, b"AT+ZCEER", ['+ZCEER: "ESM",33,"Requested service option not subscribed"', "OK"])
                command(control, "network return")
                expect_soon(port, b"AT+CREG?", ["+CREG: 0,1", "OK"])
                # The network's eDRX answers: reported (mode 2) and read back.
                expect(port, b'AT+ZPTWEDRXS=2,4,"0011","0101"', ["OK"])
                command(control, "edrx grant 5 3")
                expect_unsolicited(port, ['+ZPTWEDRXP: 4,"0011","0101","0101","0011"'])
                expect(port, b"AT+ZPTWEDRXS?", ['+ZPTWEDRXS: 4,"0011","0101","0101","0011"', "OK"])
                command(control, "edrx grant 5 3")
                expect_unsolicited(port, [])
                command(control, "edrx none")
                expect_unsolicited(port, ['+ZPTWEDRXP: 0,"0011","0101"'])
                if "error" not in control.command("edrx grant 16 0").lower():
                    raise Failure("an eDRX value beyond 4 bits was taken")
                expect(port, b'AT+ZPTWEDRXS=0,4', ["OK"])
                # An idle move to another cell of the tracking area: a TAU
                # only while the reselection TAU is on.
                def taus():
                    return int(dict(w.split("=", 1) for w in control.command("status").split() if "=" in w)["taus"])
                before = taus()
                command(control, "cell 4660 180215298 102 1650")
                time.sleep(0.3)
                if taus() != before:
                    raise Failure("a TAU while the reselection TAU is off")
                expect(port, b'AT+ZNWCFG="resel/tau",1', ["OK"])
                command(control, "cell 4660 180215299 103 1650")
                soon(lambda: taus() == before + 1, "a TAU for a new cell of the same tracking area")
                command(control, "cell 4661 180215300 104 1650")
                time.sleep(0.3)
                if taus() != before + 1:
                    raise Failure("a TAU for a new tracking area")
                expect(port, b'AT+ZNWCFG="resel/tau",0', ["OK"])
                command(control, "cell 4660 180215297 101 1650")
                time.sleep(0.3)
            finally:
                port.close()
                control.close()
        finally:
            module.stop()


def main():
    return run_named_test({"engineering": test_engineering, "settings": test_settings,
                           "configuration": test_configuration}, __doc__)


if __name__ == "__main__":
    sys.exit(main())
