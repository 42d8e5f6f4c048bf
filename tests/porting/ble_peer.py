"""The LE world of the porting tests: the simulator's emulated LE air served
by its own program (le-air, each connection to its socket a new LE
controller) and a peer controller on it that the test drives with raw HCI
commands and ATT over H4."""

import struct
import subprocess

from bt_peer import AclPeer
from module_e2e import Failure

ATT_CID = 4
SMP_CID = 6
# A bound on a whole session a central holds with the peer (not a verdict
# on speed).
LE_SESSION_TIMEOUT_S = 300


class LeAir:
    """The air's program; socket() is the path each connection to which is a
    new LE controller. Its standard input closing stops it."""

    def __init__(self, program, runner):
        self.proc = subprocess.Popen(list(runner) + [program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode(errors="replace").strip()
        if not line.startswith("/"):
            self.stop()
            raise Failure("the LE air did not start (%r)" % line)
        self.path = line

    def socket(self):
        return self.path

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()


class LePeer(AclPeer):
    """An LE controller of the air as the test's central (or, for a GATT
    client of the module, its advertising server)."""

    def find_advertiser(self, name):
        """Scans until an advertiser whose data holds `name` (bytes) is
        reported; answers its (address type, 6 address bytes)."""
        self.events = []
        self.command(0x200B, bytes([0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00]))  # active scan
        self.command(0x200C, bytes([0x01, 0x00]))

        def found():
            while self.events:
                code, p = self.events.pop(0)
                # LE Advertising Report, one report: event type, address
                # type, address, data length, data, RSSI.
                if code == 0x3E and len(p) >= 12 and p[0] == 0x02 and name in p[11:11 + p[10]]:
                    return p[3], p[4:10]
            return None

        who = self._until("an advertiser named %r" % name, found)
        self.command(0x200C, bytes([0x00, 0x00]))
        return who

    def connect(self, addr_type, addr):
        """Connects as central; answers the link's handle."""
        self.events = []
        params = bytes([0x10, 0x00, 0x10, 0x00, 0x00, addr_type]) + addr + \
            bytes([0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0x48, 0x00, 0, 0, 0, 0])
        if self.command(0x200D, params)[0] != 0:
            raise Failure("the LE peer could not start a connection")

        def complete():
            while self.events:
                code, p = self.events.pop(0)
                if code == 0x3E and len(p) >= 4 and p[0] == 0x01:
                    if p[1] != 0:
                        raise Failure("the LE connection failed with status 0x%02x" % p[1])
                    return struct.unpack("<H", p[2:4])[0]
            return None

        return self._until("the LE connection", complete)

    def att_send(self, handle, pdu, cid=ATT_CID):
        l2cap = struct.pack("<HH", len(pdu), cid) + pdu
        self.sock.sendall(struct.pack("<BHH", 2, handle | 0x2000, len(l2cap)) + l2cap)

    def att_next(self, handle, wanted, cid=ATT_CID):
        """The next ATT (or `cid`'s) PDU of the link whose opcode is in
        `wanted`; others are kept aside."""
        self.events = []

        def arrived():
            for i, (h, data) in enumerate(self.acl):
                if h == handle and len(data) >= 5 and struct.unpack("<H", data[2:4])[0] == cid \
                        and data[4] in wanted:
                    del self.acl[i]
                    return data[4:]
            return None

        return self._until("ATT opcode(s) %s" % ["0x%02x" % w for w in wanted], arrived)

    def ask(self, handle, pdu):
        """A request and its response (or error response)."""
        self.att_send(handle, pdu)
        return self.att_next(handle, (pdu[0] + 1, 0x01))

    def disconnect(self, handle):
        self.events = []
        self.command(0x0406, struct.pack("<HB", handle, 0x13))

        def down():
            while self.events:
                code, _ = self.events.pop(0)
                if code == 0x05:
                    return True
            return None

        self._until("the disconnection", down)

    def advertise(self, name):
        """Connectable advertising of `name` (bytes) at its public address."""
        self.command(0x2006, bytes([0x20, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00]) + bytes(6) + bytes([0x07, 0x00]))
        data = bytes([0x02, 0x01, 0x06, len(name) + 1, 0x09]) + name
        self.command(0x2008, bytes([len(data)]) + data + bytes(31 - len(data)))
        self.command(0x200A, b"\x01")

    def serve_gatt(self, database, notify_upper):
        """Serves `database` ({handle: (type UUID, value bytes)}, handles
        consecutive, one primary service 0x2800 first) to the central that
        connects, until it disconnects. A write of 1 to a client
        configuration (0x2902) is answered with a notification of the
        characteristic's value in upper case when `notify_upper`. Answers
        the requests as they came (the ATT PDUs) and what was sent back."""
        asked, sent = [], []
        state = {"link": None, "down": False}
        self.events = []
        handles = sorted(database)

        def answer(pdu):
            op = pdu[0]
            first = struct.unpack("<H", pdu[1:3])[0] if len(pdu) >= 3 else 0
            not_found = struct.pack("<BBHB", 0x01, op, first, 0x0A)
            if op == 0x02:
                return [struct.pack("<BH", 0x03, 100)]
            if op in (0x10, 0x08) and len(pdu) == 7:
                start, end, kind = struct.unpack("<HHH", pdu[1:7])
                for h in handles:
                    uuid, value = database[h]
                    if start <= h <= end and uuid == kind:
                        if op == 0x10:
                            return [struct.pack("<BBHH", 0x11, 6, h, handles[-1]) + value]
                        return [struct.pack("<BBH", 0x09, 2 + len(value), h) + value]
                return [not_found]
            if op == 0x04 and len(pdu) == 5:
                start, end = struct.unpack("<HH", pdu[1:5])
                found = [struct.pack("<HH", h, database[h][0]) for h in handles
                         if start <= h <= end and database[h][0] not in (0x2800, 0x2803)]
                return [bytes([0x05, 0x01]) + b"".join(found)] if found else [not_found]
            if op == 0x0A and first in database:
                return [b"\x0b" + database[first][1]]
            if op == 0x12 and first in database:
                uuid, _ = database[first]
                database[first] = (uuid, pdu[3:])
                out = [b"\x13"]
                if uuid == 0x2902 and notify_upper and pdu[3:4] == b"\x01":
                    value_handle = first - 1
                    out.append(struct.pack("<BH", 0x1B, value_handle) + database[value_handle][1].upper())
                return out
            return [struct.pack("<BBHB", 0x01, op, first, 0x06)]

        def step():
            while self.events:
                code, p = self.events.pop(0)
                if code == 0x3E and len(p) >= 4 and p[0] == 0x01 and p[1] == 0:
                    state["link"] = struct.unpack("<H", p[2:4])[0]
                elif code == 0x05:
                    state["down"] = True
            while self.acl:
                h, data = self.acl.pop(0)
                if len(data) < 5 or struct.unpack("<H", data[2:4])[0] != ATT_CID:
                    continue
                pdu = data[4:]
                asked.append(pdu)
                for out in answer(pdu):
                    sent.append(out)
                    self.att_send(h, out)
            return True if state["down"] else None

        self._until("the central's disconnection", step, LE_SESSION_TIMEOUT_S)
        return asked, sent

    # ---- LE legacy pairing, Just Works, as the initiator ----

    def encrypt(self, key, plain):
        """AES-128 by the controller (LE Encrypt), operands and result least
        significant byte first as HCI has them."""
        p = self.command(0x2017, key + plain)
        if p[0] != 0 or len(p) < 17:
            raise Failure("LE Encrypt failed: %s" % p.hex())
        return p[1:17]

    def c1(self, k, r, preq, pres, iat, ia, rat, ra):
        p1 = bytes([iat, rat]) + preq + pres
        p2 = ra + ia + bytes(4)
        first = self.encrypt(k, bytes(a ^ b for a, b in zip(r, p1)))
        return self.encrypt(k, bytes(a ^ b for a, b in zip(first, p2)))

    def pair_just_works(self, handle, peer_type, peer_addr):
        """Pairs with the peripheral on `handle` (legacy, Just Works,
        bonding; it is asked for its encryption key only), encrypts the
        link with the short-term key and takes the keys it distributes.
        Answers the peripheral's pairing response and the PDUs of its key
        distribution; a Failure on a confirm that does not match."""
        tk = bytes(16)
        preq = bytes([0x01, 0x03, 0x00, 0x01, 16, 0x00, 0x01])
        self.att_send(handle, preq, SMP_CID)
        pres = self.att_next(handle, (0x02, 0x05), SMP_CID)
        if pres[0] != 0x02:
            raise Failure("the peripheral refused the pairing: %s" % pres.hex())
        mrand = self.command(0x2018)[1:9] + self.command(0x2018)[1:9]  # LE Rand, twice
        own = bytes(reversed(bytes(int(x, 16) for x in self.address().split(":"))))
        confirm = self.c1(tk, mrand, preq, pres, 0, own, peer_type, peer_addr)
        self.att_send(handle, b"\x03" + confirm, SMP_CID)
        sconfirm = self.att_next(handle, (0x03, 0x05), SMP_CID)
        if sconfirm[0] != 0x03:
            raise Failure("the peripheral ended the pairing: %s" % sconfirm.hex())
        self.att_send(handle, b"\x04" + mrand, SMP_CID)
        srand = self.att_next(handle, (0x04, 0x05), SMP_CID)
        if srand[0] != 0x04:
            raise Failure("the peripheral ended the pairing: %s" % srand.hex())
        if self.c1(tk, srand[1:17], preq, pres, 0, own, peer_type, peer_addr) != sconfirm[1:17]:
            raise Failure("the peripheral's confirm does not match its random value")
        stk = self.encrypt(tk, mrand[:8] + srand[1:9])
        self.events = []
        if self.command(0x2019, struct.pack("<H", handle) + bytes(10) + stk)[0] != 0:
            raise Failure("the peer could not start encryption")

        def changed():
            while self.events:
                code, p = self.events.pop(0)
                if code == 0x08 and len(p) >= 4:
                    return p[0]
            return None

        status = self._until("the encryption change", changed)
        keys = {}
        if status == 0 and pres[6] & 0x01:
            keys["ltk"] = self.att_next(handle, (0x06,), SMP_CID)[1:17]
            keys["ediv_rand"] = self.att_next(handle, (0x07,), SMP_CID)[1:11]
        return pres, status, keys
