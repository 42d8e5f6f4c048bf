"""A classic peer with a serial port for the porting tests: a controller of
btvirt's air driven with raw HCI over H4 whose test-side host speaks just
enough L2CAP, SDP and RFCOMM (credit-based flow control) to find the
module's serial port in its SDP record, open it, exchange data and close it.
Pairing requests on the way are answered as a host without input or
output."""

import struct
import time

from bt_peer import STEP_TIMEOUT_S, AclPeer
from module_e2e import Failure

# HCI status of a page that no device answered.
PAGE_TIMEOUT = 0x04

SIGNAL_CID = 1
PEER_CIDS = {1: 0x0040, 3: 0x0041}  # our channel to SDP, to RFCOMM
# A bound on the whole session the module holds with the peer.
SESSION_TIMEOUT_S = 300
SERIAL_PORT_UUID = 0x1101


def fcs(data):
    """RFCOMM's frame check (CRC-8, reflected polynomial 0xE0)."""
    crc = 0xFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xE0 if crc & 1 else crc >> 1
    return 0xFF - crc


assert fcs(b"\x03\x3f\x01") == 0x1C  # SABM on DLCI 0, the usual sample


class SppPeer(AclPeer):
    """One ACL link to the module, its L2CAP channels and one RFCOMM
    session as its initiator."""

    def __init__(self, path):
        super().__init__(path)
        self.link = None
        self.remote = None
        self.ident = 0
        self.channels = {}  # PSM -> the module's CID
        self.config_done = {}
        self.signals = []  # signalling commands and answers from the module
        self.frames = []  # RFCOMM frames from the module: (dlci, control, payload)
        self.sdp_answers = []
        self.pairing = {"status": None, "key": None}
        self.cid_map = {}  # our CID -> the module's
        self.credits = 0
        # As the module's peer for its own connections: our channels by
        # PSM, the record we serve, and the port's side we answer.
        self.serving = None
        # While paging: True, then "timed out" when no device answered.
        self.paging = False

    # ---- HCI and ACL ----

    def _pump(self):
        """Handles what came: pairing questions, the link, signalling, the
        SDP and RFCOMM channels' data."""
        while self.events:
            code, p = self.events.pop(0)
            if code == 0x03 and len(p) >= 3:
                if p[0] == PAGE_TIMEOUT and self.paging:
                    self.paging = "timed out"
                    continue
                if p[0] != 0:
                    raise Failure("the peer's link failed with status 0x%02x" % p[0])
                self.link = struct.unpack("<H", p[1:3])[0]
            elif code == 0x04 and len(p) >= 6:  # a link from the module: accepted, roles kept
                self.remote = p[:6]
                self.command(0x0409, p[:6] + b"\x01")
            elif code == 0x05:
                self.link = None
            elif code == 0x17:
                if self.pairing["key"] is not None:
                    self.command(0x040B, self.remote + self.pairing["key"])
                else:
                    self.command(0x040C, self.remote)
            elif code == 0x31:
                self.command(0x042B, self.remote + bytes([0x03, 0x00, 0x04]))
            elif code == 0x33:
                self.command(0x042C, self.remote)
            elif code == 0x36:
                self.pairing["status"] = p[0]
            elif code == 0x18 and len(p) >= 23:
                self.pairing["key"] = p[6:22]
        while self.acl:
            _, data = self.acl.pop(0)
            if len(data) < 4:
                continue
            length, cid = struct.unpack("<HH", data[:4])
            payload = data[4:4 + length]
            if cid == SIGNAL_CID:
                self._signal(payload)
            elif self.serving is not None and cid == self.serving["cids"].get(1):
                self._serve_sdp(payload)
            elif self.serving is not None and cid == self.serving["cids"].get(3):
                self._frame(payload)
                self._serve_rfcomm()
            elif cid == PEER_CIDS[1]:
                self.sdp_answers.append(payload)
            elif cid == PEER_CIDS[3]:
                self._frame(payload)

    def _wait(self, what, ready, bound_s=STEP_TIMEOUT_S):
        def step():
            self._pump()
            return ready()

        return self._until(what, step, bound_s)

    def send_l2cap(self, cid, payload):
        l2cap = struct.pack("<HH", len(payload), cid) + payload
        self.sock.sendall(struct.pack("<BHH", 2, self.link | 0x2000, len(l2cap)) + l2cap)

    # ---- L2CAP signalling ----

    def _signal(self, payload):
        while len(payload) >= 4:
            code, ident, length = struct.unpack("<BBH", payload[:4])
            body = payload[4:4 + length]
            payload = payload[4 + length:]
            self.signals.append((code, ident, body))
            if code == 0x03 and len(body) >= 6:
                dcid, scid, result = struct.unpack("<HHH", body[:6])
                if result == 0:
                    self.cid_map[scid] = dcid
            elif code == 0x04 and len(body) >= 4:  # the module configures its side: accepted
                ours = struct.unpack("<H", body[:2])[0]
                self.send_l2cap(SIGNAL_CID, struct.pack("<BBHHHH", 0x05, ident, 6, self.cid_map.get(ours, 0), 0, 0))
                self.config_done[(ours, "theirs")] = True
            elif code == 0x02 and len(body) >= 4 and self.serving is not None:  # the module opens a channel
                psm, theirs = struct.unpack("<HH", body[:4])
                if psm in (1, 3):
                    ours = 0x0050 + psm
                    self.serving["cids"][psm] = ours
                    self.cid_map[ours] = theirs
                    self.channels[psm] = theirs
                    self.send_l2cap(SIGNAL_CID, struct.pack("<BBHHHHH", 0x03, ident, 8, ours, theirs, 0, 0))
                    self.send_l2cap(SIGNAL_CID, struct.pack("<BBHHH", 0x04, self._next_ident(), 4, theirs, 0))
                else:
                    self.send_l2cap(SIGNAL_CID, struct.pack("<BBHHHHH", 0x03, ident, 8, 0, theirs, 2, 0))
            elif code == 0x0A and len(body) >= 2:  # information: not supported
                self.send_l2cap(SIGNAL_CID, struct.pack("<BBHHH", 0x0B, ident, 4, struct.unpack("<H", body[:2])[0], 1))
            elif code == 0x06 and len(body) >= 4:  # the module closes a channel
                dcid, scid = struct.unpack("<HH", body[:4])
                self.send_l2cap(SIGNAL_CID, struct.pack("<BBHHH", 0x07, ident, 4, dcid, scid))

    def _next_ident(self):
        self.ident = self.ident % 255 + 1
        return self.ident

    def open_channel(self, psm):
        """Opens and configures an L2CAP channel to `psm`."""
        ours = PEER_CIDS[psm]
        ident = self._next_ident()
        self.send_l2cap(SIGNAL_CID, struct.pack("<BBHHH", 0x02, ident, 4, psm, ours))

        def answered():
            for code, i, body in self.signals:
                if code == 0x03 and i == ident and len(body) >= 8:
                    dcid, scid, result = struct.unpack("<HHH", body[:6])
                    if result == 0:
                        return dcid
                    if result != 1:
                        raise Failure("the module refused PSM %d with result %d" % (psm, result))
            return None

        theirs = self._wait("the module's answer to PSM %d" % psm, answered)
        self.channels[psm] = theirs
        ident = self._next_ident()
        self.send_l2cap(SIGNAL_CID, struct.pack("<BBHHH", 0x04, ident, 4, theirs, 0))

        def configured():
            ours_done = any(code == 0x05 and i == ident for code, i, _ in self.signals)
            return True if ours_done and self.config_done.get((ours, "theirs")) else None

        self._wait("the configuration of PSM %d" % psm, configured)
        return theirs

    def close_channel(self, psm):
        ident = self._next_ident()
        self.send_l2cap(SIGNAL_CID, struct.pack("<BBHHH", 0x06, ident, 4, self.channels[psm], PEER_CIDS[psm]))
        self._wait("the channel's close", lambda: True if any(c == 0x07 and i == ident
                                                               for c, i, _ in self.signals) else None)

    # ---- the link ----

    def page(self, address):
        """Pages the device at `address` (text) for an ACL link. The module
        turns its page scan on a moment after its application asked (the
        open API queues the controller's command and returns): a page
        before that times out, and the peer pages again, as a phone does."""
        self.remote = bytes(reversed(bytes(int(x, 16) for x in address.split(":"))))
        self.events = []
        end = time.monotonic() + STEP_TIMEOUT_S
        while True:
            self.paging = True
            if self.command(0x0405, self.remote + bytes([0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00]))[0] != 0:
                raise Failure("the peer could not page %s" % address)
            self._wait("the ACL link", lambda: True if self.link is not None or self.paging == "timed out" else None)
            if self.link is not None:
                self.paging = False
                return
            if time.monotonic() > end:
                raise Failure("the module never answered the peer's pages")
            time.sleep(0.2)

    def disconnect_link(self):
        self.command(0x0406, struct.pack("<HB", self.link, 0x13))
        self._wait("the link's end", lambda: True if self.link is None else None)

    # ---- SDP ----

    def serial_port_channel(self):
        """The RFCOMM channel of the module's serial port record, asked by
        a service search for the serial port class (continued as long as
        the module continues)."""
        self.open_channel(1)
        pattern = bytes([0x35, 0x03, 0x19]) + struct.pack(">H", SERIAL_PORT_UUID)
        attrs = bytes([0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF])
        collected, cont, tid = b"", b"\x00", 0
        while True:
            tid += 1
            params = pattern + struct.pack(">H", 0x0200) + attrs + cont
            self.sdp_answers = []
            self.send_l2cap(self.channels[1], struct.pack(">BHH", 0x06, tid, len(params)) + params)
            answer = self._wait("the SDP answer", lambda: self.sdp_answers[0] if self.sdp_answers else None)
            if answer[0] != 0x07:
                raise Failure("the module's SDP answered %s" % answer.hex())
            count = struct.unpack(">H", answer[5:7])[0]
            collected += answer[7:7 + count]
            cont = answer[7 + count:]
            if cont[:1] == b"\x00" or not cont:
                break
        self.close_channel(1)
        # The protocol list: L2CAP, then RFCOMM (UUID 0x0003) with its channel.
        at = collected.find(bytes([0x19, 0x00, 0x03, 0x08]))
        if at < 0:
            raise Failure("no RFCOMM channel in the module's record %s" % collected.hex())
        return collected[at + 4]

    # ---- RFCOMM ----

    def _frame(self, payload):
        if len(payload) < 3:
            return
        address, control = payload[0], payload[1]
        length, at = payload[2] >> 1, 3
        if not payload[2] & 1:
            length = (payload[2] >> 1) | (payload[3] << 7)
            at = 4
        credits = None
        if address >> 2 != 0 and control & 0xEF == 0xEF and control & 0x10:
            credits, at = payload[at], at + 1
        if credits is not None:
            self.credits += credits
        self.frames.append((address >> 2, control & 0xEF, payload[at:at + length]))

    def _send_frame(self, dlci, control, data=b"", command=True, credits=None, to=None):
        address = (dlci << 2) | (0x02 if command else 0) | 1
        length = bytes([(len(data) << 1) | 1])
        head = bytes([address, control | (0x10 if credits is not None or control != 0xEF else 0)])
        check = fcs(head) if control == 0xEF else fcs(head + length)
        body = (bytes([credits]) if credits is not None else b"") + data
        self.send_l2cap(self.channels[3] if to is None else self.cid_map[to], head + length + body + bytes([check]))

    def _expect(self, what, pick):
        def ready():
            for i, f in enumerate(self.frames):
                if pick(f):
                    del self.frames[i]
                    return f
            return None

        return self._wait(what, ready)

    def _mcc(self, kind, values, command=True):
        """A multiplexer control message on DLCI 0."""
        head = bytes([(kind << 2) | (0x02 if command else 0) | 1, (len(values) << 1) | 1])
        self._send_frame(0, 0xEF, head + values)

    def _mcc_answer(self, kind, command):
        want = (kind << 2) | (0x02 if command else 0) | 1
        return self._expect("the module's control message 0x%02x" % want,
                            lambda f: f[0] == 0 and f[1] == 0xEF and f[2][:1] == bytes([want]))

    def open_port(self, channel, our_credits=7):
        """Opens the session and the data link to `channel`; answers the
        module's initial credits."""
        self.credits = 0
        self.open_channel(3)
        self._send_frame(0, 0x2F)  # SABM
        self._expect("the session's UA", lambda f: f[0] == 0 and f[1] == 0x63)
        dlci = channel << 1
        self.dlci = dlci
        self._mcc(0x20, bytes([dlci, 0xF0, 0, 0]) + struct.pack("<HBB", 127, 0, our_credits))
        pn = self._mcc_answer(0x20, command=False)[2]
        if len(pn) < 10 or pn[3] != 0xE0:
            raise Failure("the module's parameters were %s (no credit-based flow)" % pn.hex())
        self.frame_size = struct.unpack("<H", pn[6:8])[0]
        self.credits = pn[9]
        self._send_frame(dlci, 0x2F)
        self._expect("the data link's UA", lambda f: f[0] == dlci and f[1] == 0x63)
        self._mcc(0x38, bytes([(dlci << 2) | 0x03, 0x8D]))
        self._mcc_answer(0x38, command=False)
        cmd = self._mcc_answer(0x38, command=True)[2]
        self._mcc(0x38, cmd[2:4], command=False)
        return self.credits

    def send_data(self, data):
        if self.credits <= 0:
            raise Failure("the module gave the peer no credits")
        self.credits -= 1
        self._send_frame(self.dlci, 0xEF, data)

    def receive_data(self, size):
        """Data of the port until `size` bytes came; credits given back."""
        got = b""
        while len(got) < size:
            f = self._expect("the module's data", lambda f: f[0] == self.dlci and f[1] == 0xEF and f[2])
            got += f[2]
            self._send_frame(self.dlci, 0xEF, b"", credits=1)
        return got

    def close_port(self):
        """Closes the data link; the session and the link are left to the
        module, which may switch off as soon as it hears of the close."""
        self._send_frame(self.dlci, 0x43)  # DISC
        self._expect("the data link's close", lambda f: f[0] == self.dlci and f[1] in (0x63, 0x0F))

    # ---- the module's own connections: an SDP record and a serial port ----

    def _record(self):
        def seq(*items):
            body = b"".join(items)
            return bytes([0x35, len(body)]) + body

        def u16(v):
            return b"\x09" + struct.pack(">H", v)

        def uuid(v):
            return b"\x19" + struct.pack(">H", v)

        return seq(u16(0x0000), b"\x0a" + struct.pack(">I", 0x00010001),
                   u16(0x0001), seq(uuid(SERIAL_PORT_UUID)),
                   u16(0x0004), seq(seq(uuid(0x0100)), seq(uuid(0x0003), b"\x08" + bytes([self.serving["channel"]]))),
                   u16(0x0005), seq(uuid(0x1002)))

    def _serve_sdp(self, pdu):
        """Answers a service search with attributes: the serial port's
        record when the pattern names one of its UUIDs, none otherwise."""
        if len(pdu) < 7 or pdu[0] != 0x06:
            return
        tid = struct.unpack(">H", pdu[1:3])[0]
        self.serving["sdp"].append(pdu)
        pattern = pdu[5:]
        uuids = set()
        if pattern[:1] == b"\x35":
            body = pattern[2:2 + pattern[1]]
            i = 0
            while i + 2 < len(body):
                if body[i] == 0x19:
                    uuids.add(struct.unpack(">H", body[i + 1:i + 3])[0])
                    i += 3
                elif body[i] == 0x1A:
                    uuids.add(struct.unpack(">I", body[i + 1:i + 5])[0])
                    i += 5
                else:
                    break
        lists = b"\x35\x00"
        if uuids & {SERIAL_PORT_UUID, 0x0100, 0x0003, 0x1002}:
            record = self._record()
            lists = bytes([0x35, len(record)]) + record
        params = struct.pack(">H", len(lists)) + lists + b"\x00"
        self.send_l2cap(self.cid_map[self.serving["cids"][1]], struct.pack(">BHH", 0x07, tid, len(params)) + params)

    def _answer(self, dlci, control, data=b"", credits=None, response=True):
        """A frame of the session's responder: its responses carry C/R 1,
        its commands (UIH among them) C/R 0."""
        self._send_frame(dlci, control, data, command=response, credits=credits, to=self.serving["cids"][3])

    def _serve_rfcomm(self):
        """Answers the module's session as its responder: UA to SABM and
        DISC, the parameters with credit-based flow, the modem status."""
        sv = self.serving
        while self.frames:
            dlci, control, data = self.frames.pop(0)
            if control == 0x2F:  # SABM
                self._answer(dlci, 0x63)
                if dlci != 0:
                    sv["dlci"] = dlci
                    sv["opened"] = True
                    self._answer(0, 0xEF, bytes([0xE3, 0x05, (dlci << 2) | 0x03, 0x8D]), response=False)
            elif control == 0x43:  # DISC
                self._answer(dlci, 0x63)
                if dlci == 0:
                    sv["closed"] = True
                else:
                    sv["port_closed"] = True
            elif control == 0xEF and dlci == 0 and len(data) >= 2:
                kind = data[0]
                values = data[2:2 + (data[1] >> 1)]
                if kind == 0x83 and len(values) == 8:  # PN: credit-based flow taken
                    self.credits = values[7]
                    self._answer(0, 0xEF, bytes([0x81, 0x11, values[0], 0xE0, 0, 0]) + values[4:6] + bytes([0, 7]),
                                 response=False)
                elif kind == 0xE3:  # MSC: answered with its values
                    self._answer(0, 0xEF, bytes([0xE1, data[1]]) + values, response=False)
            elif control == 0xEF and dlci == sv.get("dlci") and data:
                sv["received"] += data
                if sv["answer"] is not None and len(sv["received"]) >= len(sv["answer_after"]):
                    self.credits -= 1
                    self._answer(dlci, 0xEF, sv["answer"](sv["received"]), credits=7, response=False)
                    sv["answer"] = None

    def serve_port(self, channel, answer, answer_after):
        """Serves the module's own connection: an SDP record naming the
        serial port at `channel`, the port itself; once `answer_after`'s
        length of bytes came, answer(bytes) is sent back. Ends when the
        module has closed the port; answers what was asked and came."""
        self.serving = {"channel": channel, "cids": {}, "sdp": [], "received": b"", "answer": answer,
                        "answer_after": answer_after, "opened": False, "closed": False, "port_closed": False}
        self.events = []
        self._wait("the module's closing of the serial port", lambda: True if self.serving["port_closed"] else None,
                   SESSION_TIMEOUT_S)
        return self.serving
