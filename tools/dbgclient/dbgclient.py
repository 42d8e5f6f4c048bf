#!/usr/bin/env python3
"""A small host client for the module's debug ports (run/dhost, run/uartN).

It frames host commands (0xAD, 16-bit big-endian length, flow id, payload,
XOR check) and diag packets (an 8-byte head, HDLC-framed with 0x7E flags and
0x7D escapes), and separates what the port sends back: host answers, diag
answers and the trace stream. The trace frames it keeps can be written to a
file that the trace decoder (tools/tracedec/tracedec.py) reads.

usage:
  dbgclient.py PORT echo [HEX]            host-command echo (flow 0xFD, command 1)
  dbgclient.py PORT host FLOW HEX         any host command; prints the answer
  dbgclient.py PORT diag TYPE SUBTYPE [HEX]
  dbgclient.py PORT trace FILE SECONDS    collects the trace stream into FILE
"""
import argparse
import os
import select
import struct
import sys
import time
import tty

SYNC = 0xAD
FLOW_SYSCMD = 0xFD
FLOW_TRACE = 0x98
FLOW_CAP = 0x97
HDLC_FLAG = 0x7E
HDLC_ESCAPE = 0x7D
DIAG_HEAD = struct.Struct("<IHBB")  # sequence, length (head included), type, subtype


def host_frame(flow, payload):
    """One host-command frame; the length counts the flow id and payload."""
    body = bytes([flow]) + bytes(payload)
    if len(body) > 0xFFFF:
        raise ValueError("host frame too long")
    check = 0
    for b in body:
        check ^= b
    return bytes([SYNC]) + struct.pack(">H", len(body)) + body + bytes([check])


def hdlc_encode(payload):
    out = bytearray([HDLC_FLAG])
    for b in payload:
        if b in (HDLC_FLAG, HDLC_ESCAPE):
            out += bytes([HDLC_ESCAPE, b ^ 0x20])
        else:
            out.append(b)
    out.append(HDLC_FLAG)
    return bytes(out)


def diag_packet(seq, ptype, subtype, data=b""):
    return hdlc_encode(DIAG_HEAD.pack(seq, DIAG_HEAD.size + len(data), ptype, subtype) + bytes(data))


class StreamSplitter:
    """Splits the bytes from a port into host frames (by flow id, trace
    frames kept apart) and HDLC frames. Feed bytes; take the results."""

    def __init__(self):
        self.pending = bytearray()
        self.host = []   # (flow, whole frame)
        self.trace = bytearray()
        self.diag = []   # decoded HDLC payloads
        self.in_hdlc = None  # bytearray while inside an HDLC frame

    def feed(self, data):
        self.pending += data
        pos = 0
        buf = self.pending
        while pos < len(buf):
            b = buf[pos]
            if self.in_hdlc is not None:
                pos += 1
                if b == HDLC_FLAG:
                    if self.in_hdlc:
                        self.diag.append(self._unescape(self.in_hdlc))
                        self.in_hdlc = None
                    # an empty frame: the closing flag may open the next
                    continue
                self.in_hdlc.append(b)
                continue
            if b == HDLC_FLAG:
                self.in_hdlc = bytearray()
                pos += 1
                continue
            if b != SYNC:
                pos += 1  # padding after a trace chunk, or noise
                continue
            if pos + 4 > len(buf):
                break
            flow = buf[pos + 3]
            length = (buf[pos + 1] << 8) | buf[pos + 2]
            # Both kinds: sync, length, then `length` bytes from the flow id on
            # and one more (a host frame's check byte, a record's last byte).
            size = 4 + length
            if pos + size > len(buf):
                break
            frame = bytes(buf[pos:pos + size])
            if flow in (FLOW_TRACE, FLOW_CAP):
                self.trace += frame
                self.trace += b"\0" * (-len(frame) % 4)
            else:
                self.host.append((flow, frame))
            pos += size
        del self.pending[:pos]

    @staticmethod
    def _unescape(data):
        out = bytearray()
        it = iter(data)
        for b in it:
            if b == HDLC_ESCAPE:
                b = next(it, 0x20) ^ 0x20
            out.append(b)
        return bytes(out)


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.split = StreamSplitter()

    def close(self):
        os.close(self.fd)

    def write(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.fd, view)
            view = view[n:]

    def pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            self.split.feed(os.read(self.fd, 65536))

    def wait(self, done, timeout):
        end = time.monotonic() + timeout
        while not done():
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.pump(left)
        return True

    def host_command(self, flow, payload, timeout=5.0):
        self.split.host.clear()
        self.write(host_frame(flow, payload))
        if not self.wait(lambda: self.split.host, timeout):
            return None
        return self.split.host.pop(0)[1]

    def diag(self, seq, ptype, subtype, data=b"", timeout=5.0):
        self.split.diag.clear()
        self.write(diag_packet(seq, ptype, subtype, data))
        if not self.wait(lambda: self.split.diag, timeout):
            return None
        answer = self.split.diag.pop(0)
        if len(answer) < DIAG_HEAD.size:
            return None
        return DIAG_HEAD.unpack_from(answer), answer[DIAG_HEAD.size:]


def main():
    parser = argparse.ArgumentParser(description="Host client of the debug ports.")
    parser.add_argument("port")
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("echo")
    p.add_argument("hex", nargs="?", default="01020304")
    p = sub.add_parser("host")
    p.add_argument("flow", type=lambda s: int(s, 0))
    p.add_argument("hex")
    p = sub.add_parser("diag")
    p.add_argument("type", type=int)
    p.add_argument("subtype", type=int)
    p.add_argument("hex", nargs="?", default="")
    p = sub.add_parser("trace")
    p.add_argument("file")
    p.add_argument("seconds", type=float)
    args = parser.parse_args()

    port = Port(args.port)
    try:
        if args.what in ("echo", "host"):
            flow = FLOW_SYSCMD if args.what == "echo" else args.flow
            payload = bytes([1]) + bytes.fromhex(args.hex) if args.what == "echo" else bytes.fromhex(args.hex)
            answer = port.host_command(flow, payload)
            if answer is None:
                print("no answer", file=sys.stderr)
                return 1
            print(answer.hex())
            if args.what == "echo" and answer != host_frame(flow, payload):
                print("echo differs", file=sys.stderr)
                return 1
        elif args.what == "diag":
            answer = port.diag(1, args.type, args.subtype, bytes.fromhex(args.hex))
            if answer is None:
                print("no answer", file=sys.stderr)
                return 1
            (seq, length, ptype, subtype), data = answer
            print("seq %u type %u subtype %u: %s" % (seq, ptype, subtype, data.hex()))
        else:
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                port.pump(end - time.monotonic())
            with open(args.file, "wb") as f:
                f.write(port.split.trace)
    finally:
        port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
