#!/usr/bin/env python3
"""The production gates on the virtual module: in a normal boot every command
that writes identities, factory data, calibration or NV, or changes debug
access, typed on uart1, is refused, and nothing changes: the factory and
settings files read back through the debug-host port's file reads, the
modem's NV block and RF calibration through their read commands; the radio's
test mode and transmit power and the authorisation code's read are refused
too. Then the same module restarted in the calibration boot mode takes a factory write
(the Wi-Fi MAC), which reads back from the file, an authorisation code,
which reads back on the port but never appears in the trace, and NV and RF
calibration saves, which the modem still has after a restart in a normal boot,
where the stored code cannot be read.

usage: prod_e2e.py gate <virtual-module> <work dir to keep> [runner...]
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dbgclient"))
from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, run_named_test  # noqa: E402
from dbgclient import Port  # noqa: E402

FLOW_SYSCMD = 0xFD
HOST_FILE_INFO = 12
HOST_FILE_READ = 13
CALIB = b'"80028000"'
AUTHCODE = b"k" * 108
# A code to find in the trace if it leaked there.
SECRET = (b"Qz7" * 36)

# Files a refused command must leave as they are (read back as size and
# CRC-32 through the debug-host port).
FILES = [
    "/factory/zwifimac.bin",
    "/factory/zbtaddr.bin",
    "/factory/zauthcode.bin",
    "/factory/fac_cust_nvm.nv",
    "/factory/imei.bin",
    "/factory/phasecheck.bin",
    "/config/cplog_device_cfg.nv",
    "/config/zwdtcfg.nv",
    "/config/svn_str.nv",
    "/nvm/sys_osi.nv",
]

# Read commands whose answers a refused command must leave as they are.
READS = [
    b"AT+ZPROD?",
    b"AT+CGSN",
    b"AT+NVPC=0,0,0,16",
    b"AT+RFCALIB=0," + CALIB + b",16",
    b"AT+CFGNVUPFLAG=12",
    b'AT+ZDBGCFG="syswdt"',
    b'AT+ZDBGCFG="dumpcfg"',
    b'AT+ZDBGCFG="zlogcfg",0',
]

# Queries any boot answers (up to OK) on the real module.
QUERIES = [
    b'AT+ZDBGCFG="oem"',
    b'AT+ZDBGCFG="cgbv"',
    b'AT+ZDBGCFG="memory"',
    b'AT+ZDBGCFG="fssize","/"',
    b'AT+ZDBGCFG="flst","/factory"',
    b'AT+ZDBGCFG="flash"',
    b'AT+ZDBGCFG="flashblkinfo"',
    b'AT+ZDBGCFG="flashpartition"',
    b'AT+ZFTEST="PartitionCtlEC"',
    b"AT+CALIBINFO?",
    b"AT+NVGV",
    b"AT+ZTEMP",
    b"AT+ZADC=0",
    b"AT+ZUESTAT?",
    b"AT+ZRFTESTMODE?",
    b'AT+ZPWRBACKOFF="LTE3"',
    b'AT+ZRFPWRCFG="GSM900"',
    b"AT+ZBTNAME?",
]

# (command, the answer of a normal boot)
GATES = [
    (b"AT+ZPROD=1", b"+CME ERROR: 3"),
    (b'AT+ZWSETMAC="02:11:22:33:44:55"', b"+CME ERROR: 50"),
    (b'AT+EBTADDR="0211223344AA"', b"+CME ERROR: 50"),
    (b'AT+ZAUTHCODE=2,108,"' + AUTHCODE + b'"', b"+CME ERROR: 50"),
    (b'AT+ZFACCUSTNVM="serial-7","lot-3"', b"+CME ERROR: 53"),
    (b'AT+EGMR=1,7,"490154203237518"', b"+CME ERROR: 3"),
    (b'AT+EGMR=1,5,"SN-E2E-0001"', b"+CME ERROR: 3"),
    (b'AT+ZSVN="07"', b"+CME ERROR: 3"),
    (b'AT+NVPC=0,1,0,2,"ABCD"', b"+CME ERROR: 3"),
    (b"AT+NVPC=0,2", b"+CME ERROR: 3"),
    (b'AT+NVPC=0,5,0,1,"01"', b"+CME ERROR: 3"),
    (b"AT+RFCALIB=1," + CALIB + b',2,"0102"', b"+CME ERROR: 3"),
    (b"AT+RFCALIB=2", b"+CME ERROR: 3"),
    (b"AT+CFGNVUPFLAG=12,1", b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="tracecfg",1,2', b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="tracecfg",0,1', b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="dumpcfg",1,1', b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="syswdt",0', b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="pcap",1', b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="zlogcfg",0,1', b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="fdel","/nvm"', b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="fdel","/factory/imei.bin"', b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="fmt","/"', b"+CME ERROR: 3"),
    (b'AT+ZDBGCFG="system/abort"', b"+CME ERROR: 3"),
    (b"AT+RSTSET", b"+CME ERROR: 3"),
    (b"AT+ZDOWNLOAD", b"+CME ERROR: 3"),
    (b"AT+ZAUTHCODE=1,108", b"+CME ERROR: 3"),
    (b"AT+ZRFTESTMODE=1", b"+CME ERROR: 3"),
    (b'AT+ZPWRBACKOFF="GSM900",29,9', b"+CME ERROR: 3"),
    (b'AT+ZRFPWRCFG="GSM900",7,29', b"+CME ERROR: 3"),
    (b"AT+ZPWRGSM=0", b"+CME ERROR: 3"),
]


def host_file_read(dhost, path, size):
    """The file's first `size` bytes, or None when it cannot be read."""
    payload = bytes([HOST_FILE_READ]) + struct.pack("<IH", 0, size) + path.encode() + b"\0"
    answer = dhost.host_command(FLOW_SYSCMD, payload)
    if answer is None:
        raise Failure("no answer to the file read of %s" % path)
    if len(answer) != 8 + size or struct.unpack("<H", answer[5:7])[0] != size:
        return None
    return answer[7:7 + size]


def host_file_info(dhost, path):
    """(size, CRC-32) of the file, or None when it does not exist."""
    answer = dhost.host_command(FLOW_SYSCMD, bytes([HOST_FILE_INFO]) + path.encode() + b"\0")
    if answer is None:
        raise Failure("no answer to the file information of %s" % path)
    if len(answer) != 18:
        return None
    return struct.unpack("<II", answer[9:17])


def files(run_dir):
    dhost = Port(os.path.join(run_dir, "dhost"))
    try:
        return {path: host_file_info(dhost, path) for path in FILES}
    finally:
        dhost.close()


def mac_file(run_dir):
    dhost = Port(os.path.join(run_dir, "dhost"))
    try:
        return host_file_read(dhost, "/factory/zwifimac.bin", 18)
    finally:
        dhost.close()


# Start-up indications that may come in between.
UNSOLICITED = (b"+CFUN:", b"+CPIN:", b"+ZUSIM:", b"+CREG:", b"+CEREG:", b"+CGREG:", b"+CTZV:", b"+CTZE:")


def answers(port):
    """Each read's answer without the unsolicited lines around it."""
    got = {}
    for command in READS:
        text = port.exchange(command + b"\r", b"OK\r\n", timeout=15.0)
        got[command] = b"\n".join(line for line in text.split(b"\r\n") if line and not line.startswith(UNSOLICITED))
    return got


def at(port, command, expect):
    got = port.exchange(command + b"\r", expect + b"\r\n", timeout=20.0)
    if b"\r\n" + expect + b"\r\n" not in got:
        raise Failure("%r answered %r, expected %r" % (command, got, expect))


def test_gate(runner, program, work):
    run_dir = os.path.join(work, "run")
    module = Module(runner, program, run_dir, os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        module.wait_for("stage3 over", BOOT_TIMEOUT_S)
        before = files(run_dir)
        port = RawPort(module.uart(1))
        try:
            port.exchange(b"ATE0\r", b"\r\nOK\r\n")
            read_before = answers(port)
            refused = []
            for command, expect in GATES:
                try:
                    port.exchange(command + b"\r", b"\r\n" + expect + b"\r\n", timeout=20.0)
                except Failure as wrong:
                    refused.append(str(wrong))
            if refused:
                raise Failure("in a normal boot:\n" + "\n".join(refused))
            read_after = answers(port)
            for command in QUERIES:
                got = port.exchange(command + b"\r", b"OK\r\n", timeout=20.0)
                if b"ERROR" in got:
                    raise Failure("%r answered %r" % (command, got))
        finally:
            port.close()
        after = files(run_dir)
        if module.proc.poll() is not None:
            raise Failure("the module ended during the refused commands (%d)" % module.proc.returncode)
    finally:
        module.stop()
    changed = [path for path in FILES if before[path] != after[path]]
    if changed:
        raise Failure("refused commands changed %s" % changed)
    changed = [c for c in READS if read_before[c] != read_after[c]]
    if changed:
        raise Failure("refused commands changed what %s read: %r" % (changed, [(read_before[c], read_after[c]) for c in changed]))
    if before["/factory/imei.bin"] is None or before["/factory/phasecheck.bin"] is None:
        raise Failure("the factory's IMEIs or phase-check record could not be read back: %r" % before)

    # The same module in a calibration boot: the factory write is taken. Its
    # console shows every record (the AT engine's answers are debug records),
    # so that what it shows is the whole trace.
    module = Module(runner, program, run_dir, os.path.join(work, "console-2.txt"),
                    extra=("--boot-mode", "calib", "--console", "full"))
    try:
        module.wait_ready()
        module.wait_for("stage3 over", BOOT_TIMEOUT_S)
        port = RawPort(module.uart(1))
        try:
            port.exchange(b"ATE0\r", b"\r\nOK\r\n")
            at(port, b"AT+ZPROD?", b"+ZPROD: 1")
            at(port, b'AT+ZWSETMAC="02:11:22:33:44:55"', b"OK")
            at(port, b'AT+NVPC=0,1,0,2,"ABCD"', b"OK")
            at(port, b"AT+NVPC=0,0,0,2", b'+NVPC: "ABCD"')
            at(port, b"AT+NVPC=0,2", b"OK")
            at(port, b"AT+RFCALIB=1," + CALIB + b',3,"C0FFEE"', b"OK")
            at(port, b"AT+RFCALIB=2", b"OK")
            # With the echo on, as a factory tool may leave it.
            at(port, b"ATE1", b"OK")
            at(port, b'AT+ZAUTHCODE=2,108,"' + SECRET + b'"', b"OK")
            at(port, b"AT+ZAUTHCODE=1,108", b'+ZAUTHCODE: "' + SECRET + b'"')
        finally:
            port.close()
        mac = mac_file(run_dir)
        if mac != b"02:11:22:33:44:55\0":
            raise Failure("the calibration boot's MAC write read back as %r" % mac)
    finally:
        module.stop()
    # A normal boot again: the modem kept its saved NV and calibration.
    module = Module(runner, program, run_dir, os.path.join(work, "console-3.txt"))
    try:
        module.wait_ready()
        module.wait_for("stage3 over", BOOT_TIMEOUT_S)
        port = RawPort(module.uart(1))
        try:
            port.exchange(b"ATE0\r", b"\r\nOK\r\n")
            at(port, b"AT+NVPC=0,0,0,2", b'+NVPC: "ABCD"')
            at(port, b"AT+RFCALIB=0," + CALIB + b",3", b'+RFCALIB: 3,"C0FFEE"')
            at(port, b"AT+ZPROD?", b"+ZPROD: 0")
            # The code the calibration boot stored stays unreadable here.
            at(port, b"AT+ZAUTHCODE=1,108", b"+CME ERROR: 3")
        finally:
            port.close()
    finally:
        module.stop()
    # The calibration boot's console, whole now that it stopped.
    console = open(os.path.join(work, "console-2.txt"), errors="replace").read()
    if SECRET.decode() in console:
        raise Failure("the authorisation code reached the trace")
    if "bytes not traced" not in console:
        raise Failure("the answer with the authorisation code left no trace line at all")


def main():
    return run_named_test({"gate": test_gate}, __doc__, "prod ")


if __name__ == "__main__":
    sys.exit(main())
