#!/usr/bin/env python3
"""End-to-end tests of the application image's porting layer: the virtual
module, its flash programmed with one of this folder's application images
(each a small C program that calls one family through the export table),
boots, enters the image, and the image reports what it saw as console lines
"VESSIK <family> key=value ..." ended by "VESSIK <family> done". The test
checks each reported value against what the world should have given.

usage: porting_e2e.py <family> <virtual-module> <work dir> <image> [runner...]

families:
  os   threads in the image's priority numbering (a more urgent thread runs
       before its creation returns, a less urgent one once the creator waits),
       a queue, a semaphore, a mutex, both timer families (service timers on
       a thread, interrupt timers where the thread id is 0), the thread-local
       value, free memory; priorities and handles outside the layer refused
  gpio an output the image drives (its pad read on the control socket), an
       external interrupt raised by driving the input's pad, keypad presses
       from the control socket's "key" reaching the image's callback with
       rows from 0 and columns from 1
  buses the image's serial port 1 is the module's uart2: lines the test types
       there come back in upper case from the image; PWM 0 started at
       10 kHz and refused below 100 Hz, an ADC channel read, the watchdog
       kept fed twice its period without a restart
  power the power-up reason, the battery, the clock against the host's, the
       time zone, a wake lock's counts, the USB plug state, then a power-key
       press and release from the control socket reaching the image's
       callback
  files the image's own little file system in its flash partition, mounted
       for the file API's "U:" drive, counts the boots: the count goes on
       after a power cut; the user file system, NV records, the partition
       lookup, and a write to the firmware's flash refused
  cellular the SIM's identity, the registration, cell and operator as the
       modem's world has them; a short message the network delivers is
       answered by the image, in upper case, to its sender
  voicecall a call rung from the control socket reaches the image, which
       answers it, sends DTMF digits (the network hears them) and ends it;
       DTMF outside a call is refused; the call is recorded automatically
       into the image's file
  datacall a synchronous data call on profile 1 comes up with an address
       (the network sees the packet context), the same start again is
       refused, and a stop reports the profile inactive
  identity the IMEI from the identity family and from AT+CGSN sent through
       the firmware's AT engine agree with the one the factory wrote; an
       unknown command gives +CME ERROR; the debug switch
  fota the update package writer stages 100 000 bytes into "UFS:fota.pack";
       a package that is no update package is refused by the check and
       removed; packages the image has the firmware fetch over HTTP and FTP
       (vsftpd) from servers of the test (the address typed on uart2): one
       that is none is refused and removed, one for this firmware is kept
       ready, and is checked again by the next download without a transfer
  fotaapply the same download with the restart on: a damaged package is
       refused and the module goes on; a good one restarts the module, which
       installs it, and the image's next run finds the file it brought; its
       next download finds the last update finished and fetches anew
  bt   Bluetooth on (the image's callback sees it), the local name and
       visibility set: a peer controller on btvirt's air reads the name at
       the address the image reports; then the peer turns discoverable and
       the image's inquiry finds it (and is cancelled); the peer pages the
       module and the image bonds with it (Secure Simple Pairing, Just Works:
       the peer answers its IO capability and confirmation, both ends hold
       an unauthenticated key), the peer, discoverable again only once it
       holds the key, is found by the image's next inquiry, and the image
       removes the bond once (a second removal refused); Bluetooth off, seen
       by the callback
  ble  the image's GATT server over the simulator's LE air (le-air) with a
       peer controller of the test as central: the peer finds the image's
       advertising, connects, exchanges the MTU, discovers the image's
       service, characteristic and client configuration at the handles
       behind the firmware's own service, reads the value, writes to it
       and subscribes; the image's callback sees the connection, the MTU,
       the read and both writes (the peer's bytes), and its notification of
       the written bytes in upper case reaches the peer; the peer pairs
       (legacy, Just Works, bonding: its controller's AES computes the
       confirm values and the short-term key), the image confirms when
       asked (told the mode), the link is encrypted and the module hands
       over its long-term key, and the image hears the pairing complete;
       the peer's disconnection ends it
  gattc the image as GATT client over the LE air against the test's peer
       serving a small attribute database: the image scans until the peer
       advertises, connects, exchanges the MTU, discovers the peer's
       service (to the peer's end of handles), its characteristic, reads
       the value, writes to it and subscribes; the peer's notification of
       the written bytes in upper case reaches the image; every request the
       peer's server was asked and every answer the image reported are
       compared; the image disconnects
  spp  the image's serial port on btvirt's air: the test's peer (a raw
       controller whose host speaks L2CAP, SDP and RFCOMM from the test)
       pages the module, finds the port's channel in the module's SDP
       record, opens it (pairing when the module asks), sends a line; the
       image's callback sees the connection and the bytes, its answer in
       upper case reaches the peer, and the peer's closing of the port
       reaches the image
  sppc the image connects its serial port to the test's peer: its search
       finds the peer, the firmware pages it, pairs, reads the peer's SDP
       record (served by the test) and opens the port's channel; the
       image's line reaches the peer, whose answer in upper case reaches the
       image; the image disconnects
  audio the audio service, a volume set and read back, the output paths, a
       missing file refused by the player, the DSP gain table's range, the
       headset state; text-to-speech answers -1
  location the external receiver (--gnss-receiver) started by the image
       gives it NMEA with the fix the control socket's "gnss" set; the two
       access points of the control socket's "wifi" are found by a
       synchronous and an asynchronous scan (the synchronous one's BSSIDs,
       channels and levels as the world has them); the NAT list and the USB
       network's type; a cell-location request answered by the test's
       location server with the world's serving cell, one to a closed port
       answered with a zero position
  iperf lwIP's iperf app started by the image over its data context: a
       server on port 5001 (the same port again refused), reached by
       Debian's iperf 2 client through the control socket's "forward" of a
       loopback port, then a client test towards Debian's iperf 2 server of
       the test on the loopback (the port typed on uart2); the image's report
       callback counts the bytes the host's iperf sent and received
  media a WAV stream of the image's own played with its player states; the
       board's microphone (a 700 Hz tone the test gives) recorded into a file
       and played back, found on the loudspeaker (run/speaker.wav); tones,
       PCM and their refusals; the camera's frames reaching the image's
       decoder and one capture at 320x240, then frames at the sensor's full
       640x480
"""

import os
import re
import select
import struct
import sys
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))
from control import Control  # noqa: E402
from module_e2e import BOOT_TIMEOUT_S, Failure, Module, run_kept  # noqa: E402

REPORT_TIMEOUT_S = 30


def reported(module, family, until="done", longer_s=0):
    """The image's key=value pairs of `family`, once it reported `until`
    (`longer_s` more for a family whose work takes long on a slow host)."""
    module.wait_for("VESSIK %s %s" % (family, until), BOOT_TIMEOUT_S + REPORT_TIMEOUT_S + longer_s)
    values = {}
    for line in module.console().splitlines():
        m = re.search(r"VESSIK %s (.*)$" % re.escape(family), line)
        if m:
            for key, value in re.findall(r"(\w+)=(\S+)", m.group(1)):
                values[key] = value
    return values


def expect(values, wanted):
    wrong = ["%s=%s (expected %s)" % (k, values.get(k), v) for k, v in wanted.items() if values.get(k) != v]
    if wrong:
        raise Failure("the image reported " + ", ".join(wrong))


def check_os(module, control_path):
    del control_path
    expect(reported(module, "os"), {
        # U: the urgent thread (priority 90) ran inside its creation; M: the
        # main thread (100) went on; L: the lazy thread (124) ran only once
        # the main thread waited for its queue.
        "order": "UMML",
        "queue": "123",
        "lazy_done": "0",
        "refused_priorities": "1",
        "refused_handles": "1",
        "mutex": "0,-1,0",
        "specific": "1",
        "service_timer_thread": "1",
        "isr_timer_thread": "0",
        "free_memory": "1",
    })


def command(control, text, answer="OK"):
    got = control.command(text)
    if got != answer:
        raise Failure("control %r answered %r, not %r" % (text, got, answer))


def check_gpio(module, control_path):
    expect(reported(module, "gpio", "ready"), {
        "out": "0", "out_dir": "1", "int": "0", "keypad": "0", "keypad_twice": "-1", "refused": "1",
    })
    control = Control(control_path)
    # Image GPIO 13 is the chip's GPIO 12: an output the image set high.
    command(control, "gpio 12", "OK pad=1 latch=1 output=1")
    # Image GPIO 1 is GPIO 0: its rising edge wakes the image.
    command(control, "gpio 0 1")
    module.wait_for("VESSIK gpio out_low", REPORT_TIMEOUT_S)
    command(control, "gpio 12", "OK pad=0 latch=0 output=1")
    # Key code 12 is output line 2, input line 2: row 2, column 2.
    command(control, "key 12 tap 100")
    expect(reported(module, "gpio"), {
        "edge": "0", "edges": "1", "level": "1",
        "key0": "1,2,2,0,12", "key1": "0,2,2,0,12", "keypad_deinit": "0",
    })


def check_buses(module, control_path):
    del control_path
    expect(reported(module, "buses", "ready"), {
        "uart": "0", "callback": "0", "bad_port": "-1", "pwm": "0", "pwm_low": "-1", "adc_read": "1",
        "adc_bad": "-1", "wdt": "0",
    })
    fd = os.open(module.uart(2), os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        got = b""
        for text in (b"hello image\r", b"second line\r", b"bye\r"):
            os.write(fd, text)
        end = time.monotonic() + REPORT_TIMEOUT_S
        while b"BYE\r\n" not in got and time.monotonic() < end:
            readable, _, _ = select.select([fd], [], [], 0.5)
            if readable:
                got += os.read(fd, 256)
    finally:
        os.close(fd)
    if got != b"HELLO IMAGE\r\nSECOND LINE\r\nBYE\r\n":
        raise Failure("uart2 gave back %r" % got)
    # Six seconds past a three-second watchdog period: the image fed it, and
    # the module did not restart.
    expect(reported(module, "buses"), {"lines": "3", "rx_port": "1", "fed_seconds": "6"})
    if module.console().count("kernel running: ") != 1:
        raise Failure("the module restarted")


def check_power(module, control_path):
    values = reported(module, "power", "ready")
    expect(values, {
        "up_reason": "1", "down_reason": "-1", "battery_ok": "1", "rtc": "0", "uptime_ok": "1", "zone": "8",
        "lock": "1", "lock_counts": "0,1,0", "lock_deinit": "0", "key": "0", "key_bad": "-1", "usb": "0",
    })
    # The calendar time and the seconds since 1970 tell the same year, and a
    # new module's clock has not run back before its start date (2024).
    epoch = int(values.get("epoch", "0"))
    if values.get("year") != str(time.gmtime(epoch).tm_year) or epoch < 1704067200:
        raise Failure("the image's clock says year %s, %d seconds" % (values.get("year"), epoch))
    control = Control(control_path)
    # Held for 300 ms of the module's time: a press and release typed apart
    # on the host's clock could be shorter than the key's debounce on a
    # module busy with its start-up.
    command(control, "pwrkey hold 300")
    expect(reported(module, "power"), {"events": "PR"})


def check_files(module, control_path):
    first = {
        "partition": "1", "loaded": "0", "mounted": "0", "letter": "U:", "boots": "1", "boots_written": "1",
        "boots_closed": "0", "ufs_write": "8", "ufs_read": "8", "ufs_eof": "0", "ufs_size": "8", "ufs_remove": "0",
        "missing_negative": "1", "remove_missing": "-1", "nv_write": "0", "nv_exist": "1", "nv_read": "0",
        "nv_same": "1", "nv_delete": "0", "nv_gone": "0", "firmware_write": "-1",
    }
    expect(reported(module, "files"), first)
    control = Control(control_path)
    command(control, "power cut")
    # The image starts again with the next boot and finds its count.
    end = time.monotonic() + BOOT_TIMEOUT_S + REPORT_TIMEOUT_S
    while module.console().count("VESSIK files done") < 2:
        if time.monotonic() > end:
            raise Failure("the image did not report again after the power cut")
        time.sleep(0.2)
    boots = re.findall(r"VESSIK files boots=(\d+)", module.console())
    if boots != ["1", "2"]:
        raise Failure("the boot counts were %s, not 1 then 2" % boots)


def world_status(control):
    answer = control.command("status")
    if not answer.startswith("OK "):
        raise Failure("status answered %r" % answer)
    return dict(item.split("=", 1) for item in answer[3:].split() if "=" in item)


def check_cellular(module, control_path):
    values = reported(module, "cellular", "ready")
    control = Control(control_path)
    world = world_status(control)
    expect(values, {
        "nw_init": "0", "nw_again": "-1", "imsi_rc": "0", "iccid_rc": "0", "card_rc": "0", "card": "1",
        "number_rc": "0", "data_reg": "1", "act": "7", "tac": world.get("tac"), "cell": world.get("cell"),
        "op_rc": "0", "mcc": world.get("plmn", "")[:3], "mnc": world.get("plmn", "")[3:], "sig_rc": "0",
        "cells_rc": "0", "lte_valid": "1", "serving_cid": world.get("cell"), "serving_pci": world.get("pci"),
        "serving_earfcn": world.get("earfcn"), "sel_rc": "0", "sel_mode": "0",
    })
    if not values.get("imsi", "").startswith(world.get("plmn", "-")):
        raise Failure("the IMSI %s is not of the home network %s" % (values.get("imsi"), world.get("plmn")))
    command(control, "sms +4915123456789 hello from the world")
    expect(reported(module, "cellular"), {"read": "0", "from": "+4915123456789", "length": "20", "sent": "0",
                                          "deleted": "0"})
    end = time.monotonic() + REPORT_TIMEOUT_S
    while time.monotonic() < end:
        answer = control.command("status")
        if 'sms_text="HELLO FROM THE WORLD"' in answer and "sms_to=+4915123456789" in answer:
            return
        time.sleep(0.2)
    raise Failure("the network did not get the answer: %s" % control.command("status"))


def check_voicecall(module, control_path):
    expect(reported(module, "voicecall", "ready"), {"register": "0", "early_dtmf": "-1", "auto_record": "0",
                                                     "record_null": "1"})
    module.wait_registered()
    control = Control(control_path)
    command(control, "call +4930123456")
    expect(reported(module, "voicecall"), {"answer": "0", "connected": "1", "dtmf": "0", "end": "0", "ended": "1",
                                           "late_dtmf": "-1", "recorded": "1"})
    events = re.findall(r"VESSIK voicecall event=(\d+) id=(\d+) dir=(\d+) status=(\d+) number=(\S*)",
                        module.console())
    kinds = [e[0] for e in events]
    if kinds[:1] != ["10"] or "11" not in kinds or kinds[-1] != "12":
        raise Failure("the call events were %s" % kinds)
    ring = events[0]
    if ring[2] != "1" or ring[4] != "+4930123456":
        raise Failure("the ring's record was %s" % (ring,))
    calls = control.command("calls")
    if "count=0" not in calls or "dtmf=12" not in calls:
        raise Failure("the network's calls: %s" % calls)


def check_datacall(module, control_path):
    values = reported(module, "datacall", "ready")
    expect(values, {"init": "0", "start": "0", "info": "0", "v4_state": "1", "again": "-1", "current": "1"})
    if values.get("ip", "0.0.0.0") == "0.0.0.0":
        raise Failure("the data call has no address")
    control = Control(control_path)
    if world_status(control).get("attached") != "1":
        raise Failure("the network does not see the module attached")
    expect(reported(module, "datacall"), {"stop": "0", "first": "11", "last": "10"})


def check_identity(module, control_path):
    del control_path
    values = reported(module, "identity")
    expect(values, {"imei_rc": "0", "sn_rc": "0", "product_rc": "0", "product": "KX310N-", "fun_rc": "0",
                    "fun": "1", "at_rc": "0", "bad_rc": "2", "empty_rc": "4", "debug_on": "0",
                    "debug_off": "-1"})
    imei = values.get("imei", "")
    if len(imei) != 15 or values.get("at_imei") != imei + "_":
        raise Failure("the IMEI %s and AT+CGSN's %s" % (imei, values.get("at_imei")))
    console = module.console()
    if "VESSIK identity debug_line=1" not in console or "VESSIK identity debug_line=2" in console:
        raise Failure("debug output went out while switched off")


class Vsftpd:
    """Debian's vsftpd on the loopback, anonymous log-in only, serving
    `root` (as the FTP client's own tests run it)."""

    PROGRAM = "/usr/sbin/vsftpd"

    def __init__(self, folder, root):
        import socket
        import subprocess
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        empty = os.path.join(folder, "empty")
        os.makedirs(empty, exist_ok=True)
        conf = os.path.join(folder, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("listen=YES\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
                    "run_as_launching_user=YES\nanonymous_enable=YES\nlocal_enable=NO\nno_anon_password=NO\n"
                    "anon_root=%s\nsecure_chroot_dir=%s\nallow_writeable_chroot=YES\npasv_enable=YES\n"
                    "seccomp_sandbox=NO\nisolate_network=NO\nisolate=NO\nxferlog_enable=NO\n"
                    % (self.port, root, empty))
        self.proc = subprocess.Popen([self.PROGRAM, conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise Failure("vsftpd did not start on port %d" % self.port)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()


def check_fota(module, control_path):
    del control_path
    values = reported(module, "fota", "ready")
    expect(values, {"init": "1", "no_reset": "0", "writes": "0,0", "flush": "0", "size": "100000", "verify": "-1",
                    "removed": "1", "null_write": "-1", "file_url": "-1", "https_url": "-1", "null_url": "-1",
                    "uart": "0", "call": "0"})
    version = re.search(r"VESSIK fota version=\[(.*)\]", module.console()).group(1)
    if not os.path.exists(Vsftpd.PROGRAM):
        # A missing peer fails the run that promises every peer.
        raise Failure("SIM_PEER_MISSING: no %s (tools/setup.sh installs vsftpd)" % Vsftpd.PROGRAM)
    import functools
    import http.server
    import subprocess
    import tempfile
    import threading
    with tempfile.TemporaryDirectory() as work:
        served = os.path.join(work, "root")
        os.makedirs(served)
        with open(os.path.join(served, "junk.pack"), "wb") as f:
            f.write(bytes(i * 7 & 0xFF for i in range(100000)))
        with open(os.path.join(work, "new.txt"), "wb") as f:
            f.write(b"installed by the image's update\n" * 2000)
        subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "tools", "fota", "fota_pack.py"),
                        "--old-version", version, "--new-version", version + "-next", "--insert",
                        "/user/porting_fota.txt:new.txt", "-o", os.path.join(served, "good.pack")], cwd=work,
                       check=True)
        good_size = os.path.getsize(os.path.join(served, "good.pack"))

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=served))
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        ftp = Vsftpd(work, served)
        fd = os.open(module.uart(2), os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            http_base = "http://127.0.0.1:%d/" % server.server_address[1]
            ftp_base = "FTP://anonymous:image@127.0.0.1:%d/" % ftp.port
            # The last address leads nowhere: a package already ready is
            # checked again without a download.
            for n, url in enumerate((http_base + "junk.pack", ftp_base + "junk.pack", http_base + "good.pack",
                                     "HTTP://127.0.0.1:1/unused.pack")):
                os.write(fd, (url + "\r").encode())
                module.wait_for("VESSIK fota round%d=" % n, REPORT_TIMEOUT_S * 2)
            values = reported(module, "fota")
        finally:
            os.close(fd)
            server.shutdown()
            ftp.stop()
    # Packages that are none, over HTTP and FTP: fetched whole, refused by
    # the check and removed. A package for this firmware: fetched whole and
    # kept ready (the image switched the restart off).
    for n, wanted in enumerate(("-1,100,*,0,-1", "-1,100,*,0,-1", "0,100,*,0,%d" % good_size,
                                "0,-1,0,0,%d" % good_size)):
        got = values.get("round%d" % n, "").split(",")
        # Each percent is reported once at most.
        if (len(got) != 5 or not 0 <= int(got[2]) <= 100 or
                [g for i, g in enumerate(got) if i != 2] != [w for i, w in enumerate(wanted.split(",")) if i != 2]):
            raise Failure("download %d: the image reported %s (result, percent, reports, error, kept size), "
                          "not %s" % (n, values.get("round%d" % n), wanted))


RESTART_MARK = "virtual module: reset, booting again"


def boot_wait(module, boot, text):
    """The console of the given boot (0 the first), once it shows `text`."""
    end = time.monotonic() + BOOT_TIMEOUT_S + REPORT_TIMEOUT_S * 2
    while True:
        boots = module.console().split(RESTART_MARK)
        if len(boots) > boot and text in boots[boot]:
            return boots[boot]
        if module.proc.poll() is not None:
            raise Failure("the virtual module ended before boot %d showed '%s'" % (boot, text))
        if time.monotonic() > end:
            raise Failure("boot %d showed no '%s'" % (boot, text))
        time.sleep(0.1)


def boot_report(module, boot, family, until):
    """`family`'s key=value pairs of the given boot, once it reported `until`."""
    console = boot_wait(module, boot, "VESSIK %s %s" % (family, until))
    values = {}
    for line in console.splitlines():
        m = re.search(r"VESSIK %s (.*)$" % re.escape(family), line)
        if m:
            for key, value in re.findall(r"(\w+)=(\S+)", m.group(1)):
                values[key] = value
    return values


def type_line(module, text):
    # The port's link is looked up again: a restart may give it a new pty.
    fd = os.open(module.uart(2), os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        os.write(fd, (text + "\r").encode())
    finally:
        os.close(fd)


def check_fotaapply(module, control_path):
    del control_path
    first = boot_report(module, 0, "fotaapply", "ready")
    expect(first, {"file": "-1", "uart": "0", "call": "0"})
    version = re.search(r"VESSIK fotaapply version=\[(.*)\]", module.console()).group(1)
    import functools
    import http.server
    import subprocess
    import tempfile
    import threading
    with tempfile.TemporaryDirectory() as work:
        served = os.path.join(work, "root")
        os.makedirs(served)
        content = b"installed by the image's update\n" * 2000
        with open(os.path.join(work, "new.txt"), "wb") as f:
            f.write(content)
        good = os.path.join(served, "good.pack")
        subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "tools", "fota", "fota_pack.py"),
                        "--old-version", version, "--new-version", version + "-next", "--insert",
                        "/user/porting_fota.txt:new.txt", "-o", good], cwd=work, check=True)
        with open(good, "rb") as f:
            damaged = bytearray(f.read())
        damaged[len(damaged) // 2] ^= 0x40
        with open(os.path.join(served, "damaged.pack"), "wb") as f:
            f.write(damaged)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=served))
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            base = "http://127.0.0.1:%d/" % server.server_address[1]
            # A damaged package: fetched whole, refused by the check and
            # removed; the module goes on with what it runs.
            type_line(module, base + "damaged.pack")
            got = boot_report(module, 0, "fotaapply", "round0").get("round0")
            if got != "-1,100,0,-1,-1":
                raise Failure("the damaged package: the image reported %s (result, percent, error, package size, "
                              "file size), not -1,100,0,-1,-1" % got)
            # A good one: checked and kept ready, then the module restarts
            # after 5 s and installs it.
            type_line(module, base + "good.pack")
            # The restarted modem registers again by itself: the image's data
            # call after the restart needs the network.
            second = boot_report(module, 1, "fotaapply", "ready")
        finally:
            server.shutdown()
    # The restart is asked for after the check and comes while the image
    # may still report: then the call returned 0, the package kept ready
    # and the new file not yet there.
    round1 = boot_report(module, 0, "fotaapply", "round0").get("round1")
    if round1 is not None and [v for i, v in enumerate(round1.split(",")) if i != 3] != ["0", "100", "0", "-1"]:
        raise Failure("the good package's download reported %s" % round1)
    console = module.console()
    # The module now runs the new contents: the file the package brings.
    expect(second, {"file": str(len(content)), "uart": "0", "call": "0"})
    if "VESSIK fotaapply round0=" in console.split(RESTART_MARK)[1]:
        raise Failure("the image's second run downloaded before the test asked")
    # The next download finds the last update finished: it clears it and
    # fetches anew (the package file truncated; here from a closed port, so
    # the transfer fails) instead of checking a ready package again.
    type_line(module, "HTTP://127.0.0.1:1/unused.pack")
    second = boot_report(module, 1, "fotaapply", "round0")
    if second.get("round0") != "-1,-1,0,0,%d" % len(content):
        raise Failure("after the update the image's next download reported %s (result, percent, error, package "
                      "size, file size), not -1,-1,0,0,%d" % (second.get("round0"), len(content)))
    if "fota clear fota_pack file of last time=====" not in module.console().split(RESTART_MARK)[1]:
        raise Failure("the next download did not find the last update finished")
    if len(module.console().split(RESTART_MARK)) != 2:
        raise Failure("the module restarted more than once")


def check_audio(module, control_path):
    del control_path
    expect(reported(module, "audio"), {"init": "0", "set": "0", "volume": "7", "speaker": "0", "bad_path": "-1",
                                       "missing": "-1", "gain_bad": "-1", "gain_profile": "-1", "headset": "0",
                                       "name": "UFS:tone.wav", "tts": "-1"})


XOR_KEY = (
    (0x5A, 0x3C, 0x96, 0x0F, 0xA5, 0xC3, 0x69, 0xF0), (0x1B, 0x7E, 0x24, 0xD8, 0x42, 0xB7, 0x8D, 0x61),
    (0xE3, 0x05, 0x9A, 0x6C, 0x37, 0xD1, 0x48, 0xBE), (0x72, 0xC9, 0x14, 0xAF, 0x5E, 0x83, 0x2B, 0xF6),
    (0x0D, 0x98, 0x63, 0x3A, 0xE7, 0x41, 0xBC, 0x25), (0xC4, 0x2F, 0x7B, 0x90, 0x18, 0xE6, 0x53, 0xAD),
    (0x36, 0xEB, 0x81, 0x5F, 0xCA, 0x0E, 0x97, 0x74), (0xA9, 0x50, 0xDE, 0x23, 0x8B, 0x7F, 0x06, 0xC1),
)


def tlv(number, value, constructed=False):
    head = bytes([number | (0x20 if constructed else 0)])
    if len(value) < 128:
        return head + bytes([len(value)]) + value
    return head + bytes([0x82, len(value) >> 8, len(value) & 0xFF]) + value


def scrambled(value, key):
    return bytes(b ^ XOR_KEY[key][i % 8] for i, b in enumerate(value))


class LocationServer:
    """A location server on the loopback: it answers every request with the
    position 113.5 E, 22.25 N, 35 m, flag 1, digest and scrambling as the
    service makes them, and keeps the cells (radio, cell id) each request
    carried."""

    def __init__(self):
        import hashlib
        import http.server
        import threading
        outer = self
        self.cells = []
        self.accounts = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                elements = outer.elements(body)
                basic = elements.get(1, bytes(5))
                key = basic[2] & 7
                for n in range(3, 9):
                    if n in elements:
                        cell = scrambled(elements[n], key)
                        outer.cells.append((cell[0], struct.unpack(">I", cell[9:13])[0]))
                # The account element: user name and IMEI, the token's
                # digest in 16 hex digits, the random value. The user name
                # and password are the system's settings, empty here.
                user_imei = scrambled(elements.get(2, bytes(18)), key)[:-18]
                outer.accounts.append(user_imei)
                rand = struct.pack(">H", 0x0A0B)
                pos = struct.pack(">ffHB", 113.5, 22.25, 35, 1)
                digest = hashlib.md5(bytes([1]) + basic + user_imei + rand + pos).digest()[:8]
                inner = (tlv(1, bytes([1])) + tlv(2, basic) + tlv(3, scrambled(rand, key)) +
                         tlv(4, scrambled(pos, key)) + tlv(10, scrambled(digest, key)))
                answer = tlv(1, inner, constructed=True)
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @staticmethod
    def elements(body):
        out = {}
        if len(body) < 4 or body[0] != 0x21:
            return out
        at = 4 if body[1] == 0x82 else 3 if body[1] == 0x81 else 2
        while at + 2 <= len(body):
            number, length = body[at] & 0x1F, body[at + 1]
            at += 2
            if length == 0x81:
                length = body[at]
                at += 1
            out[number] = body[at:at + length]
            at += length
        return out

    def stop(self):
        self.server.shutdown()


def nmea_angle(degrees, width):
    """ddmm.mmmm (or dddmm.mmmm) and the hemisphere, as the receiver sends it."""
    whole = int(abs(degrees))
    return "%0*d%07.4f" % (width, whole, (abs(degrees) - whole) * 60)


def image_bssid(bssid):
    """The image's BSSID bytes of an access point the world names: the
    platform's register pair (the first four bytes in the low word, first
    byte lowest; the last two in the high half-word) read as one number,
    high part first."""
    b = bssid.split(":")
    return "".join([b[5], b[4], b[3], b[2], b[1], b[0]])


ACCESS_POINTS = (("02:aa:bb:cc:dd:01", 6, -85), ("02:aa:bb:cc:dd:02", 11, -90))


def check_location(module, control_path):
    reported(module, "location", "ready")
    control = Control(control_path)
    for bssid, channel, rssi in ACCESS_POINTS:
        command(control, "wifi add %s %d %d" % (bssid, channel, rssi))
    command(control, "gnss ttff 0")
    command(control, "gnss fix 52.52 13.405 34")
    values = reported(module, "location", "lbs_ready")
    expect(values, {
        "nat_on": "0", "nat_same": "-1", "nat_get_on": "1", "nat_clear": "0", "nat_get_off": "0",
        "usb_bad_type": "-1", "usb_set_type": "0", "usb_get_type": "0", "usb_type": "3", "usb_nat1": "1",
        "usb_status_rc": "0", "usb_status": "0",
        "wifi_support": "1", "wifi_init_bad": "-1", "wifi_init": "0", "wifi_open": "0", "wifi_status": "1",
        "wifi_set": "0", "wifi_get": "0", "wifi_cfg": "1,3,10,300,7", "wifi_sync": "0", "wifi_null": "-1",
        "wifi_async": "0", "wifi_async_aps": values.get("wifi_aps", "-"), "wifi_deinit": "0", "wifi_closed": "0",
        "gnss_cfg": "0", "gnss_cfg_bad": "-1", "gnss_init": "0", "gnss_cfg_late": "-1", "gnss_again": "-1",
        "gnss_agnss": "0", "nmea": "1", "gnss_off": "0", "gnss_off_state": "0",
        "gga": "%s,N,%s,E" % (nmea_angle(52.52, 2), nmea_angle(13.405, 3)),
        "lbs_uart": "0", "lbs_call": "0", "lbs_early": "-1",
    })
    world = world_status(control)
    server = LocationServer()
    fd = os.open(module.uart(2), os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        os.write(fd, ("127.0.0.1:%d\r" % server.port).encode())
        located = reported(module, "location")
    finally:
        os.close(fd)
        server.stop()
    expect(located, {"lbs_set": "0", "lbs_busy": "-1", "lbs_get": "0", "lbs_pos": "113500,22250,35,1",
                     "lbs_none_set": "0", "lbs_none_get": "0", "lbs_zero": "1"})
    # The request carried the serving cell of the world, an LTE cell.
    if not server.cells or server.cells[0][:2] != (3, int(world.get("cell", "-1"))):
        raise Failure("the location server got the cells %s, not the world's %s" % (server.cells, world.get("cell")))
    # ... and the IMEI the factory wrote.
    imei = re.search(r"factory programming \(IMEI (\d+)", module.console())
    if imei is None or not server.accounts or server.accounts[0] != imei.group(1).encode():
        raise Failure("the location server got the account %s, not the IMEI %s" % (server.accounts, imei and
                                                                                    imei.group(1)))
    if values.get("gnss_state") not in ("2", "3"):
        raise Failure("the receiver's state was %s while it sent a fix" % values.get("gnss_state"))
    # The scans heard the world's access points, each once on its channel
    # with its level as corrected by the receiver (levels between -98 and
    # -53 dBm gain 24 dB), strongest first, and nothing else.
    heard = [values.get("ap%d" % i, "").split(",") for i in range(int(values.get("wifi_aps", "0")))]
    wanted = [[image_bssid(b), str(c), str(rssi + 24)]
              for b, c, rssi in sorted(ACCESS_POINTS, key=lambda ap: -ap[2])]
    if heard != wanted:
        raise Failure("the scan heard %s, not the world's %s" % (heard, wanted))


MIC_HZ = 700


def write_tone(path, hz, rate=8000, seconds=4):
    import math
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(rate * seconds)))


def loudest_frequency(path):
    """The frequency of the sound in a WAV file, from the zero crossings of
    its loud part (first channel)."""
    import wave
    with wave.open(path, "rb") as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        frames = w.readframes(w.getnframes())
    if width != 2:
        raise Failure("%s has %d-byte samples" % (path, width))
    samples = [v for (v,) in struct.iter_unpack("<h", frames)][::channels]
    loud = [i for i, v in enumerate(samples) if abs(v) > 2000]
    if len(loud) < rate // 10:
        return 0
    part = samples[loud[0]:loud[-1]]
    crossings = sum(1 for a, b in zip(part, part[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(part) / rate)


def prepare_media(run_dir):
    write_tone(os.path.join(run_dir, "mic.wav"), MIC_HZ)


def check_media(module, control_path):
    values = reported(module, "media")
    expect(values, {
        "volume": "0", "missing": "-1", "bad_format": "-1", "stream": "0", "stream_done": "1", "stream_first": "0",
        "stream_stop": "0", "tone_stop": "0", "tone_bad": "-1", "seek": "-1",
        "jump": "0,0", "pcm_type_bad": "-1", "pcm_type": "0", "pcm_open": "1", "pcm_close": "0", "pcm_stale": "-1",
        "pcm_made_up": "-1", "rec_bad": "-1", "rec_start": "0", "rec_stop": "0", "play": "0", "play_done": "1",
        "cam_open": "0", "cam_again": "-1", "cam_capture": "0", "decoded": "1", "captured": "1", "cam_close": "0",
        "cam_reopen": "0", "cam_reclose": "0", "plane": "320x240", "capture_w": "320",
        "vga_open": "0", "vga_decoded": "1", "vga_plane": "640x480", "vga_close": "0",
    })
    # A tone plays in its caller until stopped; stopped, it ends with the
    # open API's failure of the cut write.
    if values.get("tone") not in ("0", "-1") or values.get("dtmf") not in ("0", "-1"):
        raise Failure("the tones did not end when stopped (%s, %s)" % (values.get("tone"), values.get("dtmf")))
    if values.get("stream_last") not in ("2", "3"):
        raise Failure("the stream's last player state was %s" % values.get("stream_last"))
    if int(values.get("pcm_written", "0")) <= 0:
        raise Failure("the PCM stream took %s bytes" % values.get("pcm_written"))
    heard = loudest_frequency(os.path.join(os.path.dirname(control_path), "speaker.wav"))
    if abs(heard - MIC_HZ) > 50:
        raise Failure("the recording played back at %.0f Hz, not the microphone's %d Hz" % (heard, MIC_HZ))


def check_bt(module, control_path):
    del control_path
    peer = BT_WORLD["peer"]
    values = reported(module, "bt", "ready")
    expect(values, {"init": "0", "init_again": "0", "init_null": "-1", "spp": "0", "start": "0", "started": "1",
                    "status": "0,1", "set_name": "0", "get_name": "0", "name": "vessik-bt-image", "code": "0",
                    "mode": "0,0,3"})
    get_addr, address = values.get("addr", "-1,").split(",")
    if get_addr != "0":
        raise Failure("the image could not read the module's address")
    # The new name reaches the module's controller through the stack's
    # command queue after the call that set it has returned: the peer asks
    # again until it hears it.
    end = time.monotonic() + NAME_DEADLINE_S
    name = peer.remote_name(address)
    while name != "vessik-bt-image" and time.monotonic() < end:
        time.sleep(0.2)
        name = peer.remote_name(address)
    if name != "vessik-bt-image":
        raise Failure("the peer read the name %r at %s" % (name, address))
    # Only now can the image's inquiry find the peer.
    peer.scan_enable(3)
    expect(reported(module, "bt", "inquiry"), {"inquiry": "0", "found": peer.address(), "cancel": "0"})
    # Bonding: the peer, no longer discoverable, pages the module and answers
    # as a host without input or output; it turns discoverable again only
    # once it holds the link key, and the image's next search finds it then.
    peer.scan_enable(2)
    seen = peer.bond_answering(address, BOND_DEADLINE_S)
    if seen["status"] != 0 or seen["key_type"] != UNAUTHENTICATED_P192_KEY or seen["confirm"] is None:
        raise Failure("the bonding the peer saw: %s" % seen)
    if seen["io_cap"] is None:
        raise Failure("the module never told the peer its IO capability: %s" % seen)
    peer.scan_enable(3)
    expect(reported(module, "bt"), {"bond": "0", "bonded_found": peer.address(), "inquiry_bonded": "0",
                                    "cancel_bonded": "0", "remove": "0", "remove_again": "-1",
                                    "stop": "0", "stopped": "1", "status_off": "0", "spp_release": "0",
                                    "release": "0", "second_cb": "0"})


# A bound on a name change that never reaches the controller (not a verdict
# on speed): the stack's queued command under an emulated processor.
NAME_DEADLINE_S = 30
# A Just Works pairing's link key: unauthenticated, P-192.
UNAUTHENTICATED_P192_KEY = 4
# A bound on a stuck bonding (not a verdict on speed): paging, the pairing's
# exchanges and the image's retries under an emulated processor.
BOND_DEADLINE_S = 120


# The MTU the LE peer offers.
LE_PEER_MTU = 100


def att_services(peer, handle):
    """The primary services of the module's GATT server as (start, end,
    16-bit UUID), discovered as a central does, group by group."""
    services, start = [], 1
    while start <= 0xFFFF:
        rsp = peer.ask(handle, struct.pack("<BHHH", 0x10, start, 0xFFFF, 0x2800))
        if rsp[0] == 0x01:
            break
        step = rsp[1]
        if step != 6:
            raise Failure("the services came in entries of %d bytes" % step)
        for i in range(2, len(rsp) - step + 1, step):
            services.append(struct.unpack("<HHH", rsp[i:i + 6]))
        start = services[-1][1] + 1
        if services[-1][1] == 0xFFFF:
            break
    return services


def check_ble(module, control_path):
    del control_path
    peer = BT_WORLD["peer"]
    values = reported(module, "ble", "ready")
    expect(values, {"init": "0", "start": "0", "started": "1", "described": "0", "commit": "0", "adv": "0,0,0"})
    addr_type, addr = peer.find_advertiser(b"vessik-ble")
    link = peer.connect(addr_type, addr)
    rsp = peer.ask(link, struct.pack("<BH", 0x02, LE_PEER_MTU))
    if rsp[0] != 0x03:
        raise Failure("the MTU exchange was answered with %s" % rsp.hex())
    mtu = min(LE_PEER_MTU, struct.unpack("<H", rsp[1:3])[0])
    # The image's service behind the firmware's own: its characteristic's
    # declaration, value and client configuration as the image described.
    services = [s for s in att_services(peer, link) if s[2] == 0xFFF0]
    if len(services) != 1 or services[0][0] != 16:
        raise Failure("the peer found the services %s" % att_services(peer, link))
    start, end = services[0][:2]
    rsp = peer.ask(link, struct.pack("<BHHH", 0x08, start, end, 0x2803))
    if rsp[0] != 0x09 or rsp[1] != 7 or struct.unpack("<HBHH", rsp[2:9]) != (17, 0x1A, 18, 0xFFF1):
        raise Failure("the characteristic was declared as %s" % rsp.hex())
    rsp = peer.ask(link, struct.pack("<BHH", 0x04, 19, end))
    if rsp[0] != 0x05 or rsp[1] != 1 or struct.unpack("<HH", rsp[2:6]) != (19, 0x2902):
        raise Failure("the descriptors were %s" % rsp.hex())
    rsp = peer.ask(link, struct.pack("<BH", 0x0A, 18))
    if rsp != b"\x0bhello":
        raise Failure("the peer read %s" % rsp.hex())
    rsp = peer.ask(link, struct.pack("<BH", 0x12, 18) + b"ping")
    if rsp != b"\x13":
        raise Failure("the write was answered with %s" % rsp.hex())
    rsp = peer.ask(link, struct.pack("<BHH", 0x12, 19, 1))
    if rsp != b"\x13":
        raise Failure("the subscription was answered with %s" % rsp.hex())
    note = peer.att_next(link, (0x1B,))
    if note != struct.pack("<BH", 0x1B, 18) + b"PING":
        raise Failure("the notification was %s" % note.hex())
    # Legacy pairing, Just Works, with bonding: the link is encrypted with
    # the short-term key both sides computed, and the module hands over its
    # long-term key.
    pres, status, keys = peer.pair_just_works(link, addr_type, addr)
    if status != 0 or len(keys.get("ltk", b"")) != 16 or keys["ltk"] == bytes(16):
        # The keys themselves are not shown.
        raise Failure("the pairing ended with encryption status %s and keys %s (response %s)" %
                      (status, sorted(keys), pres.hex()))
    peer.disconnect(link)
    expect(reported(module, "ble"), {"connected": peer.address(), "mtu": str(mtu), "read_handle": "18",
                                     "read_data": b"hello".hex(),
                                     "write_handle": "18", "written": b"ping".hex(), "ccc_handle": "19",
                                     "ccc": "0100", "notify": "0", "other_writes": "0",
                                     "disconnected": peer.address(), "stop": "0", "stopped": "1", "release": "0",
                                     "pair_mode": str(LEGACY_JUST_WORKS), "confirm": "0", "paired": "0",
                                     "bonds": "0,1," + peer.address()})


# The pairing mode the image is told of for the peer's pairing.
LEGACY_JUST_WORKS = 1


def check_gattc(module, control_path):
    del control_path
    peer = BT_WORLD["peer"]
    expect(reported(module, "gattc", "init"), {"init": "0", "start": "0", "started": "1"})
    # One service 0xFFE0: a readable, writable, notifying characteristic
    # 0xFFE1 and its client configuration.
    database = {1: (0x2800, struct.pack("<H", 0xFFE0)), 2: (0x2803, struct.pack("<BHH", 0x1A, 3, 0xFFE1)),
                3: (0xFFE1, b"peer-value"), 4: (0x2902, b"\x00\x00")}
    declaration = database[2][1]
    peer.advertise(b"vessik-peer")
    asked, sent = peer.serve_gatt(database, notify_upper=True)
    me = peer.address()
    # What the image asked, in order, and what it reported of the answers.
    wanted = [struct.pack("<BH", 0x02, 100), struct.pack("<BHHH", 0x10, 1, 0xFFFF, 0x2800),
              struct.pack("<BHHH", 0x10, 5, 0xFFFF, 0x2800), struct.pack("<BHHH", 0x08, 1, 4, 0x2803),
              struct.pack("<BHHH", 0x08, 4, 4, 0x2803), struct.pack("<BH", 0x0A, 3),
              struct.pack("<BH", 0x12, 3) + b"hi-peer", struct.pack("<BHH", 0x12, 4, 1)]
    if asked != wanted:
        raise Failure("the peer's server was asked %s" % [a.hex() for a in asked])
    note = sent[-1]
    if note != struct.pack("<BH", 0x1B, 3) + b"HI-PEER":
        raise Failure("the peer's last answer was %s" % note.hex())
    expect(reported(module, "gattc"), {
        "scan": "0,0,0", "found": me, "connect": "0", "connected": "1," + me, "client_start": "1",
        "mtu": "0,100", "discover": "0", "service": "1-4,ffe0", "end": "0a",
        "chara": "0," + (struct.pack("<BH", 7, 2) + declaration).hex(), "chara_end": "0a",
        "read": "0," + b"peer-value".hex(), "write": "0,1", "subscribe": "0,1", "note": note[1:].hex(),
        "disconnect": "0", "disconnected": "1," + me, "stop": "0", "stopped": "1", "release": "0"})


def check_spp(module, control_path):
    del control_path
    peer = BT_WORLD["peer"]
    values = reported(module, "spp", "ready")
    expect(values, {"init": "0", "spp": "0", "start": "0", "started": "1", "visible": "0"})
    get_addr, address = values.get("addr", "-1,").split(",")
    if get_addr != "0":
        raise Failure("the image could not read the module's address")
    # The peer pages the module, finds the serial port's channel in its SDP
    # record and opens the port (pairing on the way when the module asks).
    peer.page(address)
    channel = peer.serial_port_channel()
    peer.open_port(channel)
    # The port's channel asks for an authenticated, encrypted link.
    if peer.pairing["status"] != 0:
        raise Failure("the port opened without pairing (status %s)" % peer.pairing["status"])
    expect(reported(module, "spp", "connected"), {"connected": "1,%d,%s" % (SPP_CONNECTED, peer.address())})
    peer.send_data(SPP_PEER_DATA)
    echoed = peer.receive_data(len(SPP_PEER_DATA))
    if echoed != SPP_PEER_DATA.upper():
        raise Failure("the image answered %r to %r" % (echoed, SPP_PEER_DATA))
    peer.close_port()
    expect(reported(module, "spp"), {"received": "1,%d,%s" % (len(SPP_PEER_DATA), SPP_PEER_DATA.hex()), "sent": "0",
                                     "disconnected": "1,%d,%s" % (SPP_DISCONNECTED, peer.address()), "stop": "0", "stopped": "1",
                                     "spp_release": "0", "release": "0"})


def check_sppc(module, control_path):
    del control_path
    peer = BT_WORLD["peer"]
    expect(reported(module, "sppc", "init"), {"init": "0", "spp": "0", "start": "0", "started": "1"})
    # Discoverable and connectable from the start: the image finds the
    # peer, connects its serial port to the peer's SDP record's channel and
    # sends a line; the peer answers it in upper case.
    served = peer.serve_port(SPPC_PEER_CHANNEL, lambda got: got.upper(), SPPC_IMAGE_DATA)
    if not served["sdp"] or not served["opened"] or served["received"] != SPPC_IMAGE_DATA:
        raise Failure("the peer's serial port saw SDP %s, opened %s, received %r" %
                      ([q.hex() for q in served["sdp"]], served["opened"], served["received"]))
    # The session's initiator names the responder's channel with the
    # direction bit 0.
    if served["dlci"] != SPPC_PEER_CHANNEL << 1:
        raise Failure("the module opened DLCI %d for channel %d" % (served["dlci"], SPPC_PEER_CHANNEL))
    if peer.pairing["status"] != 0:
        raise Failure("the module's connection did not pair with the peer (status %s)" % peer.pairing["status"])
    me = peer.address()
    expect(reported(module, "sppc"), {
        "inquiry": "0", "found": me, "cancel": "0", "connect": "0", "connected": "1,%d,%s" % (SPP_CONNECTED, me),
        "sent": "0", "received": "1,%d,%s" % (len(SPPC_IMAGE_DATA), SPPC_IMAGE_DATA.upper().hex()),
        "disconnect": "0", "disconnected": "1,%d,%s" % (SPP_DISCONNECTED, me), "stop": "0", "stopped": "1",
        "spp_release": "0", "release": "0"})


# The channel of the peer's serial port record (any but the module's own),
# and the line the image sends.
SPPC_PEER_CHANNEL = 5
SPPC_IMAGE_DATA = b"hello-peer"
SPP_PEER_DATA = b"hello-module"
# The serial port's states in its events.
SPP_DISCONNECTED, SPP_CONNECTED = 0, 2


# The largest TCP segment on the context (a 1500-byte link).
IPERF_SEGMENT_MAX = 1460


def iperf_csv_bytes(output):
    """The byte count of iperf 2's comma-separated report of a test with data."""
    for line in output.splitlines():
        fields = line.strip().split(",")
        if len(fields) >= 9 and fields[7].isdigit() and int(fields[7]) > 0:
            return int(fields[7])
    return None


def check_iperf(module, control_path):
    import shutil
    import socket
    import subprocess
    values = reported(module, "iperf", "ready")
    expect(values, {"uart": "0", "call": "0", "server": "1", "server_again": "0"})
    program = shutil.which("iperf")
    if program is None:
        # A missing peer fails the run that promises every peer.
        raise Failure("SIM_PEER_MISSING: no iperf (tools/setup.sh installs it)")
    # The image's server, reached from the host through a forward of the
    # context's packet data.
    control = Control(control_path)
    try:
        answer = control.command("forward 1 %s 5001" % values["ip"])
    finally:
        control.close()
    m = re.search(r"port=(\d+)", answer)
    if m is None:
        raise Failure("control 'forward' answered %r" % answer)
    client = subprocess.run([program, "-c", "127.0.0.1", "-p", m.group(1), "-t", "2", "-y", "C"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    sent = iperf_csv_bytes(client.stdout)
    if sent is None:
        raise Failure("iperf -c reported no test: %r %r" % (client.stdout, client.stderr))
    values = reported(module, "iperf", "served")
    expect(values, {"served": "1", "server_type": "0", "server_arg": "1"})
    # lwIP's iperf server counts only the 24-byte test header of the first
    # segment it takes in, not the rest of that segment (it frees it whole):
    # it comes short by less than one segment, and by nothing after that.
    short = sent - int(values["server_bytes"])
    if not 0 <= short < IPERF_SEGMENT_MAX - 24:
        raise Failure("the image's server counted %s bytes, the iperf client sent %d" % (values["server_bytes"], sent))
    print("iperf: the image's server took %d of the %d bytes the client sent (%d of its first segment uncounted)"
          % (int(values["server_bytes"]), sent, short))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([program, "-s", "-B", "127.0.0.1", "-p", str(port), "-y", "C"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True, text=True)
    try:
        end = time.monotonic() + 5
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise Failure("iperf -s did not start on port %d" % port)
        fd = os.open(module.uart(2), os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            os.write(fd, b"%d\r" % port)
            # Ten seconds of sending, then the packet trace drains: under an
            # emulated processor that takes about a minute.
            values = reported(module, "iperf", longer_s=180)
        finally:
            os.close(fd)
        # The server's report of the test comes once the connection ended.
        rows = []
        end = time.monotonic() + 10
        while time.monotonic() < end and not rows:
            ready, _, _ = select.select([server.stdout], [], [], 0.5)
            if ready:
                line = server.stdout.readline()
                fields = line.strip().split(",")
                # The probe connection above carried no data.
                if len(fields) >= 9 and int(fields[7]) > 0:
                    rows.append(fields)
    finally:
        os.killpg(server.pid, 9)
        server.wait()
    if not rows:
        raise Failure("iperf -s reported no test")
    received = int(rows[0][7])
    # LWIPERF_TCP_DONE_CLIENT, after about 10 s of sending.
    expect(values, {"port": str(port), "client": "1", "ended": "1", "type": "1", "arg": "1"})
    # The image's count is every byte the client wrote, its 24-byte test
    # header included; iperf 2's server counts all but the header's first
    # word (the flags it reads alone to tell the header's kind).
    if received == 0 or int(values["bytes"]) != received + 4:
        raise Failure("the image's report counted %s bytes, the iperf server received %d (+4 of the header)"
                      % (values["bytes"], received))
    print("iperf: %d bytes in %s ms" % (received, values["ms"]))


BT_WORLD = {}

FAMILIES = {"os": check_os, "gpio": check_gpio, "buses": check_buses, "power": check_power,
            "files": check_files, "cellular": check_cellular, "voicecall": check_voicecall,
            "datacall": check_datacall, "identity": check_identity,
            "fota": check_fota, "fotaapply": check_fotaapply, "audio": check_audio, "location": check_location,
            "bt": check_bt, "ble": check_ble, "gattc": check_gattc, "spp": check_spp, "sppc": check_sppc,
            "media": check_media, "iperf": check_iperf}

# What a family's run folder holds before the module starts.
PREPARE = {"media": prepare_media}

# What a family's module needs besides its image.
EXTRA_ARGS = {"location": ["--gnss-receiver"]}


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in FAMILIES:
        sys.stderr.write(__doc__)
        return 2
    family, program, keep, image = sys.argv[1:5]
    runner = sys.argv[5:]

    def body(work):
        run_dir = os.path.join(work, "run")
        if family in PREPARE:
            os.makedirs(run_dir, exist_ok=True)
            PREPARE[family](run_dir)
        # The full console: the porting layer's own lines (Vessik_Debug_Output)
        # are debug records, which some checks read.
        extra = ["--app-image", image, "--console", "full"] + EXTRA_ARGS.get(family, [])
        if family in ("bt", "spp", "sppc"):
            from bt_peer import BtVirt, Peer
            from spp_peer import SppPeer
            BT_WORLD["air"] = BtVirt()
            BT_WORLD["peer"] = (Peer if family == "bt" else SppPeer)(BT_WORLD["air"].socket())
            BT_WORLD["peer"].reset()
            BT_WORLD["peer"].simple_pairing()
            # The image of "sppc" searches for the peer from its start.
            BT_WORLD["peer"].scan_enable(3 if family == "sppc" else 0)
            extra += ["--bt-controller", BT_WORLD["air"].socket()]
        elif family in ("ble", "gattc"):
            from ble_peer import LeAir, LePeer
            BT_WORLD["air"] = LeAir(os.path.join(os.path.dirname(program), "le-air"), runner)
            BT_WORLD["peer"] = LePeer(BT_WORLD["air"].socket())
            BT_WORLD["peer"].reset()
            extra += ["--bt-controller", BT_WORLD["air"].socket()]
        module = Module(runner, program, run_dir, os.path.join(work, "console-1.txt"), extra=extra)
        try:
            if family in EXTRA_ARGS:
                # UART3 is the receiver's line, not a terminal of the test.
                module.wait_for("kernel running: ", BOOT_TIMEOUT_S)
                module.wait_for("AT port uart1 ready", BOOT_TIMEOUT_S)
            else:
                module.wait_ready()
            FAMILIES[family](module, os.path.join(run_dir, "control"))
        finally:
            module.stop()
            if "air" in BT_WORLD:
                BT_WORLD["peer"].close()
                BT_WORLD["air"].stop()

    return run_kept("porting " + family, keep, "e2e-porting-%s-" % family, body)


if __name__ == "__main__":
    sys.exit(main())
