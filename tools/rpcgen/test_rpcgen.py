#!/usr/bin/env python3
"""Tests of the RPC stub generator: its tags against the md5sum program,
and descriptions it must refuse with a message naming the line."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.join(HERE, 'rpcgen.py')
DESCRIPTIONS = [
    os.path.join(ROOT, 'components', 'rpcgen', 'api', 'modem_services.rpcapi'),
    os.path.join(ROOT, 'components', 'rpcgen', 'test', 'rpcgen_test.rpcapi'),
]

sys.path.insert(0, HERE)
import rpcgen  # noqa: E402


def md5sum_tag(name):
    """The tag by the md5sum program: first 8 hex digits of the digest."""
    out = subprocess.run(['md5sum'], input=name.encode('ascii'), capture_output=True, check=True).stdout
    return int(out.split()[0][:8], 16)


def run_tool(*args):
    return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True)


class Tags(unittest.TestCase):
    def test_every_described_name_matches_md5sum(self):
        for path in DESCRIPTIONS:
            result = run_tool(path, '--list-tags')
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.split('\n')[:-1]
            self.assertTrue(lines, path)
            tags = []
            for line in lines:
                tag, name = line.split()
                self.assertEqual(int(tag, 16), md5sum_tag(name), name)
                tags.append(int(tag, 16))
            self.assertEqual(tags, sorted(tags), 'sorted by tag')

    def test_known_tags(self):
        known = {
            'CFW_GetFreeUTI': 0x8A0C270B,
            'CFW_ShellControl': 0xE4A00223,
            'CFW_NwGetStatus': 0x9AF699BD,
            'CFW_GetIMEIFromAP': 0x62E05DF9,
        }
        for name, tag in known.items():
            self.assertEqual(rpcgen.api_tag(name), tag, name)
            self.assertEqual(md5sum_tag(name), tag, name)


class Refusals(unittest.TestCase):
    HEAD = 'module t\nchannel ch\n'
    CASES = [
        ('unknown type', 'call f(FOO x) -> void\n', 3, 'unknown type FOO'),
        ('output by value', 'call f(out uint8_t x) -> void\n', 3, 'an output must be a pointer'),
        ('same name twice', 'call f(uint8_t x)\ncall f(uint8_t y)\n', 4, 'already described on line 3'),
        ('string of words', 'call f(uint32_t *s string)\n', 3, 'a string is made of'),
        ('output string', 'call f(out char *s string)\n', 3, 'plain input pointers'),
        ('value on a void call', 'call f() -> void unexecuted 23\n', 3, 'a void call has no value'),
        ('post with an answer', 'post f(out uint8_t *x)\n', 3, 'a post has no answer'),
        ('unknown keyword', 'function f()\n', 3, 'unknown keyword "function"'),
        ('pointer to pointer input', 'call f(uint8_t **p)\n', 3, 'a pointer to a pointer is an output'),
        ('array of values', 'call f(uint8_t p[4])\n', 3, 'a fixed array [N] is a single pointer'),
        ('event rule of one size', 'event 5 EV unpack(4)\n', 3, 'unpack needs two sizes'),
        ('event id twice', 'event 5 A\nevent 5 B\n', 4, 'event id 5 is already described on line 3'),
        ('type declared twice', 'record R\nenum R\n', 4, 'type R declared twice'),
        ('served string', 'serve f(char *s string) -> uint32_t\n', 3, 'a served call takes no strings'),
        ('served pointer output', 'serve f(out uint8_t **p) -> void\n', 3, 'a served call takes no strings'),
        ('handwritten call', 'call f() -> uint32_t handwritten\n', 3, 'unexpected "handwritten"'),
        ('address output', 'call f(out void *p) -> void\n', 3, 'unknown type void'),
    ]

    def refuse(self, text):
        with tempfile.NamedTemporaryFile('w', suffix='.rpcapi', delete=False) as f:
            f.write(text)
            path = f.name
        try:
            with tempfile.TemporaryDirectory() as out:
                result = run_tool(path, '--firmware', out, '--modem', out)
                return result, path, os.listdir(out)
        finally:
            os.unlink(path)

    def test_bad_descriptions(self):
        for name, body, line, message in self.CASES:
            result, path, written = self.refuse(self.HEAD + body)
            self.assertEqual(result.returncode, 1, name)
            self.assertIn('%s:%d:' % (path, line), result.stderr, name)
            self.assertIn(message, result.stderr, name)
            self.assertEqual(written, [], '%s: nothing is generated' % name)

    def test_missing_module_and_channel(self):
        result, _, _ = self.refuse('channel ch\ncall f()\n')
        self.assertIn('no "module" line', result.stderr)
        result, _, _ = self.refuse('module t\ncall f()\n')
        self.assertIn('calls need a "channel" line', result.stderr)

    def test_served_wrappers(self):
        """A served call gets a wrapper that calls the function, unless handwritten."""
        with tempfile.NamedTemporaryFile('w', suffix='.rpcapi', delete=False) as f:
            f.write(self.HEAD + 'serve f(uint16_t n, out uint8_t *o[4], uint8_t *d buffer(n)) -> uint16_t\n'
                    'serve g(uint32_t x) -> uint32_t handwritten\n'
                    'call h(void *where) -> void\n')
            path = f.name
        try:
            with tempfile.TemporaryDirectory() as out:
                result = run_tool(path, '--firmware', out)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(out, 't_rpc_stubs.cpp')) as stubs:
                    text = stubs.read()
                with open(os.path.join(out, 't_rpc_api.h')) as api:
                    header = api.read()
        finally:
            os.unlink(path)
        self.assertIn('void RPC_f(void *rpc_in_block, void *rpc_out_block)', text)
        self.assertIn('rpcServedInputBytes(rpc_in_block)', text, 'appended blocks are checked')
        self.assertIn('rpc_out->result = f(n, (uint8_t *)rpc_out->o, d);', text)
        self.assertNotIn('RPC_g(void *rpc_in_block', text)
        self.assertIn('uint16_t f(uint16_t n, uint8_t *o, uint8_t *d);', header)
        self.assertIn('rpc_in->where = (uint32_t)(uintptr_t)where;', text, 'an address travels as 32 bits')

    def test_continuation_lines(self):
        result, _, written = self.refuse(self.HEAD + 'call f(uint8_t a,\n       uint8_t b) -> uint32_t\n')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(written), 6)


if __name__ == '__main__':
    unittest.main()
