#!/usr/bin/env python3
"""The booted virtual module as a person uses its USB network port: the
module starts in its saved work mode (5, ECM) and announces its device on
run/usb; the USB test VM (tools/usbvm) attaches to it, cdc_ether binds usb0;
AT+CGDCONT and AT+ZNETDEVCTL=1,1 on run/uart1 lend a context; udhcpc in the
VM takes the module's lease, wget fetches a file from an HTTP server on this
machine's loopback through the module, the context and the modem model (the
digests are compared), and ping reaches the host.

usage: usb_vm_module_test.py <virtual-module> <source dir> [runner...]
"""

import hashlib
import http.server
import os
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


def wait_for(predicate, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def at(fd, line, wait=2.0):
    """Sends one command line; what came back within `wait` seconds."""
    os.write(fd, (line + "\r").encode())
    out = b""
    end = time.time() + wait
    while time.time() < end:
        if select.select([fd], [], [], 0.1)[0]:
            out += os.read(fd, 4096)
            if out.endswith(b"OK\r\n") or b"ERROR" in out:
                break
    return out.decode(errors="replace")


def main():
    module, source = sys.argv[1], sys.argv[2]
    runner = sys.argv[3:]
    work = tempfile.mkdtemp(prefix="usbvm-module-")
    run_dir = os.path.join(work, "run")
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
        mod = subprocess.Popen(runner + [module, "--run-dir", run_dir], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(os.path.join(run_dir, "usb")) and
                        os.path.exists(os.path.join(run_dir, "uart1")), 60):
            failures.append("the module's ports did not appear")
            return report(failures, console)
        cache = subprocess.run([os.path.join(source, "tools/usbvm/build.sh")], capture_output=True, text=True,
                               check=True).stdout.strip().splitlines()[-1]
        with open(os.path.join(cache, "initramfs.current")) as f:
            initramfs = f.read().strip()
        url = "http://10.0.2.2:%d/file" % port
        vm = subprocess.Popen(
            ["timeout", "150", "qemu-system-x86_64", "-m", "256", "-nographic", "-no-reboot",
             "-kernel", os.path.join(cache, "vmlinuz"), "-initrd", os.path.join(cache, initramfs),
             "-append", "console=ttyS0 quiet usbvm=net usbvm.url=" + url,
             "-device", "qemu-xhci,id=xhci", "-chardev", "socket,id=usbredir0,path=" + os.path.join(run_dir, "usb"),
             "-device", "usb-redir,chardev=usbredir0,bus=xhci.0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        fd = os.open(os.path.join(run_dir, "uart1"), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        at(fd, "ATE0")
        at(fd, 'AT+CGDCONT=1,"IP","internet"')
        # The host must have the network port running first.
        answer = ""
        for _ in range(60):
            answer = at(fd, "AT+ZNETDEVCTL=1,1", 5)
            if "OK" in answer:
                break
            time.sleep(0.5)
        if "OK" not in answer:
            failures.append("AT+ZNETDEVCTL=1,1 answered %r" % answer)
        console = vm.communicate(timeout=170)[0].decode(errors="replace")
        os.close(fd)
    finally:
        if vm is not None and vm.poll() is None:
            vm.kill()
            vm.wait()
        if mod is not None:
            mod.terminate()
            try:
                mod.wait(timeout=20)
            except subprocess.TimeoutExpired:
                mod.kill()
                mod.wait()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    digest = hashlib.sha256(body).hexdigest()
    for expected in ("usb0 bound by cdc_ether", "USBVM-LEASE ", "USBVM-FETCHED %d %s" % (len(body), digest),
                     "USBVM-PING ok"):
        if expected not in console:
            failures.append("the VM did not print %r" % expected)
    return report(failures, console)


def report(failures, console):
    if failures:
        sys.stdout.write("VM console:\n%s\n" % console)
        sys.stdout.write("\n".join(failures) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
