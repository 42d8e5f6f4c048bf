#!/usr/bin/env python3
"""Builds a firmware-update package for the module (components/fupdate).

    fota_pack.py --old-version V --new-version W [bulks...] [--sign KEY.pem] -o OUT

Bulks, applied by the boot stage in the order given:
    --flash NAME:OFFSET:OLD:NEW   raw flash: the device NAME (e.g. SFL1) holds the
                                  host file OLD at OFFSET (4 KiB aligned) and is
                                  to hold NEW there
    --plain PATH:OLD:NEW          the module's file PATH holds OLD, is to hold NEW
    --insert PATH:NEW             a new file PATH with NEW's content
    --remove PATH:OLD             the file PATH, holding OLD, goes
    --blocked PATH:BLOCK:OLD:NEW  a file kept in pieces PATH.000, PATH.001, ...
                                  of BLOCK bytes: OLD's content becomes NEW's
An OLD of '-' is an empty file (or, for --blocked, no pieces).

With --sign, the package ends with the 608-byte signature block of secure
boot: the record "KVRSEdB2", 24 zero bytes and the Ed25519 signature over
everything before the block, made by `openssl pkeyutl` with KEY.pem.

Layout (little-endian words): the 36-byte header {magic "DRVKFOTA",
file_size, pack_crc (the bare CRC-32 register, no inversion, over bytes 16 to
the end), header_size, tmp_file_size, bulk_count, block_count,
ver_name_size}, the two version strings of ver_name_size bytes each, the
bulks, then the data they point to. A bundle is {offset in the package,
size}; file data is stored as it is to be written (comp_size = new_size)."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib

MAGIC = b'DRVKFOTA'
SIG_BLOCK = 608
RAW_FLASH, BLOCKED, PLAIN, REMOVE, INSERT = range(5)


def crc(data):
    """The bare CRC-32 register from 0: zlib's crc32 inverts on entry and exit."""
    return (~zlib.crc32(data, 0xFFFFFFFF)) & 0xFFFFFFFF


def read(path):
    if path == '-':
        return b''
    try:
        with open(path, 'rb') as f:
            return f.read()
    except OSError as e:
        sys.exit(f'fota_pack: cannot read {path}: {e.strerror}')


def number(text, what):
    try:
        return int(text, 0)
    except ValueError:
        sys.exit(f'fota_pack: {what} {text!r} is not a number (decimal, or 0x... hexadecimal)')


def name_field(name):
    raw = name.encode('ascii') + b'\0'
    raw += b'\0' * (-len(raw) % 4)
    return struct.pack('<I', len(raw)) + raw


def pieces(data, block):
    return [data[i:i + block] for i in range(0, len(data), block)]


class Pack:
    def __init__(self, old_version, new_version):
        self.old_version = old_version.encode('ascii')
        self.new_version = new_version.encode('ascii')
        self.bulks = []  # (fixed bytes, [data blobs], kind): data offsets patched in later

    def add(self, head, blobs, trailer):
        self.bulks.append((head, blobs, trailer))

    def build(self):
        vsize = max(len(self.old_version), len(self.new_version)) + 1
        vsize += -vsize % 4
        versions = self.old_version.ljust(vsize, b'\0') + self.new_version.ljust(vsize, b'\0')
        # The trailers' sizes do not depend on the offsets: lay the data out
        # after the last bulk.
        header_size = 36 + len(versions)
        header_size += sum(len(h) + len(t([(0, len(b)) for b in blobs])) for h, blobs, t in self.bulks)
        offset, body, data = header_size, b'', b''
        for head, blobs, trailer in self.bulks:
            placed = []
            for blob in blobs:
                placed.append((offset, len(blob)))
                offset += len(blob)
                data += blob
            body += head + trailer(placed)
        assert 36 + len(versions) + len(body) == header_size
        after_crc = struct.pack('<IIIII', header_size, 0, len(self.bulks), len(self.bulks), vsize)
        after_crc += versions + body + data
        file_size = 16 + len(after_crc)
        return MAGIC + struct.pack('<II', file_size, crc(after_crc)) + after_crc


def bundles(placed):
    return b''.join(struct.pack('<II', o, s) for o, s in placed)


def comp(placed):
    (o, s), = placed
    return struct.pack('<II', s, o)


def nothing(placed):
    return b''


def split(spec, count, what):
    parts = spec.split(':')
    if len(parts) != count:
        sys.exit(f'fota_pack: {what} takes {count} fields separated by ":": {spec}')
    return parts


def sign(package, key):
    with tempfile.TemporaryDirectory() as tmp:
        data, sig = os.path.join(tmp, 'data'), os.path.join(tmp, 'sig')
        with open(data, 'wb') as f:
            f.write(package)
        try:
            subprocess.run(['openssl', 'pkeyutl', '-sign', '-inkey', key, '-rawin', '-in', data, '-out', sig],
                           check=True)
        except (OSError, subprocess.CalledProcessError) as e:
            sys.exit(f'fota_pack: openssl could not sign with {key}: {e}')
        signature = read(sig)
    if len(signature) != 64:
        sys.exit('fota_pack: the key does not make Ed25519 signatures')
    block = b'KVRSEdB2' + b'\0' * 24 + signature
    return package + block + b'\0' * (SIG_BLOCK - len(block))


def main():
    p = argparse.ArgumentParser(
        description='Builds a firmware-update package. Each option that names a change may be given many '
        'times; the boot stage applies the changes in the order of the kinds: flash, plain, blocked, insert, '
        "remove. An OLD of '-' is an empty file (or, for --blocked, no pieces).",
        epilog='The module takes a package only for the version it runs: --old-version must be the firmware '
        'version the module reports (AT+CGMR, zv_dev_get_firmware_version); an empty --old-version "" fits '
        'any version. Example: fota_pack.py --old-version A --new-version B --plain '
        '/user/app.cfg:old.cfg:new.cfg -o update.pack')
    p.add_argument('--old-version', required=True, metavar='VERSION',
                   help='the firmware version the package applies to (what the module reports)')
    p.add_argument('--new-version', required=True, metavar='VERSION',
                   help='the version the module has after the update')
    p.add_argument('--flash', action='append', default=[], metavar='NAME:OFFSET:OLD:NEW',
                   help='raw flash: the device NAME (four characters, e.g. SFL1) holds the host file OLD at '
                   'OFFSET (4 KiB aligned) and is to hold NEW there')
    p.add_argument('--plain', action='append', default=[], metavar='PATH:OLD:NEW',
                   help="the module's file PATH holds OLD's content and is to hold NEW's")
    p.add_argument('--insert', action='append', default=[], metavar='PATH:NEW',
                   help="a new file PATH of the module with NEW's content")
    p.add_argument('--remove', action='append', default=[], metavar='PATH:OLD',
                   help="the module's file PATH, holding OLD's content, goes")
    p.add_argument('--blocked', action='append', default=[], metavar='PATH:BLOCK:OLD:NEW',
                   help="a file kept in pieces PATH.000, PATH.001, ... of BLOCK bytes: OLD's content becomes "
                   "NEW's (at most 1000 pieces)")
    p.add_argument('--sign', metavar='KEY.pem',
                   help='sign with this Ed25519 key (openssl genpkey -algorithm ed25519): the package ends with '
                   "the 608-byte signature block that a module with secure boot on checks")
    p.add_argument('-o', '--output', required=True, metavar='OUT', help='the package file to write')
    a = p.parse_args()

    pack = Pack(a.old_version, a.new_version)
    # Bulks in the order of the options' kinds: flash, plain, blocked, insert, remove.
    for spec in a.flash:
        name, offset, old, new = split(spec, 4, '--flash')
        offset = number(offset, 'the flash offset')
        if len(name) != 4 or offset % 4096:
            sys.exit('fota_pack: a flash name has four characters and the offset is 4 KiB aligned')
        old, new = read(old), read(new)
        head = struct.pack('<I4sIII', RAW_FLASH, name.encode('ascii'), offset, len(old), crc(old))
        head += struct.pack('<I', len(pieces(new, 4096)))
        pack.add(head, pieces(new, 4096), bundles)
    for spec in a.plain:
        path, old, new = split(spec, 3, '--plain')
        old, new = read(old), read(new)
        head = struct.pack('<I', PLAIN) + name_field(path) + struct.pack('<III', len(old), crc(old), len(new))
        pack.add(head, [new], comp)
    for spec in a.blocked:
        path, block, old, new = split(spec, 4, '--blocked')
        block = number(block, 'the block size')
        old, new = read(old), read(new)
        if block <= 0 or len(pieces(new, block)) > 1000:
            sys.exit('fota_pack: a blocked file has at most 1000 pieces of a positive size')
        head = struct.pack('<I', BLOCKED) + name_field(path)
        head += struct.pack('<IIIIIII', len(old), crc(old), len(old), crc(old), len(new), block,
                            len(pieces(new, block)))
        pack.add(head, pieces(new, block), bundles)
    for spec in a.insert:
        path, new = split(spec, 2, '--insert')
        new = read(new)
        head = struct.pack('<I', INSERT) + name_field(path) + struct.pack('<II', len(new), crc(new))
        pack.add(head, [new], comp)
    for spec in a.remove:
        path, old = split(spec, 2, '--remove')
        old = read(old)
        head = struct.pack('<I', REMOVE) + name_field(path) + struct.pack('<II', len(old), crc(old))
        pack.add(head, [], nothing)

    package = pack.build()
    if a.sign:
        package = sign(package, a.sign)
    try:
        with open(a.output, 'wb') as f:
            f.write(package)
    except OSError as e:
        sys.exit(f'fota_pack: cannot write {a.output}: {e.strerror}')


if __name__ == '__main__':
    main()
