"""The Bluetooth world of the porting tests: BlueZ's emulated controllers
(btvirt -s, in a mount name space of its own so that parallel runs never share
its fixed socket paths) and a peer controller on the same air that the test
drives with raw HCI commands over H4."""

import os
import socket
import struct
import subprocess
import time

from module_e2e import Failure

BTVIRT = "/usr/bin/btvirt"
UNSHARE = "/usr/bin/unshare"
COMMAND_TIMEOUT_S = 10


class BtVirt:
    """btvirt's server; socket() is a path each connection to which is a new
    BR/EDR controller on its air."""

    def __init__(self):
        if not (os.access(BTVIRT, os.X_OK) and os.access(UNSHARE, os.X_OK)):
            raise Failure("btvirt (Debian package bluez-test-tools) and unshare are needed; tools/setup.sh installs them")
        self.proc = subprocess.Popen([UNSHARE, "-m", "--propagation", "private", "sh", "-c",
                                      "mount -t tmpfs tmpfs /tmp && exec %s -s" % BTVIRT],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Start-up wait (not a verdict): the socket appears once it runs.
        for _ in range(500):
            if os.path.exists(self.socket()):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        self.stop()
        raise Failure("btvirt did not start")

    def socket(self):
        return "/proc/%d/root/tmp/bt-server-bredr" % self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


class Peer:
    """A controller of the air, driven over H4."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(COMMAND_TIMEOUT_S)
        self.buf = b""
        # Events that came while a command waited for its answer.
        self.pending = []

    def close(self):
        self.sock.close()

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failure("the peer controller's socket closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def event(self):
        """The next HCI event (code, parameters); other packets are skipped."""
        if self.pending:
            return self.pending.pop(0)
        return self._next_event()

    def _next_event(self):
        while True:
            kind = self._read(1)[0]
            if kind == 4:
                code, length = self._read(2)
                return code, self._read(length)
            if kind == 2:
                got = self._acl_packet(*struct.unpack("<HH", self._read(4)))
                if got is not None:
                    return got
            elif kind == 3:
                self._read(self._read(3)[2])
            else:
                raise Failure("the peer controller sent packet type %d" % kind)

    def _acl_packet(self, handle, length):
        """An ACL packet's data (its header read): skipped here; an event to
        give back instead, or None."""
        self._read(length)
        return None

    def wait_event(self, code):
        while True:
            got, params = self.event()
            if got == code:
                return params

    def command(self, opcode, params=b""):
        """Sends a command; answers the Command Complete's parameters after
        the opcode (status first), or the Command Status's status."""
        self.sock.sendall(struct.pack("<BHB", 1, opcode, len(params)) + params)
        while True:
            code, p = self._next_event()
            if code == 0x0E and struct.unpack("<H", p[1:3])[0] == opcode:
                return p[3:]
            if code == 0x0F and struct.unpack("<H", p[2:4])[0] == opcode:
                return p[:1]
            if code not in (0x0E, 0x0F, ACL_ARRIVED):
                self.pending.append((code, p))

    def reset(self):
        self.command(0x0C03)

    def address(self):
        """Its address, most significant byte first as text."""
        p = self.command(0x1009)
        return ":".join("%02x" % b for b in reversed(p[1:7]))

    def simple_pairing(self):
        """Every event unmasked (the pairing ones too) and Secure Simple
        Pairing on."""
        self.command(0x0C01, b"\xff" * 8)
        self.command(0x0C56, b"\x01")

    def scan_enable(self, value):
        self.command(0x0C1A, bytes([value]))

    def remote_name(self, address):
        """The name a device at `address` (text) gives over the air; None
        when the request fails."""
        raw = bytes(reversed(bytes(int(x, 16) for x in address.split(":"))))
        status = self.command(0x0419, raw + bytes([1, 0, 0, 0]))
        if status[0] != 0:
            return None
        p = self.wait_event(0x07)
        if p[0] != 0:
            return None
        return p[7:].split(b"\0", 1)[0].decode("utf-8", "replace")

    def bond_answering(self, address, deadline_s):
        """Pages the device at `address` (text) and answers its bonding as a
        host without input or output (Just Works): no stored key, its own IO
        capability, the numbers confirmed. Answers what the air showed: the
        events in order, the pairing's status, the link key type, the
        device's IO capability; ends at the link key or a failed pairing
        (a Failure past `deadline_s` seconds, a bound on a stuck run)."""
        raw = bytes(reversed(bytes(int(x, 16) for x in address.split(":"))))
        seen = {"events": [], "status": None, "key_type": None, "io_cap": None, "confirm": None}
        if self.command(0x0405, raw + bytes([0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00]))[0] != 0:
            raise Failure("the peer could not page %s" % address)
        end = time.monotonic() + deadline_s
        while True:
            if time.monotonic() > end:
                raise Failure("the bonding did not end; the peer saw events %s" % seen["events"])
            try:
                code, p = self.event()
            except socket.timeout:
                continue
            seen["events"].append(code)
            if code == 0x03 and p[0] != 0:
                raise Failure("the peer's link to %s failed with status 0x%02x" % (address, p[0]))
            if code == 0x17:
                self.command(0x040C, raw)  # no stored key
            elif code == 0x31:
                self.command(0x042B, raw + bytes([0x03, 0x00, 0x04]))  # NoInputNoOutput, general bonding
            elif code == 0x32 and len(p) >= 7:
                seen["io_cap"] = p[6]
            elif code == 0x33:
                seen["confirm"] = struct.unpack("<I", p[6:10])[0]
                self.command(0x042C, raw)  # the numbers match
            elif code == 0x36:
                seen["status"] = p[0]
                if p[0] != 0:
                    return seen
            elif code == 0x18 and len(p) >= 23:
                seen["key_type"] = p[22]
                return seen


# The pseudo event code of an ACL packet kept aside.
ACL_ARRIVED = -1
# A bound on a stuck step (not a verdict on speed).
STEP_TIMEOUT_S = 60


class AclPeer(Peer):
    """A peer controller whose test-side host also speaks over ACL: the
    packets that come are kept (handle, data) for whoever waits for them."""

    def __init__(self, path):
        super().__init__(path)
        self.acl = []
        self.events = []

    def _acl_packet(self, handle, length):
        self.acl.append((handle & 0x0FFF, self._read(length)))
        # Whoever waits looks at the data at once.
        return ACL_ARRIVED, b""

    def _until(self, what, ready, bound_s=STEP_TIMEOUT_S):
        """Reads events until ready() answers something; a Failure naming
        `what` past `bound_s`."""
        end = time.monotonic() + bound_s
        while time.monotonic() < end:
            got = ready()
            if got is not None:
                return got
            try:
                code, p = self.event()
            except socket.timeout:
                continue
            self.events.append((code, p))
        raise Failure("the peer waited in vain for %s" % what)

