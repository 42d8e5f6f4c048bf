#!/usr/bin/env python3
"""End-to-end test of the PPP dial-up server with the real pppd.

Boots the virtual module in a fresh temporary run directory (its consoles
are copied to <work dir> afterwards) and a small Linux VM (tools/usbvm, run
with --ppp: the VM's ttyS1 is the module's run/uart1). In the VM, pppd's
chat sends AT, AT+CGDCONT=1,"IP","internet" and ATD*99# to a module whose
context is not active; after CONNECT, LCP, IPCP and IPV6CP come up, the VM
has an address and DNS servers, fetches a file from an HTTP server on this
machine's loopback (10.0.2.2 to a context) through the module and the modem
model, prints its SHA-256 and hangs up. The test compares the digest and
checks that the hang-up deactivated the context the dial had activated.

usage: ppp_vm_e2e.py <virtual-module> <source dir> <work dir> [runner...]
"""
import hashlib
import http.server
import os
import random
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from module_e2e import BOOT_TIMEOUT_S, Failure, Module, RawPort, run_kept  # noqa: E402
from network_e2e import expect_answer  # noqa: E402

BLOB_SIZE = 96 * 1024
VM_TIMEOUT_S = 200


class Blob(http.server.BaseHTTPRequestHandler):
    data = b""

    def do_GET(self):
        if self.path != "/blob":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.data)))
        self.end_headers()
        self.wfile.write(self.data)

    def log_message(self, *args):
        pass


def section(console, name):
    match = re.search(r"PPPVM-%s-BEGIN\r?\n(.*?)PPPVM-%s-END" % (name, name), console, re.S)
    return match.group(1) if match else ""


def check_link(console, log):
    for wanted, why in (("CONNECT", "chat got no CONNECT"),
                        ("local  IP address 10.0.", "IPCP gave no address"),
                        ("remote IP address 192.168.0.1", "IPCP gave no far end"),
                        ("primary   DNS address 10.0.0.53", "IPCP gave no DNS server"),
                        ("local  LL address fe80::", "IPV6CP did not come up"),
                        ("remote LL address fe80::", "IPV6CP did not come up")):
        if wanted not in log:
            raise Failure("%s:\n%s" % (why, log or console[-3000:]))
    link = section(console, "LINK")
    if "nameserver 10.0.0.53" not in link or "inet addr:10.0." not in link:
        raise Failure("ppp0 or the DNS servers missing in the VM:\n%s" % link)


class BlobServer:
    """An HTTP server on this machine's loopback (a port of its own) that
    serves `data` as /blob."""

    def __init__(self, data):
        handler = type("BlobHandler", (Blob,), {"data": data})
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://10.0.2.2:%d/blob" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def dial_and_fetch(module, source, url, work, speed=None):
    """Runs the VM on the module's uart1: dial, fetch `url`, hang up. Returns
    the VM's console, its pppd log and (sha256, size, seconds) of the fetch,
    None when nothing was fetched."""
    append = "usbvm=ppp pppurl=" + url + (" pppspeed=%d" % speed if speed else "")
    try:
        vm = subprocess.run([os.path.join(source, "tools", "usbvm", "run.sh"), "--ppp", "--append", append,
                             module.run_dir],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=VM_TIMEOUT_S)
        console = vm.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as expired:
        console = (expired.stdout or b"").decode(errors="replace")
        with open(os.path.join(work, "console-vm-timeout.txt"), "w") as f:
            f.write(console)
        raise Failure("the VM did not end within %d s:\n%s" % (VM_TIMEOUT_S, console[-3000:]))
    with open(os.path.join(work, "console-vm%s.txt" % ("-%d" % speed if speed else "")), "w") as f:
        f.write(console)
    digest = re.search(r"PPPVM-SHA256 ([0-9a-f]{64}) (\d+)", console)
    took = re.search(r"PPPVM-FETCH-SECONDS ([0-9.]+) ([0-9.]+)", console)
    fetched = None
    if digest is not None and took is not None:
        fetched = (digest.group(1), int(digest.group(2)), float(took.group(2)) - float(took.group(1)))
    return console, section(console, "LOG"), fetched


def wait_context_down(module):
    """The context the dial activated is deactivated once the link ended."""
    module.wait_for("ppp link end", 15)
    port = RawPort(module.uart(1))
    try:
        end = time.monotonic() + 15
        while True:
            got = expect_answer(port, b"AT+CGACT?", b"OK\r\n")
            if b"+CGACT: 1,0" in got:
                break
            if time.monotonic() > end:
                raise Failure("the context the dial activated is still active: %r" % got)
            time.sleep(0.5)
        expect_answer(port, b"AT", b"OK\r\n")
    finally:
        port.close()


def test(runner, program, source, work):
    module = Module(runner, program, os.path.join(work, "run"), os.path.join(work, "console-1.txt"))
    data = random.Random(0x5eed).randbytes(BLOB_SIZE)
    server = BlobServer(data)
    try:
        module.wait_ready()
        module.wait_for("stage4 over", BOOT_TIMEOUT_S)
        module.wait_registered()
        console, log, fetched = dial_and_fetch(module, source, server.url, work)
        check_link(console, log)
        if fetched is None:
            raise Failure("the VM fetched nothing through the link:\n%s" % console[-3000:])
        if fetched[:2] != (hashlib.sha256(data).hexdigest(), len(data)):
            raise Failure("the fetched file differs: %s %d" % fetched[:2])
        sys.stdout.write("fetched %d bytes through the link in %.1f s\n" % (len(data), fetched[2]))
        # The host hung up: the link ends, the channel is back in command
        # mode and the context that the dial activated is deactivated.
        wait_context_down(module)
    finally:
        server.close()
        module.stop()


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    program, source, keep = sys.argv[1], sys.argv[2], sys.argv[3]
    runner = sys.argv[4:]
    return run_kept("pppvm", keep, "e2e-pppvm-", lambda work: test(runner, program, source, work))


if __name__ == "__main__":
    sys.exit(main())
