#!/usr/bin/env python3
"""End-to-end tests of the virtual module over its AT port.

Starts the virtual module (on the real clock) in a fresh temporary run
directory (its consoles are copied to <work dir> afterwards),
waits for its UART links (<run dir>/uart1..3) and drives uart1 with the
chat program of ppp, as a dial-up client would.

usage: module_e2e.py <test> <virtual-module> <work dir> [runner...]

tests:
  ports    the module serves its three UARTs on pseudo-terminals that take
           bytes; the links go when it stops
  session  one chat session: AT, ATE0, ATV0, AT+CMEE=2, ATS3?, AT&W, ATZ, AT&V
  profile  ATE0 ATV0 AT&W, restart in the same run directory, and the saved
           profile answers (no echo, numeric result codes)
  badinput over-long lines, too many parameters, an unterminated quote and
           binary garbage get their documented answers (or none) and the
           port keeps answering
  early    a command typed before the console's "AT port uart1 ready" does
           not spoil the first one after it, which is answered at once
  control  a control-socket client that sends commands and never reads the
           answers is disconnected while a second client keeps its answers,
           and SIGINT stops the module while the first is still connected
"""

import fcntl
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHAT_DIR = os.path.join(HERE, "chat")
CHAT_CANDIDATES = ["/usr/sbin/chat", "/sbin/chat"]

# Until the console says the AT port is ready. A first run also programs the
# factory image, and on a loaded host (the suite beside a build, or a stress
# run) the start-up takes several times its usual few seconds.
BOOT_TIMEOUT_S = 60
STOP_GRACE_S = 5  # then the power is cut (SIGKILL); the flash files keep what was written
CHAT_TIMEOUT_S = 40
REGISTER_TIMEOUT_S = 60


class Failure(Exception):
    pass


def find_chat():
    for path in CHAT_CANDIDATES:
        if os.access(path, os.X_OK):
            return path
    found = shutil.which("chat")
    if found:
        return found
    raise Failure("chat not found (Debian package ppp; tools/setup.sh installs it)")


class Module:
    """One run of the virtual module; its console goes to <work dir>/console-N.txt."""

    def __init__(self, runner, program, run_dir, log_path, extra=(), preexec=None):
        self.run_dir = run_dir
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(runner + [program, "--run-dir", run_dir] + list(extra), stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=preexec)
        self.clean_exit = None

    def console(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.console():
                return
            if self.proc.poll() is not None:
                raise Failure("the virtual module ended (%d) before '%s'" % (self.proc.returncode, text))
            time.sleep(0.1)
        raise Failure("no '%s' on the console within %d s" % (text, timeout))

    def uart(self, n):
        return os.path.join(self.run_dir, "uart%d" % n)

    def wait_ready(self):
        """The links exist, the kernel runs and the console said that the
        main AT port is ready (what a person waits for before typing)."""
        for n in (1, 2, 3):
            self.wait_for("uart%d: %s -> /dev/pts/" % (n, self.uart(n)), BOOT_TIMEOUT_S)
        self.wait_for("kernel running: ", BOOT_TIMEOUT_S)
        self.wait_for("AT port uart1 ready", BOOT_TIMEOUT_S)

    def wait_registered(self, timeout=REGISTER_TIMEOUT_S):
        """After wait_ready: the modem is registered on the network (+CEREG
        or +CREG stat 1, home, or 5, roaming), so that a dial or a context's
        activation does not race the start-up on a loaded host."""
        import re
        port = RawPort(self.uart(1))
        try:
            end = time.monotonic() + timeout
            while True:
                for query in (b"AT+CEREG?", b"AT+CREG?"):
                    got = port.exchange(query + b"\r", b"OK\r\n")
                    if re.search(rb"\+C(E)?REG: \d+,[15]\b", got):
                        return
                if self.proc.poll() is not None:
                    raise Failure("the virtual module ended (%d) before registering" % self.proc.returncode)
                if time.monotonic() > end:
                    raise Failure("the modem did not register within %d s: %r" % (timeout, got[-200:]))
                time.sleep(0.5)
        finally:
            port.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_GRACE_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.clean_exit = self.proc.returncode == 0
        self.log.close()


def open_port_exclusive(path, flags=0):
    """Opens a port of the module for this test alone: once open, no other
    (unprivileged) process can open the terminal and write into the test's
    session."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | flags)
    fcntl.ioctl(fd, termios.TIOCEXCL)
    return fd


def run_chat(module, script):
    """Runs chat with the given script on uart1; raises on failure."""
    chat = find_chat()
    fd = open_port_exclusive(module.uart(1))
    try:
        run = subprocess.run([chat, "-v", "-s", "-f", os.path.join(CHAT_DIR, script)], stdin=fd, stdout=fd,
                             stderr=subprocess.PIPE, text=True, timeout=CHAT_TIMEOUT_S)
    except subprocess.TimeoutExpired as expired:
        raise Failure("chat %s did not end within %d s:\n%s" % (script, CHAT_TIMEOUT_S, expired.stderr or ""))
    finally:
        os.close(fd)
    if run.returncode != 0:
        reasons = {3: "time-out", 4: "first ABORT string", 5: "second ABORT string", 6: "third ABORT string"}
        raise Failure("chat %s failed (%d, %s):\n%s" % (script, run.returncode,
                                                        reasons.get(run.returncode, "error"), run.stderr))
    return run.stderr


def check_ports(module):
    for n in (1, 2, 3):
        link = module.uart(n)
        if not os.path.islink(link):
            raise Failure("%s is not a symbolic link" % link)
        target = os.readlink(link)
        if not target.startswith("/dev/pts/") or not stat.S_ISCHR(os.stat(target).st_mode):
            raise Failure("%s -> %s is not a pseudo-terminal" % (link, target))
    # The port takes a burst without blocking the writer for long (the model
    # holds what the UART cannot take yet; the terminal buffers the rest).
    fd = open_port_exclusive(module.uart(1), os.O_NONBLOCK)
    try:
        burst = b"AT\r" * 300
        sent = 0
        end = time.monotonic() + 5
        while sent < len(burst) and time.monotonic() < end:
            _, writable, _ = select.select([], [fd], [], 0.5)
            if writable:
                sent += os.write(fd, burst[sent:])
        if sent != len(burst):
            raise Failure("uart1 took %d of %d bytes" % (sent, len(burst)))
    finally:
        os.close(fd)


def test_ports(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        # The factory put the test application image (tests/appimg) in its
        # flash window: start-up checks it, binds it and enters it.
        module.wait_for("APPS Find app image at 0x60260000", BOOT_TIMEOUT_S)
        check_ports(module)
    finally:
        module.stop()
    if module.clean_exit:
        left = [n for n in (1, 2, 3) if os.path.lexists(module.uart(n))]
        if left:
            raise Failure("links of uart%s left after a clean stop" % left)


def test_session(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        run_chat(module, "session.chat")
    finally:
        module.stop()


def test_profile(runner, program, work):
    run_dir = os.path.join(work, "run")
    first = Module(runner, program, run_dir, os.path.join(work, "console-1.txt"))
    try:
        first.wait_ready()
        run_chat(first, "save_profile.chat")
    finally:
        first.stop()
    second = Module(runner, program, run_dir, os.path.join(work, "console-2.txt"))
    try:
        second.wait_ready()
        if "factory programming" in second.console():
            raise Failure("the restart programmed a new flash image")
        run_chat(second, "check_profile.chat")
    finally:
        second.stop()


class RawPort:
    """uart1 opened raw by the test itself, for bytes chat cannot send."""

    def __init__(self, path):
        import tty
        self.fd = open_port_exclusive(path)
        tty.setraw(self.fd)
        # Bytes read past the end of what an exchange waited for (the start
        # of an unsolicited line that came in the same read): they belong to
        # the next exchange.
        self.pending = b""

    def close(self):
        os.close(self.fd)

    def exchange(self, data, expect, timeout=10.0):
        """Writes data and reads until `expect` arrived (or, with expect None,
        for one second); returns what was read up to the end of `expect`."""
        os.write(self.fd, data)
        got, self.pending = self.pending, b""
        end = time.monotonic() + (timeout if expect is not None else 1.0)
        while True:
            if expect is not None and expect in got:
                cut = got.index(expect) + len(expect)
                got, self.pending = got[:cut], got[cut:]
                return got
            if time.monotonic() >= end:
                break
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                got += os.read(self.fd, 65536)
        if expect is not None:
            raise Failure("sent %r..., expected %r, got %r" % (data[:40], expect, got[-200:]))
        return got


def test_badinput(runner, program, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        run_chat(module, "echo_off.chat")
        port = RawPort(module.uart(1))
        try:
            invalid = b"\r\n+CME ERROR: 58\r\n"  # CMEE 1, the default
            port.exchange(b'AT+CSCS="' + b"A" * 2100 + b'"\r', invalid)
            port.exchange(b"AT+CSCS=" + b"1," * 25 + b"1\r", invalid)
            port.exchange(b'AT+CSCS="GSM\r', invalid)
            quiet = port.exchange(b"\x00\xff\x13\x1b garbage \x80\x81\r", None)
            if b"OK" in quiet:
                raise Failure("a line without AT was answered: %r" % quiet)
            port.exchange(b"AT\r", b"\r\nOK\r\n")
        finally:
            port.close()
    finally:
        module.stop()


def test_early(runner, program, work):
    """A command typed before the console says the port is ready may be lost
    (the UART's FIFOs are reset when the firmware opens it); it must not
    spoil the next one, which is answered at once."""
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        end = time.monotonic() + BOOT_TIMEOUT_S
        while not os.path.lexists(module.uart(1)) and time.monotonic() < end:
            time.sleep(0.005)
        port = RawPort(module.uart(1))
        try:
            os.write(port.fd, b"AT\r")
            module.wait_for("AT port uart1 ready", BOOT_TIMEOUT_S)
            port.exchange(b"", None)  # whatever the early command got
            start = time.monotonic()
            port.exchange(b"AT\r", b"\r\nOK\r\n", timeout=2.0)
            if time.monotonic() - start > 1.0:
                raise Failure("the first command after the ready line took %.1f s" % (time.monotonic() - start))
        finally:
            port.close()
    finally:
        module.stop()


def test_control(runner, program, work):
    import socket
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    try:
        module.wait_ready()
        path = os.path.join(module.run_dir, "control")
        flooder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        reader = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        flooder.connect(path)
        reader.connect(path)
        reader.settimeout(30)
        reader_file = reader.makefile("r")
        flooder.setblocking(False)
        dropped = False
        for _ in range(20000):
            try:
                flooder.send(b"help\n" * 64)
            except BlockingIOError:
                select.select([], [flooder], [], 30)
            except (BrokenPipeError, ConnectionResetError):
                dropped = True
                break
            reader.sendall(b"status\n")
            if not reader_file.readline().startswith("OK "):
                raise Failure("the second client got no answer while the first did not read")
        if not dropped:
            raise Failure("a client that never reads its answers was not disconnected")
        # A second one that never reads, then the stop.
        stuck = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stuck.connect(path)
        stuck.sendall(b"help\n" * 2000)
        module.proc.send_signal(signal.SIGINT)
        try:
            module.proc.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("SIGINT did not stop the module while a control client left its answers unread")
        stuck.close()
        if "virtual module: stopped" not in module.console():
            raise Failure("the module did not stop cleanly")
    finally:
        module.stop()


TESTS = {"ports": test_ports, "session": test_session, "profile": test_profile, "badinput": test_badinput,
         "early": test_early, "control": test_control}


def control_command(control, text):
    """One line on the control socket (tools/control) that must answer OK."""
    answer = control.command(text)
    if answer != "OK":
        raise Failure("control %r answered %r" % (text, answer))


def run_kept(label, keep, prefix, body, failures=(Failure, subprocess.TimeoutExpired),
             kept=lambda name: name.startswith("console-")):
    """Runs body(work) in a fresh temporary directory; the files of it that
    `kept` selects (the consoles) are copied to `keep`, emptied first, for a
    person to read, their last lines shown on a failure. Prints "PASS <label>"
    or "FAIL <label>: <why>" and returns the exit status."""
    shutil.rmtree(keep, ignore_errors=True)
    os.makedirs(keep)
    work = tempfile.mkdtemp(prefix=prefix)
    status = 0
    try:
        body(work)
        sys.stdout.write("PASS %s\n" % label)
    except failures as failure:
        sys.stdout.write("FAIL %s: %s\n" % (label, failure))
        status = 1
    finally:
        for log in sorted(f for f in os.listdir(work) if kept(f)):
            shutil.copy(os.path.join(work, log), keep)
            if status:
                with open(os.path.join(work, log), errors="replace") as f:
                    sys.stdout.write("---- %s (last lines)\n%s\n" % (log, "".join(f.readlines()[-40:])))
        shutil.rmtree(work, ignore_errors=True)
    return status


def run_named_test(tests, usage, title=""):
    """The command line of an e2e script: <test> <virtual-module> <work dir>
    [runner...]. The test runs in a fresh temporary directory; its consoles
    are kept in <work dir> for a person to read, their last lines shown on a
    failure. Prints "PASS <title><test>" or "FAIL ..." and returns the exit
    status."""
    if len(sys.argv) < 4 or sys.argv[1] not in tests:
        sys.stderr.write(usage)
        return 2
    name, program, keep = sys.argv[1], sys.argv[2], sys.argv[3]
    runner = sys.argv[4:]
    return run_kept(title + name, keep, "e2e-%s-" % name, lambda work: tests[name](runner, program, work))


def main():
    return run_named_test(TESTS, __doc__)


if __name__ == "__main__":
    sys.exit(main())
