#!/usr/bin/env python3
"""Decodes the firmware's trace stream into readable lines.

The stream is what the trace port sends: records of a 12-byte header (sync
0xAD, frame length big-endian, flow id, sequence, 16 kHz tick, tag) and a
body that is either a format text with its raw arguments or a format id with
its arguments. The virtual module writes it to run/trace.bin.

Each trace record becomes one line:

    <seconds> <sequence> <tag> <level> <text>

Text records are formatted from their format and arguments; id records show
"#0x<id>" and their arguments as 32-bit words, or the formatted text when a
format database (--db) knows the id. Frames of other flows are shown by flow
id and length. Records lost on the way (a jump in the sequence), bytes that
are no frame and a frame cut short at the end are reported in lines that
start with "--".

The tick in each record has 16 bits (4 s at 16,384 Hz); times are counted on
from the first record and stay right as long as records come at least every
4 seconds.
"""

import argparse
import math
import struct
import sys
import time

SYNC = 0xAD
FLOW_TRACE = 0x98
FLOW_CAP = 112
HEADER = struct.Struct("<BBBBHHI")
HEADER_SIZE = HEADER.size
TICKS_PER_SECOND = 16384
ID_FORM = 0x80000000
LEVEL_LETTERS = "-EWIDV67"


def align4(n):
    return (n + 3) & ~3


def tag_name(tag):
    chars = [(tag >> (7 * i)) & 0x7F for i in range(4)]
    return "".join(chr(c) if 0x20 <= c < 0x7F else "." for c in chars)


def level_letter(tag):
    return LEVEL_LETTERS[(tag >> 28) & 7]


def show_bytes(data):
    if all(0x20 <= b < 0x7F for b in data):
        return data.decode("ascii")
    return " ".join("%02x" % b for b in data)


def printable(text):
    """The text as a terminal can show it: printable characters (UTF-8 ones
    too) as they are, every other byte (control characters, binary data) as
    \\xNN, as the virtual module's console shows it."""
    raw = text.encode("latin-1", "replace")
    out = []
    i = 0
    while i < len(raw):
        b = raw[i]
        if 0x20 <= b < 0x7F:
            out.append(chr(b))
            i += 1
            continue
        n = 2 if 0xC2 <= b <= 0xDF else 3 if 0xE0 <= b <= 0xEF else 4 if 0xF0 <= b <= 0xF4 else 0
        if n:
            try:
                ch = raw[i:i + n].decode("utf-8")
                if len(ch) == 1 and ch.isprintable():
                    out.append(ch)
                    i += n
                    continue
            except UnicodeDecodeError:
                pass
        out.append("\\x%02x" % b)
        i += 1
    return "".join(out)


class Args:
    """The packed arguments of one record, read in order."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            self.pos = len(self.data)
            return None
        (value,) = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return value

    def string(self):
        end = self.data.find(b"\0", self.pos)
        if end < 0:
            self.pos = len(self.data)
            return None
        text = self.data[self.pos:end].decode("latin-1")
        self.pos = min(len(self.data), self.pos + align4(end - self.pos + 1))
        return text

    def block(self):
        if self.take("<I") is None:
            return None
        length = self.take("<H")
        if length is None or self.pos + length > len(self.data):
            self.pos = len(self.data)
            return None
        data = self.data[self.pos:self.pos + length]
        self.pos = min(len(self.data), self.pos + align4(6 + length) - 6)
        return show_bytes(data)


def parse_conversion(fmt, pos):
    """Reads one conversion after '%' the way the firmware's packer does."""
    conv = {"flags": "", "width": "", "precision": None, "stars": 0, "wide": False}
    while pos < len(fmt) and fmt[pos] in "-+ #0'":
        conv["flags"] += fmt[pos]
        pos += 1
    in_precision = False
    while pos < len(fmt):
        c = fmt[pos]
        if c == "*":
            conv["stars"] += 1
            if in_precision:
                conv["precision"] = "*"
            else:
                conv["width"] = "*"
        elif c == ".":
            in_precision = True
            conv["precision"] = ""
        elif c.isdigit():
            if in_precision:
                conv["precision"] += c
            else:
                conv["width"] += c
        else:
            break
        pos += 1
    l_count = 0
    while pos < len(fmt) and fmt[pos] in "hlLjzqt":
        l_count += fmt[pos] == "l"
        conv["wide"] = conv["wide"] or fmt[pos] in "jq"
        pos += 1
    conv["wide"] = conv["wide"] or l_count >= 2
    conv["conv"] = fmt[pos] if pos < len(fmt) else ""
    return conv, pos + 1


def c_format(conv, value):
    """Formats one value as C's printf would for the conversion."""
    flags = conv["flags"].replace("'", "")
    width = "" if conv["width"] == "*" else conv["width"]
    precision = conv["precision"]
    precision = "" if precision is None or precision == "*" else "." + (precision or "0")
    c = conv["conv"]
    if c == "o" and "#" in flags:
        text = "%" + flags.replace("#", "") + precision + "o"
        text = text % value
        text = text if text.startswith("0") else "0" + text
        return ("%" + flags.replace("#", "").replace("0", "") + width + "s") % text
    if c == "p":
        text = "(nil)" if value == 0 else "0x%x" % value
        return ("%" + flags.replace("0", "") + width + "s") % text
    if c in "aA":
        text = float.hex(value) if math.isfinite(value) else repr(value)
        text = text.upper() if c == "A" else text
        return ("%" + flags.replace("0", "") + width + "s") % text
    if c in "xX" and value == 0:
        flags = flags.replace("#", "")  # C writes a plain 0
    if c in "iu":
        c = "d"
    return ("%" + flags + width + precision + c) % value


def format_conversion(conv, args):
    """The text of one conversion, or None when the arguments end."""
    c = conv["conv"]
    if c in "diouxX":
        if conv["wide"]:
            value = args.take("<q" if c in "di" else "<Q")
        else:
            value = args.take("<i" if c in "di" else "<I")
        return None if value is None else c_format(conv, value)
    if c == "c":
        value = args.take("<I")
        return None if value is None else c_format(conv, chr(value & 0xFF))
    if c == "p":
        value = args.take("<I")
        return None if value is None else c_format(conv, value)
    if c and c in "eEfFgGaA":
        value = args.take("<d")
        return None if value is None else c_format(conv, value)
    if c == "s":
        if conv["stars"]:
            return args.block()
        value = args.string()
        return None if value is None else c_format(conv, value)
    if c == "n":
        return ""
    return None


def format_text(fmt, args):
    out = []
    pos = 0
    while pos < len(fmt):
        ch = fmt[pos]
        if ch != "%":
            out.append(ch)
            pos += 1
            continue
        if fmt.startswith("%%", pos):
            out.append("%")
            pos += 2
            continue
        conv, end = parse_conversion(fmt, pos + 1)
        text = format_conversion(conv, args)
        if text is None:
            # Unknown conversion or missing argument: the rest stays as is.
            out.append(fmt[pos:])
            break
        out.append(text)
        pos = end
    return "".join(out)


def load_db(path):
    """Format database: one "<id> <format>" per line, id in hex or decimal."""
    db = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            key, _, fmt = line.strip().partition(" ")
            db[int(key, 0)] = fmt.encode().decode("unicode_escape")
    return db


class Decoder:
    def __init__(self, out, db=None):
        self.out = out
        self.db = db or {}
        self.last_seq = None
        self.last_tick = None
        self.ticks = 0

    def seconds(self, tick):
        if self.last_tick is not None:
            self.ticks += (tick - self.last_tick) & 0xFFFF
        else:
            self.ticks = tick
        self.last_tick = tick
        return self.ticks / TICKS_PER_SECOND

    def check_sequence(self, seq):
        if self.last_seq is not None:
            missing = (seq - self.last_seq - 1) & 0xFFFF
            if missing:
                self.out.write("-- %d record(s) missing --\n" % missing)
        self.last_seq = seq

    def record(self, flow, seq, tick, tag, body):
        self.check_sequence(seq)
        prefix = "%11.4f %5d %s %s " % (self.seconds(tick), seq, tag_name(tag), level_letter(tag))
        if flow != FLOW_TRACE:
            text = "flow 0x%02x tag 0x%08x %d bytes: %s" % (flow, tag, len(body), body[:32].hex(" "))
        elif tag & ID_FORM:
            args = Args(body)
            fmtid = args.take("<I")
            if fmtid in self.db:
                text = format_text(self.db[fmtid], args)
            else:
                words = []
                while (word := args.take("<I")) is not None:
                    words.append("0x%x" % word)
                text = " ".join(["#0x%08x" % (fmtid or 0)] + words)
        else:
            end = body.find(b"\0")
            fmt_end = len(body) if end < 0 else end
            fmt = body[:fmt_end].decode("latin-1")
            args = Args(body[align4(fmt_end + 1):] if end >= 0 else b"")
            text = format_text(fmt, args)
        self.out.write(prefix + printable(text) + "\n")

    def decode(self, data, final=True):
        """Decodes what `data` holds; returns the bytes used (a frame cut
        short at the end is left unless `final`)."""
        pos = 0
        skipped = 0
        while pos < len(data):
            if data[pos] != SYNC:
                skipped += data[pos] != 0  # zeros are padding after a frame
                pos += 1
                continue
            if skipped:
                self.out.write("-- %d byte(s) skipped: no record sync --\n" % skipped)
                skipped = 0
            if pos + 4 > len(data):
                break
            length = 4 + ((data[pos + 1] << 8) | data[pos + 2])
            flow = data[pos + 3]
            if pos + length > len(data):
                break
            frame = data[pos:pos + length]
            if flow in (FLOW_TRACE, FLOW_CAP) and length >= HEADER_SIZE:
                _, _, _, _, seq, tick, tag = HEADER.unpack_from(frame)
                self.record(flow, seq, tick, tag, frame[HEADER_SIZE:])
            else:
                self.out.write("-- frame of flow 0x%02x, %d bytes --\n" % (flow, length))
            pos += length
        if skipped:
            self.out.write("-- %d byte(s) skipped: no record sync --\n" % skipped)
        if final and pos < len(data):
            self.out.write("-- record cut short at the end: %d byte(s) --\n" % (len(data) - pos))
            pos = len(data)
        self.out.flush()
        return pos


def follow(path, decoder):
    pending = b""
    with open(path, "rb") as f:
        while True:
            chunk = f.read()
            if not chunk:
                time.sleep(0.2)
                continue
            pending += chunk
            pending = pending[decoder.decode(pending, final=False):]


def main():
    parser = argparse.ArgumentParser(description="Decode the firmware's trace stream.")
    parser.add_argument("file", help="the stream (run/trace.bin), '-' for standard input")
    parser.add_argument("-f", "--follow", action="store_true", help="keep reading as the file grows")
    parser.add_argument("--db", help='format database: lines of "<id> <format>"')
    args = parser.parse_args()

    decoder = Decoder(sys.stdout, load_db(args.db) if args.db else None)
    try:
        if args.follow:
            follow(args.file, decoder)
        elif args.file == "-":
            decoder.decode(sys.stdin.buffer.read())
        else:
            with open(args.file, "rb") as f:
                decoder.decode(f.read())
    except (OSError, ValueError) as error:
        sys.stderr.write("tracedec: %s\n" % error)
        return 1
    except (KeyboardInterrupt, BrokenPipeError):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
