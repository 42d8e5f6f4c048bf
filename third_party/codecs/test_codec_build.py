#!/usr/bin/env python3
"""Tests of the chip build's codec recipe and image checks: the source lists
read from a library's Makefile.am (am_sources.py), the flash and RAM per
library read from a link map, and the check that the image defines the codec
libraries' entry points (tools/target-build/link_firmware.py)."""
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "target-build"))
import link_firmware  # noqa: E402

MAKEFILE = textwrap.dedent("""\
    # a comment with $(NOT_SET)
    OC_BASE = $(top_srcdir)/opencore
    DEC_DIR = $(OC_BASE)/dec
    libx_la_SOURCES = \\
        wrapper.cpp \\
        $(DEC_DIR)/a.cpp \\
        $(DEC_DIR)/a.h
    if DECODER
        libx_la_SOURCES += $(DEC_DIR)/b.cpp
    if !FIXED
        libx_la_SOURCES += $(DEC_DIR)/float.cpp
    else
        libx_la_SOURCES += $(DEC_DIR)/fixed.cpp
    endif
    else
        libx_la_SOURCES += $(DEC_DIR)/no_decoder.cpp
    endif
    if ENCODER
        libx_la_SOURCES += enc.c
    endif
    libx_la_SOURCES += @EXTRA@/asm.S
    """)


class AmSources(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.makefile = os.path.join(self.dir.name, "sub", "Makefile.am")
        os.makedirs(os.path.dirname(self.makefile))
        with open(self.makefile, "w") as f:
            f.write(MAKEFILE)

    def tearDown(self):
        self.dir.cleanup()

    def sources(self, *args):
        out = subprocess.run([sys.executable, os.path.join(HERE, "am_sources.py"), self.makefile, *args],
                             capture_output=True, text=True)
        return out.returncode, out.stdout.split(";") if out.stdout else [], out.stderr

    def test_conditions_variables_and_folders(self):
        top, sub = self.dir.name, os.path.dirname(self.makefile)
        cases = [  # (conditions given, files expected below the folders)
            ([], ["sub/wrapper.cpp", "opencore/dec/a.cpp", "opencore/dec/no_decoder.cpp"]),
            (["DECODER"], ["sub/wrapper.cpp", "opencore/dec/a.cpp", "opencore/dec/b.cpp", "opencore/dec/float.cpp"]),
            (["DECODER", "FIXED", "ENCODER"], ["sub/wrapper.cpp", "opencore/dec/a.cpp", "opencore/dec/b.cpp",
                                              "opencore/dec/fixed.cpp", "sub/enc.c"]),
            (["FIXED"], ["sub/wrapper.cpp", "opencore/dec/a.cpp", "opencore/dec/no_decoder.cpp"]),
        ]
        for conditions, expected in cases:
            with self.subTest(conditions=conditions):
                rc, files, err = self.sources("libx_la_SOURCES", "--set", f"top_srcdir={top}", "EXTRA=x",
                                              "--true", *conditions)
                self.assertEqual(rc, 0, err)
                self.assertEqual(files, [os.path.join(top, name) for name in expected])
        # Relative names against another folder, assembler files asked for.
        rc, files, err = self.sources("libx_la_SOURCES", "--set", f"top_srcdir={top}", "EXTRA=x",
                                      "--ext", ".S", "--base", top)
        self.assertEqual(rc, 0, err)
        self.assertEqual(files, [os.path.join(top, "x", "asm.S")])
        self.assertTrue(sub.startswith(top))

    def test_refusals(self):
        cases = [  # (arguments, what the message names)
            (["libx_la_SOURCES", "--set", "top_srcdir=/t"], "EXTRA"),
            (["liby_la_SOURCES", "--set", "top_srcdir=/t", "EXTRA=x"], "liby_la_SOURCES"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                rc, files, err = self.sources(*args)
                self.assertNotEqual(rc, 0)
                self.assertEqual(files, [])
                self.assertIn(named, err)


LINK_MAP = textwrap.dedent("""\
    Archive member included to satisfy reference by file (symbol)

    /b/libmpg123.a(layer3.c.obj)  /b/libfirmware.a(mp3dec.cpp.obj) (mpg123_decode)

    Memory Configuration

    Name             Origin             Length             Attributes
    FLASH            0x60010000         0x00250000         xr
    RAM              0x8098c800         0x0004e4a0         xrw

    Linker script and memory map

    LOAD /b/libfirmware.a
    .text           0x60010000     0x1000
     *(.text .text.*)
     .text          0x60010000        0x0 /b/libfirmware.a(mp3dec.cpp.obj)
     .text._Z19mp3dec_decode_framev
                    0x60010000      0x100 /b/libfirmware.a(mp3dec.cpp.obj)
                    0x60010000                _Z19mp3dec_decode_framev
     .text.INT123_do_layer3
                    0x60010100      0x400 /b/libmpg123.a(layer3.c.obj)
     *fill*         0x60010500        0x4 
     .rodata.tables 0x60010504       0x80 /b/libmpg123.a(layer3.c.obj)
     .data.dico1_isf
                    0x60010584     0x1200 /b/libvo_amrwbenc.a(qpisf_2s.c.obj)
    .ARM.exidx      0x60011784        0x8
     .ARM.exidx     0x60011784       0x40 /b/libmpg123.a(layer3.c.obj)
    .data           0x8098c800       0x20 load address 0x60011790
     .data.readers  0x8098c800       0x10 /b/libmpg123.a(readers.c.obj)
     .data          0x8098c810       0x10 /usr/lib/arm-none-eabi/lib/libc.a(lib_a-impure.o)
    .bss            0x8098c820       0x30
     .bss.gState    0x8098c820       0x20 /b/libfirmware.a(audio.cpp.obj)
     COMMON         0x8098c840       0x10 /b/libfirmware.a(audio.cpp.obj)
    .debug_info     0x00000000      0x999
     .debug_info    0x00000000      0x999 /b/libmpg123.a(layer3.c.obj)
    """)


class LinkReport(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text, executable=False):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        if executable:
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def test_sizes_by_library(self):
        sizes = link_firmware.library_sizes(self.write("image.map", LINK_MAP))
        self.assertEqual(sizes, {
            "libfirmware.a": {"text": 0x100, "data": 0, "bss": 0x30},
            "libmpg123.a": {"text": 0x480, "data": 0x10, "bss": 0},
            "libvo_amrwbenc.a": {"text": 0x1200, "data": 0, "bss": 0},
            "libc.a": {"text": 0, "data": 0x10, "bss": 0},
        })
        report = link_firmware.library_report(self.write("image2.map", LINK_MAP), ["sbc"])
        self.assertIn("  libvo_amrwbenc.a                  4608        0        0      4608        0", report)
        self.assertIn("  (all)                             6016       32       48      6048       80", report)
        self.assertTrue(report[-1].startswith("  sbc: absent"))

    def test_required_symbols(self):
        required = link_firmware.required_symbols(self.write("required.txt", textwrap.dedent("""\
            # comment
            mpg123 mpg123_decode
            opencore_amrnb Decoder_Interface_[A-Za-z]+
            sbc sbc_decode
            """)))
        nm = self.write("nm", "#!/bin/sh\ncat <<'EOF'\n60010100 T mpg123_decode\n"
                        "60010200 t Decoder_Interface_Decode\n8098c800 d readers\nEOF\n", executable=True)
        cases = [  # (libraries absent, symbols reported missing)
            (["sbc"], []),
            ([], [("sbc", "sbc_decode")]),
        ]
        for absent, missing in cases:
            with self.subTest(absent=absent):
                self.assertEqual(link_firmware.missing_symbols(nm, "image.elf", required, absent), missing)
        # An image with the stand-ins instead of the codec wrappers.
        stubs = self.write("nm-stubs", "#!/bin/sh\necho '60010000 T auMp3DecoderCreate'\n", executable=True)
        self.assertEqual(len(link_firmware.missing_symbols(stubs, "image.elf", required, ["sbc"])), 2)
        with self.assertRaises(SystemExit):
            link_firmware.required_symbols(self.write("bad.txt", "mpg123\n"))


if __name__ == "__main__":
    unittest.main()
