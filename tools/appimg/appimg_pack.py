#!/usr/bin/env python3
"""Packs an application image from its linked i386 ELF file:
    appimg_pack.py [--version MAJOR.MINOR] IN.elf OUT.img

The ELF is linked for the image's windows (code in the flash window right
after the 128-byte header, data in the RAM window). The image is the header
followed by every loaded section at its load address:

    0   magic 0x41505032      16  enter      32  six section records
    4   image size            20  exit           {type, offset, size, lma}
    8   CRC-32 (field zero)   24  get_param
    12  stub version          28  set_param

Sections become records: .text (code and constants, run in place) type 4,
.stubs (import stubs) type 2, .data type 1, .bss type 3. The stubs hold
{index, 0} each; the names in the non-loaded section .stubnames (one per stub,
in order, NUL-terminated) give each stub its tag by the rule the firmware's
export table uses (appimg_tags.py). The entry points are the symbols
app_enter (required), app_exit, app_get_param and app_set_param."""
import argparse
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from appimg_tags import tag  # noqa: E402

MAGIC = 0x41505032
HEADER_SIZE = 128
FLASH_START = 0x60260000
FLASH_END = 0x60340000
RAM_START = 0x80EC0000
RAM_END = 0x80FC0000
SECTION_TYPES = (('.text', 4), ('.stubs', 2), ('.data', 1), ('.bss', 3))
ENTRY_SYMBOLS = ('app_enter', 'app_exit', 'app_get_param', 'app_set_param')
SHT_SYMTAB, SHT_NOBITS = 2, 8


class Elf:
    def __init__(self, data):
        if data[:4] != b'\x7fELF' or data[4] != 1 or data[5] != 1:
            raise ValueError('not a 32-bit little-endian ELF file')
        self.data = data
        (_, _, _, _, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = struct.unpack_from('<HHIIIIIHHHHHH', data, 16)
        self.segments = [struct.unpack_from('<IIIIIIII', data, phoff + i * phentsize) for i in range(phnum)]
        raw = [struct.unpack_from('<IIIIIIIIII', data, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx]
        self.section_list = [{'name': self.cstr(names[4] + s[0]), 'type': s[1], 'flags': s[2], 'addr': s[3],
                              'offset': s[4], 'size': s[5], 'link': s[6]} for s in raw]
        self.sections = {s['name']: s for s in self.section_list}

    def cstr(self, at):
        return self.data[at:self.data.index(b'\0', at)].decode('ascii')

    def lma(self, sec):
        """Load address: the segment that holds the section's file bytes."""
        for (_, off, vaddr, paddr, filesz, memsz, _, _) in self.segments:
            if vaddr <= sec['addr'] < vaddr + max(memsz, 1) and sec['type'] != SHT_NOBITS:
                return paddr + (sec['offset'] - off)
        return sec['addr']

    def symbols(self):
        symtab = next(s for s in self.section_list if s['type'] == SHT_SYMTAB)
        strtab_off = self.section_by_index(symtab['link'])['offset']
        out = {}
        for i in range(symtab['size'] // 16):
            name, value, _, _, _, _ = struct.unpack_from('<IIIBBH', self.data, symtab['offset'] + 16 * i)
            if name:
                out[self.cstr(strtab_off + name)] = value
        return out

    def section_by_index(self, index):
        return self.section_list[index]


def stub_names(elf):
    sec = elf.sections.get('.stubnames')
    if sec is None:
        return []
    raw = elf.data[sec['offset']:sec['offset'] + sec['size']]
    return [n.decode('ascii') for n in raw.split(b'\0') if n]


def pack(elf, version):
    image = bytearray(HEADER_SIZE)
    records = []
    for name, kind in SECTION_TYPES:
        sec = elf.sections.get(name)
        if sec is None or sec['size'] == 0:
            continue
        if kind == 3:
            records.append((kind, 0, sec['size'], sec['addr']))
            continue
        lma = elf.lma(sec)
        offset = lma - FLASH_START
        if offset < HEADER_SIZE:
            raise ValueError(f'{name} is not placed after the header')
        body = bytearray(elf.data[sec['offset']:sec['offset'] + sec['size']])
        if kind == 2:
            names = stub_names(elf)
            if len(names) * 8 != len(body):
                raise ValueError(f'{len(body) // 8} stubs but {len(names)} stub names')
            for i, n in enumerate(names):
                struct.pack_into('<II', body, 8 * i, i, tag(n))
        if len(image) < offset + len(body):
            image.extend(b'\0' * (offset + len(body) - len(image)))
        image[offset:offset + len(body)] = body
        records.append((kind, offset, sec['size'], sec['addr'] if kind != 4 else 0))
    if len(records) > 6:
        raise ValueError('more than six sections')
    if FLASH_START + len(image) > FLASH_END:
        raise ValueError('the image does not fit its flash window')
    syms = elf.symbols()
    if 'app_enter' not in syms:
        raise ValueError('no app_enter symbol')
    entries = [syms.get(s, 0) for s in ENTRY_SYMBOLS]
    struct.pack_into('<IIII', image, 0, MAGIC, len(image), 0, version)
    struct.pack_into('<IIII', image, 16, *entries)
    for i, rec in enumerate(records):
        struct.pack_into('<IIII', image, 32 + 16 * i, *rec)
    struct.pack_into('<I', image, 8, zlib.crc32(bytes(image)) & 0xFFFFFFFF)
    return bytes(image)


def main():
    ap = argparse.ArgumentParser(description='Packs an application image.')
    ap.add_argument('--version', default='1.0', help='stub version MAJOR.MINOR')
    ap.add_argument('elf')
    ap.add_argument('out')
    args = ap.parse_args()
    major, minor = (int(x) for x in args.version.split('.'))
    with open(args.elf, 'rb') as f:
        elf = Elf(f.read())
    try:
        image = pack(elf, (major << 16) | minor)
    except ValueError as e:
        sys.exit(f'appimg_pack: {e}')
    with open(args.out, 'wb') as f:
        f.write(image)


if __name__ == '__main__':
    main()
