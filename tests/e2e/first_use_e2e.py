#!/usr/bin/env python3
"""What a new user meets first: run.sh's options, the set-up, a chosen
application image, the console and the control socket.

usage: first_use_e2e.py <test> <virtual-module> <source dir> <build dir> <work dir> [runner...]

tests:
  options   ./run.sh --help prints every option with its meaning and default
            at once (from a copy of the checkout without the set-up script,
            so nothing but the text can have run), with status 0, the same
            text as the module's own --help; bad values name the option and
            what it takes, a value that is itself an option is refused
  setup     tools/setup.sh, run with an empty HOME, remembers that it
            finished: run again it asks the package database nothing; a
            change of the script makes it check again. run.sh's lighter
            set-up (--no-chip) neither asks about the chip's cross compiler
            nor fetches the codec sources, and its stamp does not make
            test.sh's full set-up skip them
  appimage  --app-image with a missing, damaged or foreign file is an error
            before anything starts; a run folder programmed before says that
            it keeps its image when given another one, and nothing when given
            the one it holds
  console   a normal boot, registered on the network, shows no error line,
            no modem calls and nothing unprintable by default; --console full
            shows the modem calls
  control   the control socket takes sim=N before the command too, "help"
            answers one line per command, a refused value is named;
            AT+ZCFG="msclass" reads a class within the setting's range; the
            Bluetooth RF test's test mode starts on the booted module
  launcher  ./run.sh starts the module with every option passed on (through
            the host runner where the kernel cannot run 32-bit programs)
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, run_kept  # noqa: E402

OPTION_TIMEOUT_S = 60  # a refused option is answered before anything starts


def usage_options(text):
    """The option names the usage text describes, in order."""
    return re.findall(r"^  (--[a-z-]+)", text, re.M)


def run(argv, timeout=OPTION_TIMEOUT_S, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **kwargs)


class Control:
    """A client of the control socket that reads answers of several lines."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(path)
        self.buffer = b""

    def line(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(4096)
            if not data:
                raise Failure("the module closed the control socket")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def command(self, text):
        """One command; the lines of its answer, the final OK or ERROR last."""
        self.sock.sendall(text.encode() + b"\n")
        lines = [self.line()]
        while not lines[-1].startswith(("OK", "ERROR")):
            lines.append(self.line())
        return lines

    def close(self):
        self.sock.close()


# ---- options ----

BAD_VALUES = [
    # (arguments, what the refusal must name)
    (["--clock", "fast"], ["--clock fast", "paced", "real"]),
    (["--boot-mode", "factory"], ["--boot-mode factory", "normal", "calib"]),
    (["--trace-port", "uart2"], ["--trace-port uart2", "file", "dhost"]),
    (["--host-stalls", "x"], ["--host-stalls x", "ONE_IN:MAX_US"]),
    (["--host-stalls", "5:0"], ["--host-stalls 5:0", "ONE_IN:MAX_US"]),
    (["--console", "loud"], ["--console loud", "brief", "full", "off"]),
    (["--usb-enum", "7"], ["--usb-enum 7", "0, 1 or 2"]),
    (["--run-dir", "--exit-after-boot"], ["--run-dir", "--exit-after-boot", "DIR"]),
    (["--app-image"], ["--app-image needs a value"]),
    (["--colour"], ["unknown option '--colour'"]),
]


def test_options(runner, program, source, build, work):
    # A copy of the checkout with nothing but run.sh and the options' text:
    # --help must need neither the set-up (absent here) nor a build.
    bare = os.path.join(work, "checkout")
    os.makedirs(os.path.join(bare, "sim", "module"))
    shutil.copy(os.path.join(source, "run.sh"), bare)
    shutil.copy(os.path.join(source, "sim", "module", "usage.txt"), os.path.join(bare, "sim", "module"))
    helped = run([os.path.join(bare, "run.sh"), "--help"], timeout=10)
    if helped.returncode != 0 or helped.stderr:
        raise Failure("./run.sh --help: status %d, stderr %r" % (helped.returncode, helped.stderr))
    text = helped.stdout
    options = usage_options(text)
    own = run(runner + [program, "--help"])
    if own.returncode != 0 or own.stdout != text:
        raise Failure("the module's --help (status %d) differs from run.sh's:\n%s" % (own.returncode, own.stdout))
    for option in ["--help", "--run-dir", "--exit-after-boot", "--console", "--clock", "--host-stalls",
                   "--trace-port", "--boot-mode", "--imei", "--serial", "--usb-enum", "--app-image",
                   "--gnss-receiver", "--bt-controller"]:
        if option not in options:
            raise Failure("--help does not describe %s:\n%s" % (option, text))
    # Every option with a value names its default.
    for block in re.split(r"\n(?=  --)", text):
        name = block.split()[0]
        if name.startswith("--") and re.match(r"  --[a-z-]+ [A-Z]|  --[a-z-]+ [a-z0-9]+\|", block) and \
                "default" not in block:
            raise Failure("--help gives no default for %s" % name)
    for args, named in BAD_VALUES:
        refused = run(runner + [program, "--run-dir", os.path.join(work, "never")] + args)
        if refused.returncode != 2:
            raise Failure("%s: status %d, not 2 (%s)" % (" ".join(args), refused.returncode, refused.stderr))
        for part in named:
            if part not in refused.stderr:
                raise Failure("%s: the refusal does not name %r: %s" % (" ".join(args), part, refused.stderr))
        if os.path.exists(os.path.join(work, "never")):
            raise Failure("%s: the module started before refusing" % " ".join(args))


# ---- setup ----

def test_setup(runner, program, source, build, work):
    # A copy of the script in a checkout of its own, so its stamp is the
    # test's; the source folders it checks are those the build uses.
    lwip_cache, curl_cache, codec_cache = source_caches()
    checkout = os.path.join(work, "checkout")
    os.makedirs(os.path.join(checkout, "tools"))
    script = os.path.join(checkout, "tools", "setup.sh")
    shutil.copy(os.path.join(source, "tools", "setup.sh"), script)
    # A package query or a source fetch of a run would show in this log.
    shims = os.path.join(work, "shims")
    os.makedirs(shims)
    log = os.path.join(work, "queries.log")
    for tool in ("dpkg-query", "apt-get"):
        real = shutil.which(tool)
        with open(os.path.join(shims, tool), "w") as f:
            f.write("#!/bin/sh\necho %s \"$@\" >> %s\nexec %s \"$@\"\n" % (tool, log, real))
        os.chmod(os.path.join(shims, tool), 0o755)
    env = {"PATH": shims + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "",
           "LWIP_CACHE": lwip_cache, "CURL_CACHE": curl_cache, "CODEC_CACHE": codec_cache}
    # run.sh's set-up is given a codec cache of its own, empty: it must leave
    # it so.
    no_codecs = os.path.join(work, "no-codecs")
    os.makedirs(no_codecs)

    def setup(what, *args):
        if os.path.exists(log):
            os.unlink(log)
        run_env = dict(env, CODEC_CACHE=no_codecs) if "--no-chip" in args else env
        done = run([script] + list(args), timeout=600, env=run_env)
        if done.returncode != 0:
            raise Failure("%s: tools/setup.sh failed (%d):\n%s%s" % (what, done.returncode, done.stdout, done.stderr))
        return open(log).read() if os.path.exists(log) else ""

    first = setup("first run of run.sh's set-up", "--no-chip")
    if "dpkg-query" not in first:
        raise Failure("the first run asked nothing about the packages")
    if "gcc-arm-none-eabi" in first or os.listdir(no_codecs) or "apt-get source" in first:
        raise Failure("run.sh's set-up asked for what only the chip build needs:\n%s" % first[-500:])
    if not os.path.exists(os.path.join(checkout, ".setup-done")):
        raise Failure("the first run left no stamp in the checkout")
    again = setup("second run of run.sh's set-up", "--no-chip")
    if again:
        raise Failure("the second run asked again although nothing changed:\n%s" % again[:500])
    full = setup("test.sh's set-up after run.sh's")
    if "dpkg-query" not in full or "gcc-arm-none-eabi" not in full:
        raise Failure("test.sh's set-up took run.sh's lighter stamp for its own:\n%s" % full[:500])
    for what, args in [("run.sh's set-up after test.sh's", ["--no-chip"]), ("test.sh's set-up again", [])]:
        again = setup(what, *args)
        if again:
            raise Failure("%s asked again although nothing changed:\n%s" % (what, again[:500]))
    with open(script, "a") as f:
        f.write("# a change\n")
    changed = setup("run after a change")
    if "dpkg-query" not in changed:
        raise Failure("a changed script did not check the packages again")


def source_caches():
    """The set-up's cache folders of lwIP, curl and the chip's codecs as this
    environment names them (the builds found their sources there)."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ.get("HOME", ""), ".cache")
    return (os.environ.get("LWIP_CACHE", os.path.join(base, "lwip")),
            os.environ.get("CURL_CACHE", os.path.join(base, "curl")),
            os.environ.get("CODEC_CACHE", os.path.join(base, "codecs")))


# ---- appimage ----

def patched_image(source, target, offset_from_end):
    """A copy of `source` with one byte changed and its CRC made right again."""
    data = bytearray(open(source, "rb").read())
    data[len(data) - offset_from_end] ^= 0x5A
    data[8:12] = b"\0\0\0\0"
    data[8:12] = (zlib.crc32(bytes(data)) & 0xFFFFFFFF).to_bytes(4, "little")
    with open(target, "wb") as f:
        f.write(data)


def test_appimage(runner, program, source, build, work):
    image = os.path.join(build, "tests", "appimg", "test_app.img")
    damaged = os.path.join(work, "damaged.img")
    data = bytearray(open(image, "rb").read())
    data[len(data) // 2] ^= 0xFF
    open(damaged, "wb").write(data)
    short = os.path.join(work, "short.img")
    open(short, "wb").write(bytes(data[:200]))
    foreign = os.path.join(work, "notes.txt")
    open(foreign, "w").write("not an image\n")
    cases = [(os.path.join(work, "missing.img"), "no such file"), (damaged, "damaged: its CRC"),
             (short, "damaged"), (foreign, "not an application image"), (work, "not a file")]
    for path, why in cases:
        run_dir = os.path.join(work, "never")
        refused = run(runner + [program, "--run-dir", run_dir, "--app-image", path, "--exit-after-boot"])
        if refused.returncode == 0 or why not in refused.stderr or path not in refused.stderr:
            raise Failure("--app-image %s: status %d, %r (wanted %r)" % (path, refused.returncode, refused.stderr,
                                                                          why))
        if os.path.exists(run_dir):
            raise Failure("--app-image %s: the module started before refusing" % path)
    # A folder programmed with the image, started again with it and with
    # another valid one.
    other = os.path.join(work, "other.img")
    patched_image(image, other, 1)
    run_dir = os.path.join(work, "run")
    for n, (chosen, said) in enumerate([(image, False), (image, False), (other, True)]):
        booted = run(runner + [program, "--run-dir", run_dir, "--app-image", chosen, "--exit-after-boot"],
                     timeout=120)
        open(os.path.join(work, "console-%d.txt" % (n + 1)), "w").write(booted.stdout + booted.stderr)
        if booted.returncode != 0:
            raise Failure("boot %d with %s: status %d" % (n + 1, chosen, booted.returncode))
        says = "keeps the application image it has" in booted.stdout
        if says != said or (said and ("--run-dir" not in booted.stdout or "flash-internal.img" not in booted.stdout)):
            raise Failure("boot %d with %s: %s" % (n + 1, chosen, booted.stdout[:2000]))


# ---- console ----

CONSOLE_LINE = re.compile(r"^\s*\d+\.\d{3} ([EWIDV]) (.{4}) ")


def console_facts(text):
    levels = {}
    errors = []
    for line in text.splitlines():
        m = CONSOLE_LINE.match(line)
        if m:
            levels[m.group(1)] = levels.get(m.group(1), 0) + 1
            if m.group(1) == "E":
                errors.append(line)
    return levels, errors


HOST_LINE = re.compile(r"^(virtual module: |uart\d: |dhost: |control: |sd: |-- |modem: )")


def broken_lines(text):
    """Console lines that are neither the module's own nor whole trace
    records (a record's text carrying a line end splits it)."""
    return [line for line in text.splitlines() if not CONSOLE_LINE.match(line) and not HOST_LINE.match(line)]


def boot_and_register(runner, program, run_dir, log, extra=()):
    module = Module(runner, program, run_dir, log, extra=list(extra))
    try:
        module.wait_ready()
        module.wait_registered()
        # An AT command of the kind that calls the modem, as a user types it,
        # and the Bluetooth RF test, whose stack log carries line ends.
        port = RawPort(module.uart(1))
        try:
            port.exchange(b"AT+COPS?\r", b"OK\r\n")
            port.exchange(b"AT+VTBTTEST=TESTMODE,2\r", b"OK\r\n", timeout=30)
            port.exchange(b"AT+VTBTTEST=TESTMODE,0\r", b"OK\r\n", timeout=30)
        finally:
            port.close()
    finally:
        module.stop()
    with open(log, "rb") as f:
        return f.read()


def test_console(runner, program, source, build, work):
    raw = boot_and_register(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    bad = sorted(set(b for b in raw if (b < 0x20 and b not in b"\n") or b == 0x7F))
    if bad:
        raise Failure("the console carried unprintable bytes %s" % ["0x%02x" % b for b in bad])
    text = raw.decode("utf-8")  # a stray byte of binary data would not decode
    levels, errors = console_facts(text)
    if errors:
        raise Failure("a normal boot printed error lines:\n%s" % "\n".join(errors[:20]))
    if "RPC: " in text:
        raise Failure("the default console shows the modem calls")
    if levels.get("D") or levels.get("V"):
        raise Failure("the default console shows debug records: %s" % levels)
    for needed in ("AT port uart1 ready", "kernel running: ", "modem started"):
        if needed not in text:
            raise Failure("the default console lacks %r" % needed)
    full = boot_and_register(runner, program, os.path.join(work, "run"), os.path.join(work, "console-2.txt"),
                             ["--console", "full"]).decode("utf-8")
    full_levels, _ = console_facts(full)
    if "RPC: send call" not in full or not full_levels.get("D"):
        raise Failure("--console full does not show the modem calls (levels %s)" % full_levels)
    for shown, name in ((text, "the default console"), (full, "--console full")):
        broken = broken_lines(shown)
        if broken:
            raise Failure("%s has lines that are no whole record:\n%s" % (name, "\n".join(broken[:10])))
    if not re.search(r"^\s*[\d.]+ D BT   ", full, re.M):
        raise Failure("--console full shows no Bluetooth stack log under its tag")


# ---- control ----

def test_control(runner, program, source, build, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"),
                    extra=["--gnss-receiver"])
    try:
        # UART3 is the GNSS receiver's, not a link: the AT port's line is the sign.
        module.wait_for("AT port uart1 ready", BOOT_TIMEOUT_S)
        control = Control(os.path.join(module.run_dir, "control"))
        try:
            for line in ("sim=1 status", "status sim=1"):
                answer = control.command(line)
                if len(answer) != 1 or not answer[0].startswith("OK ") or " sim=1 " not in answer[0]:
                    raise Failure("%r answered %r" % (line, answer))
            helped = control.command("help")
            if helped[-1] != "OK" or len(helped) < 30:
                raise Failure("help answered %d lines: %r" % (len(helped), helped[:3]))
            names = [line.split(" ", 1)[0] for line in helped[:-1]]
            for name in ("help", "status", "signal", "gnss", "sim", "wifi", "stk"):
                if names.count(name) != 1:
                    raise Failure("help has %d lines for %s" % (names.count(name), name))
            if len(helped) - 1 != len(set(names)):
                raise Failure("help has more lines than commands: %r" % names)
            one = control.command("help signal")
            if len(one) != 1 or not one[0].startswith("OK signal "):
                raise Failure("help signal answered %r" % one)
            for line, named in [("gnss fix 91 0 0", "latitude 91: "), ("gnss fix 0 181 0", "longitude 181: "),
                                ("signal 0x10 -10 -70 5", "rsrp 0x10: "), ("signal -100 -10 -70 31", "sinr 31: "),
                                ("cell 1 2 504 1", "pci 504: "), ("reg home 300", "reject-cause 300: "),
                                ("pin open", "state open: "), ("gpio 40", "line 40: ")]:
                answer = control.command(line)
                if len(answer) != 1 or not answer[0].startswith("ERROR " + named) or "usage: " not in answer[0]:
                    raise Failure("%r answered %r, which does not name %r" % (line, answer, named))
        finally:
            control.close()
        port = RawPort(module.uart(1))
        try:
            got = port.exchange(b'AT+ZCFG="msclass"\r', b"OK\r\n")
            m = re.search(rb'\+ZCFG: "msclass",(\d+)', got)
            if m is None or not 1 <= int(m.group(1)) <= 12:
                raise Failure('AT+ZCFG="msclass" answered %r' % got)
            # The guide's word on the Bluetooth application task: it runs
            # from start-up, so the RF test's test mode starts.
            for command in (b"AT+VTBTTEST=TESTMODE,2", b"AT+VTBTTEST=TESTMODE,0"):
                got = port.exchange(command + b"\r", b"OK\r\n", timeout=30)
                if b"+VTBTTEST:OK" not in got:
                    raise Failure("%s answered %r" % (command.decode(), got))
        finally:
            port.close()
    finally:
        module.stop()


# ---- launcher ----

def test_launcher(runner, program, source, build, work):
    env = dict(os.environ, FW_BUILD_DIR=build)
    run_dir = os.path.join(work, "run")
    booted = run([os.path.join(source, "run.sh"), "--run-dir", run_dir, "--exit-after-boot", "--serial", "E2E-RUNSH"],
                 timeout=300, env=env, cwd=work)
    open(os.path.join(work, "console-1.txt"), "w").write(booted.stdout + booted.stderr)
    if booted.returncode != 0 or "kernel running: " not in booted.stdout or "serial E2E-RUNSH" not in booted.stdout:
        raise Failure("./run.sh --run-dir ... --exit-after-boot: status %d" % booted.returncode)
    refused = run([os.path.join(source, "run.sh"), "--clock", "fast"], timeout=300, env=env, cwd=work)
    if refused.returncode != 2 or "--clock fast" not in refused.stderr:
        raise Failure("./run.sh --clock fast: status %d, %r" % (refused.returncode, refused.stderr))


TESTS = {"options": test_options, "setup": test_setup, "appimage": test_appimage, "console": test_console,
         "control": test_control, "launcher": test_launcher}


def main():
    if len(sys.argv) < 6 or sys.argv[1] not in TESTS:
        sys.stderr.write(__doc__)
        return 2
    name, program, source, build, keep = sys.argv[1:6]
    runner = sys.argv[6:]
    return run_kept("first use " + name, keep, "e2e-first-%s-" % name,
                    lambda work: TESTS[name](runner, program, source, build, work),
                    failures=(Failure, subprocess.TimeoutExpired))


if __name__ == "__main__":
    sys.exit(main())
