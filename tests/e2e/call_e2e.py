#!/usr/bin/env python3
"""End-to-end test of voice calls and supplementary services on the virtual
module.

`at`: boots the virtual module and types the call commands on run/uart1
while the control socket (run/control) plays the network and the far end:
a dialled call with its modifiers listed by +CLCC and hung up; an incoming
call that rings and is answered, then ended by the far end; automatic
answer by S0; the DTMF digits dialled after 'p' as the world received them;
an emergency number; a busy far end and one that rings until it answers;
forwarding, waiting and barring through dialled MMI strings, checked
against what the network keeps, with its refusals; +CACM; a USSD text from
the network; and bad input (over-long numbers, characters that cannot be
dialled, MMI strings no service serves) answered with clear errors.

`audio`: both directions of the voice of an incoming call and of a dialled
one, measured: the far end's tone (run/downlink.wav) on the loudspeaker
(run/speaker.wav) and the microphone's tone (run/mic.wav) in what the far
end receives (run/uplink.wav), each at its frequency and for about as long
as the call was up; a dialled call that rings first carries no far-end
voice before the answer.

`gammu`: Debian's gammu drives the module as a user would: `gammu
dialvoice`, `gammu answercall`, `gammu cancelcall` and `gammu getussd`,
each checked against the world; what gammu sends that the command set does
not define is answered with an error, and the test says which.

usage: call_e2e.py <at|audio|gammu> <virtual-module> <work dir> [runner...]
"""
import os
import struct
import re
import select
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


def line(text):
    return b"\r\n" + text + b"\r\n"


def write_tone_wav(path, hz, seconds, rate=8000):
    import math
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(int(rate * seconds))))


def check_call_audio(run_dir):
    import wave
    with wave.open(os.path.join(run_dir, "speaker.wav"), "rb") as w:
        frames = w.readframes(w.getnframes())
    peak = max((abs(v) for (v,) in struct.iter_unpack("<h", frames)), default=0)
    if peak < 4000:
        raise Failure("call audio: the far end's voice did not reach the loudspeaker (peak %d)" % peak)
    if not os.path.exists(os.path.join(run_dir, "uplink.wav")):
        raise Failure("call audio: no uplink recorded")


def read_wav(path):
    import wave
    with wave.open(path, "rb") as w:
        return w.getframerate(), [v for (v,) in struct.iter_unpack("<h", w.readframes(w.getnframes()))]


def tone_power(samples, rate, hz):
    """The power of one frequency in the samples (Goertzel), normalised so
    that a full-scale sine of that frequency gives about 0.25."""
    import math
    if not samples:
        return 0.0
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x / 32768.0 + k * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (len(samples) ** 2)


def tone_seconds(samples, rate, hz, others, floor=0.002):
    """How long, in 100 ms windows, the tone of `hz` dominates the windows
    (stronger than each of `others` and than `floor`)."""
    window = rate // 10
    count = 0
    for at in range(0, len(samples) - window + 1, window):
        piece = samples[at:at + window]
        power = tone_power(piece, rate, hz)
        if power > floor and all(power > 4 * tone_power(piece, rate, o) for o in others):
            count += 1
    return count / 10.0


def check_both_directions(run_dir, what, up_s):
    """The far end's 440 Hz reached the loudspeaker and the microphone's
    1000 Hz reached the far end, each for about the time the call was up."""
    rate, speaker = read_wav(os.path.join(run_dir, "speaker.wav"))
    heard = tone_seconds(speaker, rate, DOWN_HZ, [MIC_HZ, RINGBACK_HZ])
    uplink_path = os.path.join(run_dir, "uplink.wav")
    if not os.path.exists(uplink_path):
        raise Failure("%s: no uplink recorded" % what)
    rate_up, uplink = read_wav(uplink_path)
    sent = tone_seconds(uplink, rate_up, MIC_HZ, [DOWN_HZ])
    sys.stdout.write("%s: up %.1f s, far end heard %.1f s on the loudspeaker, %.1f s of the microphone sent\n"
                     % (what, up_s, heard, sent))
    # The tones last longer than any call here; the call's length bounds both.
    for name, got in (("the far end's voice on the loudspeaker", heard), ("the microphone in the uplink", sent)):
        if got < up_s - 1.0 or got > up_s + 1.0:
            raise Failure("%s: %s lasted %.1f s in a call up for %.1f s" % (what, name, got, up_s))
    return speaker, rate


DOWN_HZ, MIC_HZ, RINGBACK_HZ = 440, 1000, 425


def test_audio(runner, program, work):
    module = boot(runner, program, work)
    try:
        control = Control(os.path.join(module.run_dir, "control"))
        port = RawPort(module.uart(1))
        try:
            expect(port, b"ATE0", line(b"OK"))
            ready_to_dial(port)
            write_tone_wav(os.path.join(module.run_dir, "downlink.wav"), DOWN_HZ, 8.0)
            write_tone_wav(os.path.join(module.run_dir, "mic.wav"), MIC_HZ, 8.0)
            # An incoming call, answered, up about 3 s.
            command(control, "call +15550001")
            wait_urc(port, line(b"RING"))
            expect(port, b"ATA", line(b"OK"))
            wait_world(control, "calls", r"call=1,in,0,")
            start = time.monotonic()
            time.sleep(3.0)
            expect(port, b"ATH", line(b"OK"))
            up_s = time.monotonic() - start
            wait_world(control, "calls", r"^count=0")
            drain(port)
            check_both_directions(module.run_dir, "incoming call", up_s)
            # A dialled call the far end answers at once, up about 3 s.
            command(control, "farend answer")
            expect(port, b"ATD5550200;", line(b"OK"))
            wait_world(control, "calls", r"call=1,out,0,5550200")
            start = time.monotonic()
            time.sleep(3.0)
            expect(port, b"ATH", line(b"OK"))
            up_s = time.monotonic() - start
            wait_world(control, "calls", r"^count=0")
            drain(port)
            check_both_directions(module.run_dir, "dialled call", up_s)
            # A dialled call that rings 2 s before the far end answers: the
            # ring-back tone, then the far end's voice only once it answered.
            command(control, "farend ring")
            expect(port, b"ATD5550201;", line(b"OK"))
            wait_world(control, "calls", r"call=1,out,3,5550201")
            rang = time.monotonic()
            time.sleep(2.0)
            command(control, "answer")
            wait_world(control, "calls", r"call=1,out,0,5550201")
            start = time.monotonic()
            time.sleep(3.0)
            expect(port, b"ATH", line(b"OK"))
            up_s = time.monotonic() - start
            wait_world(control, "calls", r"^count=0")
            speaker, rate = check_both_directions(module.run_dir, "dialled call answered after ringing", up_s)
            first = speaker[:int(rate * (start - rang) * 0.8)]
            if tone_seconds(first, rate, DOWN_HZ, [MIC_HZ, RINGBACK_HZ]) > 0.2:
                raise Failure("the far end's voice reached the loudspeaker before the far end answered")
            # The ring-back tone plays at the call volume, quieter than a voice.
            if tone_seconds(first, rate, RINGBACK_HZ, [MIC_HZ], 0.0001) < 0.5:
                raise Failure("no ring-back tone while the far end rang")
            command(control, "farend answer")
            expect(port, b"AT", line(b"OK"))
        finally:
            port.close()
            control.close()
    finally:
        module.stop()


def ok_after(text):
    return line(text) + line(b"OK")


def cme(n):
    return line(b"+CME ERROR: %d" % n)


def read_some(port, wait=0.1):
    ready, _, _ = select.select([port.fd], [], [], wait)
    return os.read(port.fd, 65536) if ready else b""


def keep_after(port, got, expected):
    """What came after the match waits for the next wait_urc or exchange: a
    read often brings the start of an unsolicited line with what was awaited."""
    port.pending = got[got.index(expected) + len(expected):]
    return got


def wait_urc(port, expected, timeout=10.0):
    got = getattr(port, "pending", b"")
    port.pending = b""
    end = time.monotonic() + timeout
    while expected not in got and time.monotonic() < end:
        got += read_some(port)
    if expected in got:
        return keep_after(port, got, expected)
    raise Failure("waited for %r, got %r" % (expected, got[-300:]))


def drain(port):
    port.pending = b""
    while read_some(port, 0.3):
        pass


def expect(port, typed, expected, timeout=10.0):
    return port.exchange(typed + b"\r", expected, timeout)


def world(control, what):
    answer = control.command(what)
    if not answer.startswith("OK"):
        raise Failure("control %r answered %r" % (what, answer))
    return answer[2:].strip()


def wait_world(control, what, pattern, timeout=15.0):
    end = time.monotonic() + timeout
    answer = ""
    while time.monotonic() < end:
        answer = world(control, what)
        if re.search(pattern, answer):
            return answer
        time.sleep(0.2)
    raise Failure("control %r never matched %r: %r" % (what, pattern, answer))


def boot(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    module.wait_ready()
    module.wait_for("stage4 over", BOOT_TIMEOUT_S)
    return module


def ready_to_dial(port):
    """The SIM's start-up is through once +CPIN? says READY."""
    end = time.monotonic() + 30
    while time.monotonic() < end:
        os.write(port.fd, b"AT+CPIN?\r")
        got = b""
        stop = time.monotonic() + 2
        while time.monotonic() < stop and b"OK" not in got and b"ERROR" not in got:
            got += read_some(port)
        if b"READY" in got:
            drain(port)
            return
        time.sleep(0.5)
    raise Failure("the SIM never became ready")


def test_at(runner, program, work):
    module = boot(runner, program, work)
    try:
        control = Control(os.path.join(module.run_dir, "control"))
        port = RawPort(module.uart(1))
        try:
            expect(port, b"ATE0", line(b"OK"))
            ready_to_dial(port)
            expect(port, b"AT+CLCC", line(b"OK"))
            # A dialled call: international, CLIR invoked, listed, hung up.
            expect(port, b"ATD+4930123I;", line(b"OK"))
            wait_world(control, "calls", r"call=1,out,0,\+4930123")
            expect(port, b"AT+CLCC", ok_after(b'+CLCC: 1,0,0,0,0,"+4930123",145'))
            expect(port, b"ATH", line(b"OK"))
            wait_world(control, "calls", r"^count=0")
            expect(port, b"AT+CLCC", line(b"OK"))
            # The audio path, set and read back.
            expect(port, b"AT+AUDCH=2,1", line(b"OK"))
            expect(port, b"AT+AUDCH?", ok_after(b"+AUDCH: 2,1"))
            expect(port, b"AT+AUDCH=2,2", cme(53))
            # The far end's voice for the calls that follow.
            write_tone_wav(os.path.join(module.run_dir, "downlink.wav"), 440, 2.0)
            # An incoming call rings and is answered; the far end ends it.
            command(control, "call +15550001")
            wait_urc(port, line(b"RING"))
            got = expect(port, b"ATA", line(b"OK"))
            wait_world(control, "calls", r"call=1,in,0,\+15550001")
            got += expect(port, b"AT+CLCC", ok_after(b'+CLCC: 1,1,0,0,0,"+15550001",145'))
            if b"CONNECT" in got:
                raise Failure("a voice call's ATA was followed by CONNECT: %r" % got)
            time.sleep(0.5)
            command(control, "hangup")
            wait_urc(port, line(b'+CIEV: "SOUNDER",0'))
            expect(port, b"AT+CLCC", line(b"OK"))
            # The call's audio: the far end's voice reached the loudspeaker and the
            # uplink was recorded.
            check_call_audio(module.run_dir)
            # Automatic answer after one ring (5 s).
            expect(port, b"ATS0=1", line(b"OK"))
            command(control, "call 5550002")
            wait_world(control, "calls", r"call=1,in,0,5550002", 15.0)
            command(control, "hangup")
            expect(port, b"ATS0=0", line(b"OK"))
            drain(port)
            # DTMF digits dialled after 'p', sent once the call is up.
            command(control, "ss clear")
            expect(port, b"ATD5550100p12#;", line(b"OK"))
            wait_world(control, "calls", r"dtmf=12#$", 10.0)
            expect(port, b"ATH", line(b"OK"))
            # An emergency number.
            expect(port, b"ATD112;", line(b"OK"))
            wait_world(control, "calls", r"call=1,out,0,112,emergency")
            expect(port, b"ATH", line(b"OK"))
            # A busy far end; one that rings until it answers.
            command(control, "farend busy")
            expect(port, b"ATD5550101;", line(b"OK"))
            wait_world(control, "calls", r"^count=0")
            command(control, "farend ring")
            expect(port, b"ATD5550102;", line(b"OK"))
            wait_urc(port, b'+CIEV: "SOUNDER",1\r\n')
            wait_world(control, "calls", r"call=1,out,3,5550102")
            command(control, "answer")
            wait_world(control, "calls", r"call=1,out,0,5550102")
            expect(port, b"ATH", line(b"OK"))
            command(control, "farend answer")
            drain(port)
            # Bad dial strings.
            expect(port, b"ATD" + b"1" * 42 + b";", cme(53))
            expect(port, b"ATD12a;", cme(27))
            expect(port, b"ATD*123#;", cme(981))
            expect(port, b"ATD*#99#;", cme(981))
            expect(port, b"ATD##;", cme(981))
            # Forwarding, waiting and barring through MMI strings.
            expect(port, b"ATD**21*+4912345#;", line(b"OK"))
            wait_world(control, "ss", r"cfu=\+4912345 ")
            expect(port, b"ATD*#21#;", line(b"OK"))
            wait_world(control, "ss", r"query-forwarding reason=0 class=0")
            expect(port, b"ATD##21#;", line(b"OK"))
            wait_world(control, "ss", r"cfu=- ")
            expect(port, b"ATD#43#;", line(b"OK"))
            wait_world(control, "ss", r"waiting=0")
            command(control, "ss refuse CFW_SsSetCallWaiting 16")
            expect(port, b"ATD*43#;", line(b"OK"))
            wait_world(control, "ss", r"set-waiting mode=1")
            if "waiting=0" not in world(control, "ss"):
                raise Failure("a refused waiting request changed the network's state")
            expect(port, b"ATD*33*0000#;", line(b"OK"))
            wait_world(control, "ss", r"barred=AO ")
            expect(port, b"ATD#33*9999#;", line(b"OK"))  # wrong password: the network refuses
            wait_world(control, "ss", r"set-barring fac=AO mode=0")
            if "barred=AO " not in world(control, "ss"):
                raise Failure("a wrong barring password unbarred")
            expect(port, b"ATD#33*0000#;", line(b"OK"))
            wait_world(control, "ss", r"barred=- ")
            # The accumulated call meter.
            command(control, "acm 1193046")
            expect(port, b"AT+CACM?", ok_after(b'+CACM: "563412"'))
            expect(port, b'AT+CACM="0000"', cme(16))
            expect(port, b'AT+CACM="5678"', line(b"OK"))
            expect(port, b"AT+CACM?", ok_after(b'+CACM: "000000"'))
            expect(port, b"AT+CACM", cme(49))
            # A USSD text from the network; one it cannot send.
            command(control, "ussd 1 Balance 5 EUR")
            wait_urc(port, line(b'+CUSD: 1, "Balance 5 EUR" ,15'))
            if not control.command("ussd 1 " + "x" * 200).startswith("ERROR"):
                raise Failure("an over-long USSD text was accepted")
            expect(port, b"AT", line(b"OK"))
        finally:
            port.close()
            control.close()
    finally:
        module.stop()


GAMMU_RC = """[gammu]
device = {device}
connection = at
logfile = {log}
logformat = textall
"""


def gammu(work, device, *args, timeout=60):
    """Runs gammu with a log of its own (console-gammu-<command>.txt, kept)."""
    log = os.path.join(work, "console-gammu-%s.txt" % args[0])
    with open(os.path.join(work, "gammurc"), "w") as f:
        f.write(GAMMU_RC.format(device=device, log=log))
    result = subprocess.run(["gammu", "-c", os.path.join(work, "gammurc")] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=timeout)
    return result.returncode, result.stdout.decode(errors="replace")


def sent_lines(work):
    """Every AT line gammu wrote in this test, with the first line of the
    module's answer, from gammu's logs."""
    seen = {}
    for name in sorted(os.listdir(work)):
        if name.startswith("console-gammu-"):
            with open(os.path.join(work, name), errors="replace") as f:
                for typed, answer in re.findall(r'^1 "([^"]*)"\n(?:.*\n)*?^AT reply state: (\d+)', f.read(), re.M):
                    seen.setdefault(typed, answer)
    return seen


def test_gammu(runner, program, work):
    if shutil.which("gammu") is None:
        raise Failure("gammu is not installed")
    module = boot(runner, program, work)
    try:
        device = module.uart(1)
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            port = RawPort(device)
            try:
                ready_to_dial(port)
            finally:
                port.close()
            # gammu dials "ATDT<number>;".
            status, out = gammu(work, device, "dialvoice", "+4930123")
            if status != 0:
                raise Failure("gammu dialvoice exited %d: %s" % (status, out))
            wait_world(control, "calls", r"call=1,out,0,\+4930123")
            # AT+CHUP is not a command of the module: gammu falls back to ATH.
            status, out = gammu(work, device, "cancelcall")
            if status != 0:
                raise Failure("gammu cancelcall exited %d: %s" % (status, out))
            wait_world(control, "calls", r"^count=0")
            command(control, "call +15550003")
            wait_world(control, "calls", r"call=1,in,4,")
            status, out = gammu(work, device, "answercall")
            if status != 0:
                raise Failure("gammu answercall exited %d: %s" % (status, out))
            wait_world(control, "calls", r"call=1,in,0,\+15550003")
            status, out = gammu(work, device, "cancelcall")
            if status != 0:
                raise Failure("gammu cancelcall of an answered call exited %d: %s" % (status, out))
            wait_world(control, "calls", r"^count=0")
            # USSD requests: no command of the module sends one (AT+CUSD is
            # not in its command table), so gammu fails cleanly.
            status, out = gammu(work, device, "getussd", "*100#")
            if status == 0:
                raise Failure("gammu getussd succeeded, but the module has no USSD request: %s" % out)
            sent = sent_lines(work)
            for want in ("ATDT+4930123;", "ATA", "ATH", "AT+CUSD=1"):
                if want not in sent:
                    raise Failure("gammu did not send %r: %r" % (want, sorted(sent)))
            # AT reply state 1 is OK; the others an error of some kind.
            refused = sorted(typed for typed, state in sent.items() if state != "1")
            sys.stdout.write("gammu's lines the module refuses: %s\n" % ", ".join(refused))
            for must_work in ("ATDT+4930123;", "ATA", "ATH"):
                if must_work in refused:
                    raise Failure("the module refused gammu's %r" % must_work)
        finally:
            control.close()
    finally:
        module.stop()


def main():
    return run_named_test({"at": test_at, "audio": test_audio, "gammu": test_gammu}, __doc__, "call ")


if __name__ == "__main__":
    sys.exit(main())
