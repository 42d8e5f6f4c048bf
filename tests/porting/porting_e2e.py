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
       DTMF outside a call is refused
  datacall a synchronous data call on profile 1 comes up with an address
       (the network sees the packet context), the same start again is
       refused, and a stop reports the profile inactive
  identity the IMEI from the identity family and from AT+CGSN sent through
       the firmware's AT engine agree with the one the factory wrote; an
       unknown command gives +CME ERROR; the debug switch
  fota the update package writer stages 100 000 bytes into "UFS:fota.pack";
       a package that is no update package is refused by the check and
       removed
  bt   Bluetooth on (the image's callback sees it), the local name and
       visibility set: a peer controller on btvirt's air reads the name at
       the address the image reports; then the peer turns discoverable and
       the image's inquiry finds it (and is cancelled); Bluetooth off, seen
       by the callback
  audio the audio service, a volume set and read back, the output paths, a
       missing file refused by the player, the DSP gain table's range, the
       headset state; text-to-speech answers -1
"""

import os
import re
import select
import sys
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))
from control import Control  # noqa: E402
from module_e2e import BOOT_TIMEOUT_S, Failure, Module, run_kept  # noqa: E402

REPORT_TIMEOUT_S = 30


def reported(module, family, until="done"):
    """The image's key=value pairs of `family`, once it reported `until`."""
    module.wait_for("VESSIK %s %s" % (family, until), BOOT_TIMEOUT_S + REPORT_TIMEOUT_S)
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
    expect(reported(module, "voicecall", "ready"), {"register": "0", "early_dtmf": "-1"})
    module.wait_registered()
    control = Control(control_path)
    command(control, "call +4930123456")
    expect(reported(module, "voicecall"), {"answer": "0", "connected": "1", "dtmf": "0", "end": "0", "ended": "1",
                                           "late_dtmf": "-1"})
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


def check_fota(module, control_path):
    del control_path
    expect(reported(module, "fota"), {"init": "1", "no_reset": "0", "writes": "0,0", "flush": "0",
                                      "size": "100000", "verify": "-1", "removed": "1", "null_write": "-1"})


def check_audio(module, control_path):
    del control_path
    expect(reported(module, "audio"), {"init": "0", "set": "0", "volume": "7", "speaker": "0", "bad_path": "-1",
                                       "missing": "-1", "gain_bad": "-1", "gain_profile": "-1", "headset": "0",
                                       "name": "UFS:tone.wav", "tts": "-1"})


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
    name = peer.remote_name(address)
    if name != "vessik-bt-image":
        raise Failure("the peer read the name %r at %s" % (name, address))
    # Only now can the image's inquiry find the peer.
    peer.scan_enable(3)
    expect(reported(module, "bt"), {"inquiry": "0", "found": peer.address(), "cancel": "0", "stop": "0", "stopped": "1",
                                    "status_off": "0", "spp_release": "0", "release": "0", "second_cb": "0"})


BT_WORLD = {}

FAMILIES = {"os": check_os, "gpio": check_gpio, "buses": check_buses, "power": check_power,
            "files": check_files, "cellular": check_cellular, "voicecall": check_voicecall,
            "datacall": check_datacall, "identity": check_identity,
            "fota": check_fota, "audio": check_audio, "bt": check_bt}


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in FAMILIES:
        sys.stderr.write(__doc__)
        return 2
    family, program, keep, image = sys.argv[1:5]
    runner = sys.argv[5:]

    def body(work):
        run_dir = os.path.join(work, "run")
        extra = ["--app-image", image]
        if family == "bt":
            from bt_peer import BtVirt, Peer
            BT_WORLD["air"] = BtVirt()
            BT_WORLD["peer"] = Peer(BT_WORLD["air"].socket())
            BT_WORLD["peer"].reset()
            BT_WORLD["peer"].scan_enable(0)
            extra += ["--bt-controller", BT_WORLD["air"].socket()]
        module = Module(runner, program, run_dir, os.path.join(work, "console-1.txt"), extra=extra)
        try:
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
