#!/usr/bin/env python3
"""End-to-end tests of the SIM toolkit on the virtual module.

The world's SIM card runs proactive commands given on the control socket
("stk ..."); the firmware answers each with a terminal response, which the
card keeps ("stk log", and stk_* on "status"); the commands that need a
person reach the host on run/uart1 as "^STN: <type>".

  toolkit  DISPLAY TEXT (good, empty, an unknown coding scheme), SET UP MENU,
           SELECT ITEM, GET INPUT, SEND SHORT MESSAGE, SET UP CALL, PROVIDE
           LOCAL INFORMATION (location, IMEI, date, language, access
           technology, timing advance, limited service), a command the modem could not
           handle, an unknown command, TIMER MANAGEMENT (start, expiry envelope, get,
           stop, a timer never started, the card busy for the envelope),
           SET UP EVENT LIST, POLL INTERVAL, MORE TIME, REFRESH (file
           change, and a SIM reset that drops the toolkit timers).
  bip      the bearer-independent channel to servers on this machine's
           loopback (10.0.2.2 is the host's 127.0.0.1 through the modem
           model's packet path): TCP with data both ways compared byte for
           byte and the server closing first; UDP both ways; a server that
           never answers (RECEIVE DATA finds nothing); a port where nothing
           listens; a buffer size the module must lower; the network taking
           the channel's context down.

usage: stk_e2e.py <toolkit|bip> <virtual-module> <work dir> [runner...]
"""
import os
import shutil
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort  # noqa: E402
from modem_e2e import expect_error, status  # noqa: E402
from network_e2e import wait_urc  # noqa: E402
from control import Control  # noqa: E402

HOST = "10.0.2.2"  # the host's loopback as the module's network reaches it


def command(control, text):
    answer = control.command(text)
    if answer != "OK" and not answer.startswith("OK "):
        raise Failure("%r answered %r" % (text, answer))
    return answer[3:]


def log(control):
    return command(control, "stk log").split()


def wait_responses(control, count, timeout=20.0):
    """Waits until the card holds `count` responses; returns them all."""
    end = time.monotonic() + timeout
    got = log(control)
    while len(got) < count:
        if time.monotonic() > end:
            raise Failure("the card got %d of %d responses: %r (status %r)" % (len(got), count, got, status(control)))
        time.sleep(0.05)
        got = log(control)
    return got


def run(control, line, expected, timeout=20.0):
    """Sends one proactive command and checks the next response against
    `expected` (a full "tag/result/item[/data]" or a prefix ending in '*')."""
    before = len(log(control))
    command(control, line)
    # Envelopes (event downloads, timer expirations) may come in between.
    end = time.monotonic() + timeout
    while True:
        answers = [r for r in log(control)[before:] if not r.startswith(("D6/", "D7/"))]
        if answers:
            got = answers[0]
            break
        if time.monotonic() > end:
            raise Failure("%r: no terminal response (status %r)" % (line, status(control)))
        time.sleep(0.05)
    if expected.endswith("*") and got.startswith(expected[:-1]):
        return got
    if got != expected:
        raise Failure("%r: the card got %r, expected %r" % (line, got, expected))
    return got


def boot(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    module.wait_ready()
    module.wait_for("stage4 over", BOOT_TIMEOUT_S)
    module.wait_registered()
    return module


def test_toolkit(runner, program, work):
    module = boot(runner, program, work)
    control = Control(os.path.join(module.run_dir, "control"))
    port = RawPort(module.uart(1))
    try:
        if status(control).get("stk_responses") != "0":
            raise Failure("the card after boot: %r" % status(control))
        run(control, "stk display Hello from the card", "21/00/00")
        run(control, 'stk display ""', "21/32/00")
        run(control, "stk display dcs=244 packed text", "21/32/00")
        run(control, "stk menu News Weather", "25/00/00")
        wait_urc(port, b"^STN: 37")
        # The commands a person must answer: the host is told, the card waits.
        for line, stn, tag in (("stk select One Two", b"^STN: 36", "24"), ("stk input Your name", b"^STN: 35", "23")):
            command(control, line)
            wait_urc(port, stn)
            if status(control).get("stk_pending") != tag:
                raise Failure("%r: the card does not wait: %r" % (line, status(control)))
            command(control, "stk abandon")
        run(control, "stk call +15550100", "10/20/00")
        # An SMS-SUBMIT to +15550123 with the text "hi" (7-bit).
        sent = int(status(control)["sms_sent"])
        run(control, "stk sms 5155000011F0 0100099151550021F3000002E834", "13/00/00", 30.0)
        if int(status(control)["sms_sent"]) != sent + 1:
            raise Failure("the SMS did not reach the network: %r" % status(control))
        # Local information: the location on LTE (PLMN, TAC, 28-bit cell and
        # the filler), the IMEI as a mobile identity, the date, the language,
        # the access technology.
        location = run(control, "stk local 0", "26/00/00/*")
        if len(location.split("/")[3]) != 18 or not location.endswith("F"):
            raise Failure("location: %r" % location)
        imei = run(control, "stk local 1", "26/00/00/*").split("/")[3]
        if len(imei) != 16 or imei[1] != "A":
            raise Failure("IMEI: %r" % imei)
        date = run(control, "stk local 3", "26/00/00/*").split("/")[3]
        fields = [int(date[i:i + 2], 16) for i in range(0, len(date), 2)]
        if len(fields) != 7 or not (1 <= fields[1] <= 12 and 1 <= fields[2] <= 31 and fields[3] < 24 and
                                    fields[4] < 60 and fields[5] < 60):
            raise Failure("date: %r" % date)
        run(control, "stk local 4", "26/00/00/656E")
        run(control, "stk local 6", "26/00/00/08")
        run(control, "stk local 5", "26/00/00/00*")  # ME status "idle", the timing advance
        run(control, "stk local 9", "26/20/00")
        # Not registered on LTE: the location with "limited service".
        command(control, "reg searching")
        limited = run(control, "stk local 0", "26/06/00/*")
        if len(limited.split("/")[3]) != 18:
            raise Failure("location in limited service: %r" % limited)
        command(control, "reg home")
        # A command the modem could not handle: answered with its result.
        run(control, "stk unhandled 33 48", "21/30/00")
        run(control, "stk raw 96", "60/20/00")
        # Timers: one expires (the envelope carries its id and the time
        # run), one never started, one read and stopped.
        run(control, "stk timer start 1 0 0 2", "27/00/00/01")
        env = wait_responses(control, len(log(control)) + 1, 20.0)[-1]
        # Timer 1 and the whole seconds run when it expired: at least 2 (a
        # busy host may add one).
        if not env.startswith("D7/00/00/010000") or int(env[-2:], 16) < 2:
            raise Failure("timer expiration envelope: %r" % env)
        run(control, "stk timer get 3", "27/24/00/03")
        run(control, "stk timer start 2 0 1 0", "27/00/00/02")
        run(control, "stk timer get 2", "27/00/00/020000*")
        run(control, "stk timer stop 2", "27/00/00/020000*")
        run(control, "stk timer get 2", "27/24/00/02")
        run(control, "stk timer start 9 0 0 1", "27/20/00")
        # The card busy for the first expiration envelope: it comes again.
        command(control, "stk busy 1")
        run(control, "stk timer start 4 0 0 1", "27/00/00/04")
        got = wait_responses(control, len(log(control)) + 2, 25.0)[-2:]
        if not (got[0].startswith("D7/00/00/04") and got[1].startswith("D7/00/00/04")):
            raise Failure("a busy card's envelope is not repeated: %r" % got)
        run(control, "stk events 9 10", "05/00/00")
        if status(control).get("stk_events") != "00000600":
            raise Failure("event list: %r" % status(control))
        run(control, "stk poll 1 30", "03/00/00/011E")
        run(control, "stk poll 7 30", "03/20/00")
        run(control, "stk polloff", "04/00/00")
        run(control, "stk more", "02/00/00")
        run(control, "stk refresh 1 01", "01/03/00")
        run(control, "stk refresh 1", "01/03/00")
        run(control, "stk refresh 9", "01/30/00")
        # REFRESH with a SIM reset: timers dropped, the network left, the SIM
        # closed and started again; the card then works as before.
        run(control, "stk timer start 5 1 0 0", "27/00/00/05")
        command(control, "stk refresh 4")
        module.wait_for("clear BIP resource", 20.0)
        command(control, "stk abandon")
        run(control, "stk timer get 5", "27/24/00/05")
        run(control, "stk display after the reset", "21/00/00")
        expect_error(control, "stk timer start x 0 0 1", "bad timer id")
        expect_error(control, "stk sms - 0G", "bad TPDU")
        expect_error(control, "stk open tcp 10.0.2 80", "bad address")
        if status(control).get("stk_unexpected") != "0":
            raise Failure("a response to no command: %r" % log(control))
    finally:
        port.close()
        control.close()
        module.stop()


class TcpServer:
    """One connection at a time on loopback; the test drives it."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(20.0)
        self.port = self.listener.getsockname()[1]
        self.conn = None

    def accept(self):
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(20.0)

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.listener.close()


def open_line(transport, port, extra=""):
    return "stk open %s %s %d apn=internet.test%s" % (transport, HOST, port, extra)


def receive_all(control, expected, chunk=200):
    """RECEIVE DATA until the card has `expected` (hex) after what it had."""
    base = status(control)["stk_rx"]
    base = "" if base == "-" else base
    end = time.monotonic() + 20.0
    while True:
        got = status(control)["stk_rx"]
        got = "" if got == "-" else got
        if got == base + expected:
            return
        if len(got) > len(base + expected) or time.monotonic() > end:
            raise Failure("received %r, expected %r" % (got[len(base):], expected))
        run(control, "stk receive %d" % chunk, "42/00/00/*")


def test_bip(runner, program, work):
    module = boot(runner, program, work)
    control = Control(os.path.join(module.run_dir, "control"))
    tcp = TcpServer()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(20.0)
    try:
        run(control, "stk events 9 10", "05/00/00")
        # TCP: open (immediate link), data to the server in two SEND DATA
        # (one stored, one sent), data back in several RECEIVE DATA.
        opened = run(control, open_line("tcp", tcp.port), "40/00/00/*", 30.0)
        if not opened.split("/")[3].startswith("8100") or opened.split("/")[3][4:8] != "7805":
            raise Failure("OPEN CHANNEL answer: %r" % opened)
        tcp.accept()
        out = bytes(range(256))
        run(control, "stk send %s store" % out[:100].hex(), "43/00/00/*")
        run(control, "stk send %s" % out[100:250].hex(), "43/00/00/*")
        if tcp.read(250) != out[:250]:
            raise Failure("the server did not get the card's bytes")
        back = bytes((i * 7 + 3) & 0xFF for i in range(600))
        before_events = int(status(control)["stk_data_available"])
        tcp.conn.sendall(back)
        end = time.monotonic() + 20.0
        while int(status(control)["stk_data_available"]) == before_events:
            if time.monotonic() > end:
                raise Failure("no data-available event: %r" % status(control))
            time.sleep(0.05)
        receive_all(control, back.hex().upper())
        run(control, "stk receive 10", "42/00/00/FF")
        run(control, "stk chstatus", "44/00/00/8100")
        # The server closes first: what it sent before stays readable.
        tcp.conn.sendall(b"bye")
        tcp.conn.close()
        tcp.conn = None
        end = time.monotonic() + 20.0
        while status(control)["stk_channel_status"] == "0":
            if time.monotonic() > end:
                raise Failure("the server's close was not reported: %r" % status(control))
            time.sleep(0.05)
        receive_all(control, b"bye".hex().upper())
        run(control, "stk close", "41/00/00", 20.0)
        run(control, "stk receive 10", "42/3A/00/01")

        # UDP both ways.
        run(control, open_line("udp", udp.getsockname()[1]), "40/00/00/*", 30.0)
        run(control, "stk send 68656C6C6F", "43/00/00/*")
        data, peer = udp.recvfrom(2048)
        if data != b"hello":
            raise Failure("UDP server got %r" % data)
        udp.sendto(b"datagram back", peer)
        receive_all(control, b"datagram back".hex().upper())
        run(control, "stk close", "41/00/00", 20.0)

        # A server that never answers: the channel opens, nothing arrives.
        silent = TcpServer()
        try:
            run(control, open_line("tcp", silent.port), "40/00/00/*", 30.0)
            silent.accept()
            time.sleep(1.0)
            run(control, "stk receive 50", "42/00/00/FF")
            run(control, "stk close", "41/00/00", 20.0)
        finally:
            silent.close()
        # Nothing listens: the link cannot be set up.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        closed.bind(("127.0.0.1", 0))
        dead_port = closed.getsockname()[1]
        closed.close()
        got = run(control, open_line("tcp", dead_port), "40/*", 30.0)
        if got.startswith("40/00") or got.startswith("40/07"):
            raise Failure("a channel to a closed port opened: %r" % got)
        command(control, "stk abandon")
        # A buffer the module must lower: 1500 bytes (05DC), result 0x07.
        tcp2 = TcpServer()
        try:
            got = run(control, open_line("tcp", tcp2.port, " buffer=4000"), "40/07/00/*", 30.0)
            if got.split("/")[3][4:8] != "DC05":
                raise Failure("lowered buffer: %r" % got)
            tcp2.accept()
            run(control, "stk close", "41/00/00", 20.0)
        finally:
            tcp2.close()
        # The card opens the channel again without closing it, more often than
        # the module has contexts: each time the context the channel before
        # activated is taken down and its id given back, so each open finds one.
        reopened = TcpServer()
        try:
            for n in range(9):
                try:
                    run(control, open_line("tcp", reopened.port), "40/00/00/*", 30.0)
                except Failure as e:
                    raise Failure("opened again %d times: %s" % (n, e))
                reopened.accept()
            run(control, "stk close", "41/00/00", 20.0)
        finally:
            reopened.close()
        # No APN and no active context: nothing to carry the channel.
        run(control, "stk open tcp %s %d" % (HOST, tcp.port), "40/20/00/*", 30.0)
        # The network takes the channel's context down: the card hears the
        # link dropped (channel status event: channel 1, link dropped).
        tcp3 = TcpServer()
        try:
            run(control, open_line("tcp", tcp3.port), "40/00/00/*", 30.0)
            tcp3.accept()
            before = len(log(control))
            command(control, "network lose")
            end = time.monotonic() + 20.0
            while "D6/00/0A/0105" not in log(control)[before:]:
                if time.monotonic() > end:
                    raise Failure("no link-dropped event: %r" % log(control)[before:])
                time.sleep(0.05)
            command(control, "network return")
            run(control, "stk close", "41/00/00", 20.0)
        finally:
            tcp3.close()
        if status(control).get("stk_unexpected") != "0":
            raise Failure("a response to no command: %r" % log(control))
    finally:
        tcp.close()
        udp.close()
        control.close()
        module.stop()


TESTS = {"toolkit": test_toolkit, "bip": test_bip}


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in TESTS:
        sys.stderr.write(__doc__)
        return 2
    what, program, work = sys.argv[1], sys.argv[2], sys.argv[3]
    runner = sys.argv[4:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        TESTS[what](runner, program, work)
    except (Failure, OSError) as failure:
        sys.stdout.write("FAIL stk %s: %s\n" % (what, failure))
        with open(os.path.join(work, "console-1.txt"), errors="replace") as f:
            sys.stdout.write("---- console (last lines)\n%s\n" % "".join(f.readlines()[-60:]))
        return 1
    sys.stdout.write("PASS stk %s\n" % what)
    return 0


if __name__ == "__main__":
    sys.exit(main())
