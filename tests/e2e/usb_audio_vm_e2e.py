#!/usr/bin/env python3
"""End-to-end test of the USB audio function with Linux's USB audio driver.

Boots the virtual module provisioned with the USB composition that carries
the audio function (--usb-enum 1) and a small Linux VM (tools/usbvm) on its
USB port, where snd-usb-audio binds the function: ALSA's `aplay -l` and
`arecord -l` list the card with its playback and capture devices. An
incoming call with a 440 Hz far end (run/downlink.wav) is answered on the
AT port; then, in the VM, `arecord` captures 4 s from the card while
`aplay` plays a 900 Hz tone to it. The capture must hold the far end's
tone and the module's uplink (run/uplink.wav) the VM's: sox measures the
frequency and level, and the tone fitted per 100 ms must stand above the
rest by a stated margin; a silent, gapped or garbled path fails. Then an
outgoing call rings: the VM captures 7 s of the module's ring pattern
(450 Hz for 1 s, then about 5 s of silence) until the far end answers.

usage: usb_audio_vm_e2e.py <virtual-module> <source dir> <work dir> [runner...]
"""
import gzip
import math
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "control"))

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, control_command, run_kept  # noqa: E402
from control import Control  # noqa: E402

VM_TIMEOUT_S = 180
FAR_HZ = 440
HOST_HZ = 900
HOST_SECONDS = 3.0
RING_HZ = 450
# The tone fitted per 100 ms against the rest (measured: the capture, the
# uplink and the ring pattern all above 75 dB; a gap of a few milliseconds
# in one window of the stretch brings it below 25 dB).
CAPTURE_SNR_DB = 25
UPLINK_SNR_DB = 25
# The VM's ALSA runs on the host's real clock and the module on its paced
# one: on a loaded host a period now and then comes late (an underrun) and
# leaves a gap. What is checked is the content, not the host's speed: the
# tone's frequency over the whole stretch, and at least half of its 20 ms
# windows carrying the tone cleanly (a gap spoils only the windows it
# falls in; measured on a host loaded three times over its cores: 72 %).
CLEAN_SHARE = 0.5


def write_tone_wav(path, hz, seconds, rate=8000, amplitude=8000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(amplitude * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(int(rate * seconds))))


def cpio_newc(files):
    """A cpio archive (newc) of {name: bytes}, regular files of mode 0644."""
    out = b""
    for ino, (name, data) in enumerate(list(files.items()) + [("TRAILER!!!", b"")], 1):
        mode = 0o100644 if data or name != "TRAILER!!!" else 0
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        head = b"070701" + b"".join(b"%08X" % v for v in fields) + name.encode() + b"\0"
        out += head + b"\0" * (-len(head) % 4) + data + b"\0" * (-len(data) % 4)
    return out


def sox_frequency(path, trim):
    out = subprocess.run(["sox", path, "-n", "trim"] + trim.split() + ["stat"], capture_output=True,
                         text=True).stderr
    rough = re.search(r"Rough\s+frequency:\s+(-?\d+)", out)
    rms = re.search(r"RMS\s+amplitude:\s+([0-9.]+)", out)
    return (int(rough.group(1)) if rough else -1, float(rms.group(1)) if rms else 0.0)


def samples_of(path):
    with wave.open(path, "rb") as w:
        n = w.getnframes()
        return struct.unpack("<%dh" % n, w.readframes(n))


def tone_snr(samples, hz, rate=8000, window=800):
    """dB of a tone of `hz` over what is not it, the tone fitted (amplitude
    and phase) in each window of 100 ms, so that a gap shifting the phase
    costs only its own window."""
    signal = noise = 0.0
    cos = [math.cos(2 * math.pi * hz * i / rate) for i in range(window)]
    sin = [math.sin(2 * math.pi * hz * i / rate) for i in range(window)]
    for start in range(0, len(samples) - window + 1, window):
        x = samples[start:start + window]
        a = 2 * sum(v * c for v, c in zip(x, cos)) / window
        b = 2 * sum(v * s for v, s in zip(x, sin)) / window
        fit = [a * c + b * s for c, s in zip(cos, sin)]
        signal += sum(f * f for f in fit)
        noise += sum((v - f) ** 2 for v, f in zip(x, fit))
    return 10 * math.log10(signal / max(noise, 1.0)) if signal > 0 else -99.0


def clean_windows(samples, hz, window=160):
    """The tone's dB in each 20 ms window, and the share of windows above
    the threshold."""
    snrs = [tone_snr(samples[at:at + window], hz, window=window) for at in range(0, len(samples) - window + 1, window)]
    clean = sum(1 for snr in snrs if snr >= CAPTURE_SNR_DB)
    return snrs, (clean / len(snrs) if snrs else 0.0)


def section(console, name, nth=0):
    found = re.findall(r"USBVM-%s-BEGIN\r?\n(.*?)USBVM-%s-END" % (name, name), console, re.S)
    return found[nth] if len(found) > nth else ""


def capture_of(console, nth, path):
    """The nth capture of the VM's console written as a WAV file."""
    data = bytes(int(b, 16) for b in section(console, "CAPTURE", nth).split())
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(data)
    return len(data)


def expect(port, typed, wanted, timeout=10.0):
    return port.exchange(typed + b"\r", wanted, timeout)


class Vm:
    """The VM on the module's USB port, its console read as it comes."""

    def __init__(self, source, run_dir, extra, log_path):
        self.log_path = log_path
        self.proc = subprocess.Popen([os.path.join(source, "tools", "usbvm", "run.sh"), "--initrd-extra", extra,
                                      "--append", "usbvm=audio", run_dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.console = b""

    def read(self, wait=0.2):
        ready, _, _ = select.select([self.proc.stdout], [], [], wait)
        if ready:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            self.console += chunk
            return bool(chunk)
        return False

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        while text not in self.console:
            if time.monotonic() > end:
                raise Failure("the VM did not show %r within %d s:\n%s" % (text, timeout, self.text()[-3000:]))
            if not self.read() and self.proc.poll() is not None:
                raise Failure("the VM ended before %r:\n%s" % (text, self.text()[-3000:]))

    def type_line(self, text):
        self.proc.stdin.write(text + b"\n")
        self.proc.stdin.flush()

    def finish(self, timeout):
        end = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < end:
            self.read()
        while self.read(0):
            pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the VM did not end within %d s:\n%s" % (timeout, self.text()[-3000:]))

    def text(self):
        return self.console.decode(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        with open(self.log_path, "w") as f:
            f.write(self.text())


def check_cards(console):
    cards = section(console, "CARDS")
    if "card 0:" not in cards or cards.count("device 0:") < 2:
        raise Failure("ALSA does not list the module's card for playback and capture:\n%s" % cards)
    return cards


def check_capture(console, work):
    path = os.path.join(work, "capture.wav")
    size = capture_of(console, 0, path)
    if size < 8000 * 2 * 2:
        raise Failure("the capture holds %d bytes, less than 2 s:\n%s" % (size, section(console, "AUDIOLOG")))
    hz, rms = sox_frequency(path, "1 2")
    snrs, share = clean_windows(samples_of(path)[8000:], FAR_HZ)
    if abs(hz - FAR_HZ) > 15 or rms < 0.05 or share < CLEAN_SHARE:
        raise Failure("the capture is not the far end's %d Hz: %d Hz, RMS %.3f, %d%% of 20 ms windows clean"
                      % (FAR_HZ, hz, rms, 100 * share))
    return hz, max(snrs)


def check_uplink(folder):
    path = os.path.join(folder, "uplink.wav")
    if not os.path.exists(path):
        raise Failure("no uplink recorded")
    # The VM's tone arrives some time after the answer, amid the
    # microphone's silence: the stretch from its first to its last sample.
    samples = samples_of(path)
    sounding = [i for i, v in enumerate(samples) if v != 0]
    if not sounding or sounding[-1] - sounding[0] < HOST_SECONDS * 8000 * 0.8:
        raise Failure("the uplink holds %d samples of the VM's tone, less than 80%% of what it played"
                      % ((sounding[-1] - sounding[0]) if sounding else 0))
    stretch = os.path.join(os.path.dirname(path), "uplink-tone.wav")
    with wave.open(stretch, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack("<%dh" % (sounding[-1] - sounding[0]), *samples[sounding[0]:sounding[-1]]))
    hz, rms = sox_frequency(stretch, "0")
    snrs, share = clean_windows(samples[sounding[0]:sounding[-1]], HOST_HZ)
    os.remove(stretch)
    if abs(hz - HOST_HZ) > 20 or rms < 0.05 or share < CLEAN_SHARE:
        raise Failure("the uplink does not carry the VM's %d Hz: %d Hz, RMS %.3f, %d%% of 20 ms windows clean"
                      % (HOST_HZ, hz, rms, 100 * share))
    return hz, max(snrs)


def check_ring(console, work):
    """While an outgoing call rings the card carries the module's ring
    pattern: 450 Hz for a second, then about 5 s of silence. The capture
    lasts 7 s, so it holds one whole burst followed by silence wherever the
    pattern stood when it began."""
    path = os.path.join(work, "ring.wav")
    size = capture_of(console, 1, path)
    if size < 6 * 8000 * 2:
        raise Failure("the ring capture holds %d bytes:\n%s" % (size, section(console, "AUDIOLOG", 1)))
    samples = samples_of(path)
    windows = [tone_snr(samples[at:at + 800], RING_HZ) for at in range(0, len(samples) - 799, 800)]
    ringing = [snr > CAPTURE_SNR_DB for snr in windows]
    runs, start = [], None
    for i, on in enumerate(ringing + [False]):
        if on and start is None:
            start = i
        elif not on and start is not None:
            # A late period of the VM's ALSA (see CLEAN_SHARE) splits a
            # burst: pieces at most 300 ms apart are one burst.
            if runs and start - runs[-1][1] <= 3:
                runs[-1] = (runs[-1][0], i)
            else:
                runs.append((start, i))
            start = None
    # A whole burst: 1 s, 7 to 14 windows of 100 ms (window edges, and a
    # late period lengthening or an overrun shortening it; one cut by the
    # capture's start or end is shorter), with a second of silence after it,
    # or before it when the capture ends first.
    def quiet(first_window, count):
        part = samples[first_window * 800:(first_window + count) * 800]
        return first_window >= 0 and len(part) == count * 800 and all(abs(v) <= 200 for v in part)

    for first, end in runs:
        if end >= len(windows) or not 7 <= end - first <= 14:
            continue
        if quiet(end + 1, 10) or quiet(first - 11, 10):
            return max(windows[first:end])
    raise Failure("no whole 1 s burst of %d Hz followed by silence in the ring capture (runs of 100 ms windows "
                  "above %d dB: %s)" % (RING_HZ, CAPTURE_SNR_DB, runs))


def wait_capture(vm, n, timeout):
    end = time.monotonic() + timeout
    while vm.console.count(b"USBVM-CAPTURE-END") < n:
        if time.monotonic() > end:
            raise Failure("the VM's capture %d did not come within %d s:\n%s" % (n, timeout, vm.text()[-3000:]))
        if not vm.read() and vm.proc.poll() is not None:
            raise Failure("the VM ended before its capture %d:\n%s" % (n, vm.text()[-3000:]))


def test(runner, program, source, work, keep):
    for tool in ("sox", "aplay", "qemu-system-x86_64"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
            raise Failure("%s not found (tools/setup.sh installs it)" % tool)
    tone = os.path.join(work, "tone.wav")
    write_tone_wav(tone, HOST_HZ, HOST_SECONDS)
    extra = os.path.join(work, "tone.cpio.gz")
    with open(tone, "rb") as f:
        archive = cpio_newc({"tone.wav": f.read()})
    with open(extra, "wb") as f:
        f.write(gzip.compress(archive))
    run_dir = os.path.join(work, "run")
    module = Module(runner, program, run_dir, os.path.join(work, "console-1.txt"), extra=["--usb-enum", "1"])
    vm = None
    try:
        module.wait_ready()
        module.wait_for("stage4 over", BOOT_TIMEOUT_S)
        module.wait_registered()
        write_tone_wav(os.path.join(run_dir, "downlink.wav"), FAR_HZ, 10.0)
        vm = Vm(source, run_dir, extra, os.path.join(work, "console-vm.txt"))
        vm.wait_for(b"USBVM: audio ready", 120)
        cards = check_cards(vm.text())
        control = Control(os.path.join(run_dir, "control"))
        port = RawPort(module.uart(1))
        try:
            control_command(control, "call +15550001")
            port.exchange(b"", b"RING", 15)
            got = expect(port, b"ATA", b"OK\r\n")
            if b"ERROR" in got:
                raise Failure("ATA answered %r" % got)
            time.sleep(1.0)
            vm.type_line(b"duplex")
            wait_capture(vm, 1, 60)
            control_command(control, "hangup")
            port.exchange(b"", b'+CIEV: "SOUNDER",0', 15)
            # The first call's uplink, kept before the second call's voice
            # path (once its far end answers) opens run/uplink.wav anew. The
            # module writes the file's header with every block, so it is
            # whole at any moment.
            if os.path.exists(os.path.join(run_dir, "uplink.wav")):
                shutil.copy(os.path.join(run_dir, "uplink.wav"), os.path.join(work, "uplink.wav"))
            # An outgoing call that rings until the far end answers.
            control_command(control, "farend ring")
            got = expect(port, b"ATD5550102;", b"OK\r\n")
            if b'+CIEV: "SOUNDER",1' not in got:
                port.exchange(b"", b'+CIEV: "SOUNDER",1', 15)
            vm.type_line(b"capture")
            wait_capture(vm, 2, 60)
            control_command(control, "answer")
            time.sleep(0.5)
            expect(port, b"ATH", b"OK\r\n")
            vm.type_line(b"end")
            vm.finish(60)
        finally:
            port.close()
        console = vm.text()
        sys.stdout.write("ALSA lists:\n%s" % cards)
        captured = check_capture(console, work)
        sent = check_uplink(work)
        ring = check_ring(console, work)
        sys.stdout.write("captured %d Hz (%.1f dB) from the call's downlink, the uplink carries %d Hz (%.1f dB)\n"
                         % (captured + sent))
        sys.stdout.write("the ring pattern of an outgoing call: %d Hz (%.1f dB)\n" % (RING_HZ, ring))
    finally:
        if vm is not None:
            vm.close()
        module.stop()
        # For a person to listen to: what the VM captured and what the
        # module sent into the call.
        for name in ("capture.wav", "ring.wav", "uplink.wav"):
            if os.path.exists(os.path.join(work, name)):
                shutil.copy(os.path.join(work, name), keep)
        for leftover in (extra + ".joined",):
            if os.path.exists(leftover):
                os.remove(leftover)


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    program, source, keep = sys.argv[1], sys.argv[2], sys.argv[3]
    runner = sys.argv[4:]
    return run_kept("usbaudio", keep, "e2e-usbaudio-", lambda work: test(runner, program, source, work, keep))


if __name__ == "__main__":
    sys.exit(main())
