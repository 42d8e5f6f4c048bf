#!/usr/bin/env python3
"""The booted virtual module as a person uses its USB network port: the
module starts in its saved work mode (5, ECM) and announces its device on
run/usb; the USB test VM (tools/usbvm) attaches to it, cdc_ether binds usb0;
AT+CGDCONT and AT+ZNETDEVCTL=1,1 on run/uart1 lend a context; udhcpc in the
VM takes the module's lease, wget fetches a file from an HTTP server on this
machine's loopback through the module, the context and the modem model (the
digests are compared), and ping reaches the host.

With --nat, the module first saves NAT for context 1 (AT+SYSNV "nat_cfg")
and is started again: the VM's lease is then a LAN address behind the
context's, the fetch and the ping go through the module's NAT, and the
module's own LAN interface answers the VM's ping from the firmware's stack.

With --settings, the module first saves USB settings through +ZCFG (the
network function RNDIS instead of ECM, and the MAC address the host's
interface gets) and is started again: the VM's Linux then binds rndis_host
to the RNDIS function and usb0 carries the saved address.

usage: usb_vm_module_test.py [--nat|--settings] <virtual-module> <source dir> [runner...]
"""

import hashlib
import http.server
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tty


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(directory):
    handler = lambda *a, **k: QuietHandler(*a, directory=directory, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# The USB settings changed in --settings mode, and the address they give.
HOST_MAC = "02:11:22:33:44:55"
SETTINGS = ['AT+ZCFG="usbnet",3', 'AT+ZCFG="usbnetmac",' + HOST_MAC]


def wait_for(predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def drain(fd, quiet=0.5):
    """Reads and drops what comes until the port has been quiet for `quiet`
    seconds: the late answers of commands given up on (a loaded host answers
    slowly), which would otherwise pass for the next command's answer."""
    while select.select([fd], [], [], quiet)[0]:
        if not os.read(fd, 4096):
            break


def at(fd, line, wait=10.0):
    """Sends one command line; what came back within `wait` seconds."""
    while select.select([fd], [], [], 0)[0]:  # what came since is no answer to this
        if not os.read(fd, 4096):
            break
    os.write(fd, (line + "\r").encode())
    out = b""
    end = time.time() + wait
    while time.time() < end:
        if select.select([fd], [], [], 0.1)[0]:
            out += os.read(fd, 4096)
            # A final result is a whole line (an error's code comes after
            # its "ERROR", maybe in a later read).
            if out.endswith(b"OK\r\n") or re.search(rb"ERROR[^\r\n]*\r\n", out):
                break
    return out.decode(errors="replace")


def wait_answering(fd, seconds=90):
    """The AT engine answers: the port's link exists well before the start-up
    has reached it, and what is typed before then may be lost."""
    end = time.time() + seconds
    while time.time() < end:
        if "OK" in at(fd, "AT", 1.0):
            drain(fd)
            return True
        time.sleep(0.2)
    return False


def wait_registered(fd, seconds=90):
    """The module answers AT and its modem is registered on the network
    (+CEREG or +CREG stat 1, home, or 5, roaming): a context can then be
    activated at once. Under a loaded host the start-up takes a while."""
    end = time.time() + seconds
    if not wait_answering(fd, seconds):
        return False
    while time.time() < end:
        for query in ("AT+CEREG?", "AT+CREG?"):
            if re.search(r"\+C(E)?REG: \d+,[15]\b", at(fd, query, 2.0)):
                drain(fd)
                return True
        time.sleep(0.5)
    return False


class VmConsole:
    """The VM's console, read as it comes, so that the test can wait for
    what the VM's Linux has done rather than guess how long it takes."""

    def __init__(self, vm):
        self.vm = vm
        self.text = ""
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in iter(self.vm.stdout.readline, b""):
            with self.cond:
                self.text += line.decode(errors="replace")
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, marker, seconds):
        """True once the console shows `marker`; false when the VM ended
        or `seconds` passed first."""
        end = time.time() + seconds
        with self.cond:
            while marker not in self.text:
                left = end - time.time()
                if left <= 0 or not self.thread.is_alive():
                    return marker in self.text
                self.cond.wait(min(left, 1.0))
            return True

    def finish(self, seconds):
        """The whole console once the VM has ended (killed after `seconds`)."""
        try:
            self.vm.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.vm.kill()
            self.vm.wait()
        self.thread.join(10)
        with self.cond:
            return self.text


def start_module(runner, module, run_dir, log):
    """The module, its output appended to `log` (a pipe nobody reads would
    stop it once full), shown when the test fails."""
    with open(log, "ab") as out:
        return subprocess.Popen(runner + [module, "--run-dir", run_dir], stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def show_module_log(log, lines=60):
    try:
        with open(log, errors="replace") as f:
            tail = f.readlines()[-lines:]
    except OSError:
        return
    sys.stdout.write("module output (last lines):\n%s" % "".join(tail))


def stop_module(mod):
    mod.terminate()
    try:
        mod.wait(timeout=20)
    except subprocess.TimeoutExpired:
        mod.kill()
        mod.wait()


def open_uart(run_dir):
    fd = os.open(os.path.join(run_dir, "uart1"), os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def ports_up(run_dir):
    return wait_for(lambda: os.path.exists(os.path.join(run_dir, "usb")) and
                    os.path.exists(os.path.join(run_dir, "uart1")), 60)


def main():
    args = sys.argv[1:]
    nat = args[:1] == ["--nat"]
    settings = args[:1] == ["--settings"]
    if nat or settings:
        args = args[1:]
    module, source = args[0], args[1]
    runner = args[2:]
    work = tempfile.mkdtemp(prefix="usbvm-module-")
    run_dir = os.path.join(work, "run")
    module_log = os.path.join(work, "module.log")
    www = os.path.join(work, "www")
    os.makedirs(www)
    body = os.urandom(150000)
    with open(os.path.join(www, "file"), "wb") as f:
        f.write(body)
    server = serve(www)
    port = server.server_address[1]
    failures = []
    mod = vm = None
    console = ""
    try:
        mod = start_module(runner, module, run_dir, module_log)
        if not ports_up(run_dir):
            failures.append("the module's ports did not appear")
            return report(failures, console)
        if nat or settings:
            # NAT for SIM 0 context 1 and the USB composition are read at
            # start-up: saved, then a second start.
            fd = open_uart(run_dir)
            if not wait_answering(fd):
                os.close(fd)
                failures.append("the module's AT port did not answer")
                return report(failures, console)
            at(fd, "ATE0")
            commands = SETTINGS if settings else ['AT+SYSNV=1,"nat_cfg",1']
            for command in commands:
                answer = at(fd, command, 15)
                if "OK" not in answer:
                    os.close(fd)
                    failures.append('%s answered %r' % (command, answer))
                    return report(failures, console)
            os.close(fd)
            stop_module(mod)
            for name in ("usb", "uart1"):
                try:
                    os.unlink(os.path.join(run_dir, name))
                except OSError:
                    pass
            mod = start_module(runner, module, run_dir, module_log)
            if not ports_up(run_dir):
                failures.append("the module's ports did not appear after the restart")
                return report(failures, console)
        # Ready and registered before the VM comes: the lease needs a context.
        fd = open_uart(run_dir)
        registered = wait_registered(fd)
        os.close(fd)
        if not registered:
            failures.append("the module did not answer AT and register within 90 s")
            return report(failures, console)
        cache = subprocess.run([os.path.join(source, "tools/usbvm/build.sh")], capture_output=True, text=True,
                               check=True).stdout.strip().splitlines()[-1]
        with open(os.path.join(cache, "initramfs.current")) as f:
            initramfs = f.read().strip()
        url = "http://10.0.2.2:%d/file" % port
        # In NAT mode the module's own LAN interface (the first LAN address
        # after the loopback and WAN interfaces) answers from the firmware's
        # stack, next to the host on the same context.
        lanping = " usbvm.lanping=192.168.1.3" if nat else ""
        vm = subprocess.Popen(
            ["timeout", "150", "qemu-system-x86_64", "-m", "256", "-nographic", "-no-reboot",
             "-kernel", os.path.join(cache, "vmlinuz"), "-initrd", os.path.join(cache, initramfs),
             "-append", "console=ttyS0 quiet no_timer_check usbvm=net usbvm.url=" + url + lanping,
             "-device", "qemu-xhci,id=xhci", "-chardev", "socket,id=usbredir0,path=" + os.path.join(run_dir, "usb"),
             "-device", "usb-redir,chardev=usbredir0,bus=xhci.0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        vm_console = VmConsole(vm)
        fd = open_uart(run_dir)
        at(fd, "ATE0")
        at(fd, 'AT+CGDCONT=1,"IP","internet"')
        # The host must have the network port running first: the VM's Linux
        # has bound usb0 (its boot takes long on a loaded host; the VM's own
        # time limit bounds it), then the module sees the port running a
        # moment later (the driver's start is asynchronous). udhcpc in the
        # VM asks for its lease for 90 s after usb0 is there.
        answer = ""
        if not vm_console.wait_for("USBVM: usb0 bound", 160):
            failures.append("the VM's Linux did not bind usb0 before its time limit (%s)" %
                            ("it ended" if vm.poll() is not None else "it still runs"))
        else:
            end = time.time() + 20
            while True:
                answer = at(fd, "AT+ZNETDEVCTL=1,1", 10)
                if "OK" in answer or "+CME ERROR: 50" not in answer or time.time() > end:
                    break
                time.sleep(0.5)
            if "OK" not in answer:
                failures.append("AT+ZNETDEVCTL=1,1 answered %r within 20 s of the VM binding usb0" % answer)
        console = vm_console.finish(170)
        os.close(fd)
    finally:
        if vm is not None and vm.poll() is None:
            vm.kill()
            vm.wait()
        if mod is not None:
            stop_module(mod)
        server.shutdown()
        if failures or sys.exc_info()[0] is not None:
            show_module_log(module_log)
        shutil.rmtree(work, ignore_errors=True)
    digest = hashlib.sha256(body).hexdigest()
    bound = "usb0 bound by rndis_host, address " + HOST_MAC if settings else "usb0 bound by cdc_ether"
    for expected in (bound, "USBVM-LEASE ", "USBVM-FETCHED %d %s" % (len(body), digest),
                     "USBVM-PING ok"):
        if expected not in console:
            failures.append("the VM did not print %r" % expected)
    if nat and "USBVM-LANPING 192.168.1.3 ok" not in console:
        failures.append("the module's own LAN address did not answer the VM's ping")
    lease = re.search(r"USBVM-LEASE (\S+) router (\S+)", console)
    if nat and lease is not None and not lease.group(1).startswith("192.168.1."):
        failures.append("the lease %s is not a LAN address behind the context" % lease.group(1))
    if nat and lease is not None and lease.group(2) != "192.168.1.1":
        failures.append("the router %s is not the LAN's gateway" % lease.group(2))
    return report(failures, console)


def report(failures, console):
    if failures:
        sys.stdout.write("VM console:\n%s\n" % console)
        sys.stdout.write("\n".join(failures) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
