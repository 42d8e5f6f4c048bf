#!/usr/bin/env python3
"""Makes the files the modem's build puts under "/modem" from one description
of the modem's memory regions (regions.json beside this tool):

  mem_index_list      the region list (32-byte records: name, address, size,
                      flags; bit 0 load at modem start, bit 10 LZMA pieces)
  <name>              a plain region file
  <name>.000, .001..  a region stored as LZMA pieces (one stream each)
  nvm/<name>          an NV item's fixed copy (regions that hold NV items)

A region with "image" is the modem's entry image ("cp.bin"): a header that
names every other loaded region with its address, size and CRC-32 (the
modem model's boot code checks them), then the body. Contents are
deterministic: generated from a seed.

Piece stream (little-endian): {data_size u32, block KiB u16, dictionary
KiB u8, 0 u8}, then per block {compressed size u32, CRC-32 of the block's
uncompressed bytes u32, raw LZMA1 data (lc 3, lp 0, pb 2, with end marker)
padded to 8}.

    modemimage.py [--description regions.json] OUTPUT_DIR
    modemimage.py --piece INPUT OUTPUT         one piece stream of a file
"""
import argparse
import json
import lzma
import os
import random
import struct
import sys
import zlib

FLAG_LOAD = 1 << 0
FLAG_LZMA = 1 << 10
BLOCK_KIB = 64
DICT_KIB = 4  # the decoder's dictionary field holds 13 bits of bytes
PIECE_DATA = 96 * 1024  # uncompressed bytes per piece
PIECE_MAX = 128 * 1024  # the loader's buffer for one piece file
IMAGE_MAGIC = b"ZCPI"
IMAGE_VERSION = 1


def lzma_block(data):
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": DICT_KIB * 1024, "lc": 3, "lp": 0, "pb": 2}]
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)


def piece_stream(data, compress=lzma_block):
    """One stream: the header and every block of `data`."""
    out = bytearray(struct.pack("<IHBB", len(data), BLOCK_KIB, DICT_KIB, 0))
    block = BLOCK_KIB * 1024
    for pos in range(0, len(data), block):
        chunk = data[pos:pos + block]
        packed = compress(chunk)
        out += struct.pack("<II", len(packed), zlib.crc32(chunk) & 0xFFFFFFFF)
        out += packed + bytes((-len(packed)) % 8)
    return bytes(out)


def content(size, seed):
    """Bytes that look like code: words from a small vocabulary, so that
    they compress as a real image does."""
    rng = random.Random(seed)
    vocabulary = [rng.getrandbits(32).to_bytes(4, "little") for _ in range(512)]
    return b"".join(rng.choice(vocabulary) for _ in range((size + 3) // 4))[:size]


def number(text):
    return int(text, 0) if isinstance(text, str) else int(text)


def region_record(name, address, size, flags):
    raw = name.encode()
    if len(raw) >= 20:
        raise SystemExit(f"modemimage: region name {name!r} longer than 19 bytes")
    return struct.pack("<20sIII", raw, address, size, flags)


def entry_image(body, loaded):
    """The entry image: header, region table, body."""
    table = b"".join(struct.pack("<20sIII", name.encode(), address, len(data), zlib.crc32(data) & 0xFFFFFFFF)
                     for name, address, data in loaded)
    header = IMAGE_MAGIC + struct.pack("<IIII12x", IMAGE_VERSION, len(body), zlib.crc32(body) & 0xFFFFFFFF,
                                       len(loaded))
    return header + table + body


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make(description, out_dir):
    with open(description) as f:
        regions = json.load(f)["regions"]
    records = []
    loaded = []  # (name, address, bytes) checked by the entry image
    entry = None
    for r in regions:
        name, address, size = r["name"], number(r["address"]), number(r["size"])
        flags = (FLAG_LOAD if r.get("load") else 0) | (FLAG_LZMA if r.get("lzma") else 0)
        records.append(region_record(name, address, size, flags))
        if "image" in r:
            entry = r
            continue
        spec = r.get("content") or r.get("nv")
        if spec is None:
            continue
        data = content(spec["bytes"], spec["seed"])
        if len(data) > size:
            raise SystemExit(f"modemimage: {name}: {len(data)} bytes do not fit its region of {size}")
        loaded.append((name, address, data))
        if "nv" in r:
            write(os.path.join(out_dir, "nvm", name), data)
        elif r.get("lzma"):
            for n, pos in enumerate(range(0, len(data), PIECE_DATA)):
                stream = piece_stream(data[pos:pos + PIECE_DATA])
                if len(stream) > PIECE_MAX:
                    raise SystemExit(f"modemimage: {name} piece {n} is {len(stream)} bytes, over {PIECE_MAX}")
                write(os.path.join(out_dir, f"{name}.{n:03d}"), stream)
        else:
            write(os.path.join(out_dir, name), data)
    if entry is not None:
        body = content(entry["image"]["bytes"], entry["image"]["seed"])
        image = entry_image(body, loaded)
        if len(image) > number(entry["size"]):
            raise SystemExit(f"modemimage: {entry['name']} does not fit its region")
        write(os.path.join(out_dir, entry["name"]), image)
    listing = b"".join(records)
    if len(listing) > 4096:
        raise SystemExit("modemimage: more regions than the list file holds (4096 bytes)")
    write(os.path.join(out_dir, "mem_index_list"), listing)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--description", default=os.path.join(here, "regions.json"))
    parser.add_argument("--piece", action="store_true", help="make one piece stream of INPUT into OUTPUT")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    if args.piece:
        if len(args.paths) != 2:
            parser.error("--piece takes INPUT and OUTPUT")
        with open(args.paths[0], "rb") as f:
            data = f.read()
        write(os.path.abspath(args.paths[1]), piece_stream(data))
        return 0
    if len(args.paths) != 1:
        parser.error("one OUTPUT_DIR")
    make(args.description, args.paths[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
