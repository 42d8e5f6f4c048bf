#!/usr/bin/env python3
"""RPC stub generator: one API description, two generated ends.

Reads a description of the calls between the application processor and the
modem processor and writes, at build time,

  --firmware DIR   the firmware's end: <module>_rpc_api.h (call and answer
                   blocks, prototypes, tags), <module>_rpc_stubs.cpp (one
                   stub per call: pack, rpcSendCall, unpack) and, for the
                   description that owns them ("tables"), the incoming-call
                   table and the name table of the RPC channel in
                   <module>_rpc_tables.cpp and the event-unpacker table in
                   <module>_rpc_events.cpp (else those files are empty);
  --modem DIR      the modem model's end: <module>_rpc_modem.h and
                   <module>_rpc_modem.cpp (a dispatch table that unpacks each
                   call, hands it to the world model's handler and packs the
                   answer; senders of calls, posts and events towards the
                   application processor);
  --list-tags      "tag name" lines, sorted by tag.

Description format: one entry per line ('#' starts a comment; a line that
starts with white space continues the previous one).

  module NAME              names the generated files and the modem namespace
  tables                   this description owns the channel's tables
  channel EXPR             the channel the stubs call through
  include "header.h"       a header the generated code includes (records, enums)
  enum TYPE                a C enumeration: 32 bits on the wire
  record TYPE              a record copied with its C layout
  call NAME(ARGS) -> RESULT [unexecuted VALUE]
                           a call into the modem; VALUE is returned when the
                           modem did not execute the call
  serve NAME(ARGS) -> RESULT [handwritten]
                           a call from the modem, served by RPC_NAME(in, out):
                           generated to unpack the input block and the
                           appended blocks, call NAME(ARGS) with pointers into
                           the output block and store the result first;
                           "handwritten" leaves RPC_NAME to the firmware
  post NAME(ARGS)          a one-way call from the modem, run by RPC_NAME(in, scratch)
  event ID NAME [unpack(SIZE1, SIZE2)]
                           a modem event; SIZE1/SIZE2 are C expressions over
                           par1, par2, par3, nType and ok (nType == 0) giving
                           the bytes of the pointer payloads that follow the
                           event header (0: the parameter is a plain value);
                           computed in 64 bits, and a size beyond what one
                           message carries refuses the event
  name NAME                a function known only by name (for the log)

ARGS: comma-separated, each
  [out | in/out] [const] TYPE [*|**] NAME [[N]] [string | buffer(EXPR)]
  - a scalar, enum or record by value is an input;
  - an unmarked pointer is an input copied by value ([N]: N elements);
  - `out` travels back in the answer, `in/out` both ways;
  - `out TYPE **` receives a pointer into the modem's memory;
  - `void *NAME` alone is an address, a 32-bit member (the callee's memory);
  - `string` is a NUL-terminated input sent after the input block with a
    NAMESize member in the block; `buffer(EXPR)` an input of EXPR bytes sent
    after the input block (EXPR is C over the arguments).

Wire layout (shared by both ends): a 24-byte header, the input block (every
input member in argument order at natural alignment, padded to 8), then the
appended blocks in argument order (the bytes, a zero byte, padding to 8). The
answer: the 24-byte header and the output block (the result first, then every
output member in argument order, padded to 8).

A call's tag is the first four bytes of the MD5 digest of its name, read
big-endian; an event's tag is its id.
"""

import argparse
import hashlib
import os
import re
import sys

SCALARS = {
    'uint8_t': 1, 'int8_t': 1, 'char': 1, 'bool': 1,
    'uint16_t': 2, 'int16_t': 2,
    'uint32_t': 4, 'int32_t': 4,
    'uint64_t': 8, 'int64_t': 8,
}
STRING_ELEMENTS = {'uint8_t', 'int8_t', 'char'}
MAX_MESSAGE = 1024


class DescriptionError(Exception):
    pass


def api_tag(name):
    """First four bytes of the MD5 digest of the name, big-endian."""
    return int.from_bytes(hashlib.md5(name.encode('ascii')).digest()[:4], 'big')


class Arg:
    def __init__(self, direction, const, ctype, stars, name, count, kind, length_expr):
        self.direction = direction  # 'in', 'out', 'inout'
        self.const = const
        self.ctype = ctype
        self.stars = stars
        self.name = name
        self.count = count          # element count of a fixed array, or None
        self.kind = kind            # 'value', 'pointer', 'string', 'buffer', 'outptr'
        self.length_expr = length_expr

    # The C declaration of the parameter in the prototype.
    def param_decl(self):
        const = 'const ' if self.const else ''
        return '%s%s %s%s' % (const, self.ctype, '*' * self.stars, self.name)

    def in_input_block(self):
        return self.direction in ('in', 'inout') and self.kind in ('value', 'pointer', 'address')

    def in_output_block(self):
        return self.direction in ('out', 'inout')

    def appended(self):
        return self.kind in ('string', 'buffer')


class Entry:
    def __init__(self, kind, name, args, result, unexecuted, line, handwritten=False):
        self.kind = kind      # 'call', 'serve', 'post', 'name'
        self.name = name
        self.handwritten = handwritten  # serve: RPC_NAME is not generated
        self.args = args
        self.result = result  # C type or 'void'
        self.unexecuted = unexecuted
        self.line = line
        self.tag = api_tag(name)

    def inputs(self):
        return [a for a in self.args if a.in_input_block()]

    def outputs(self):
        return [a for a in self.args if a.in_output_block()]

    def appended(self):
        return [a for a in self.args if a.appended()]

    def has_input_block(self):
        return bool(self.inputs()) or any(a.kind == 'string' for a in self.args)

    def has_output_block(self):
        return self.result != 'void' or bool(self.outputs())


class Event:
    def __init__(self, ident, name, unpack, line):
        self.id = ident
        self.name = name
        self.unpack = unpack  # (expr1, expr2) or None
        self.line = line


class Description:
    def __init__(self, path):
        self.path = path
        self.module = None
        self.tables = False
        self.channel = None
        self.includes = []
        self.enums = set()
        self.records = set()
        self.entries = []
        self.events = []


def split_top(text, sep=','):
    """Splits at `sep` outside parentheses and brackets."""
    parts, depth, cur = [], 0, ''
    for ch in text:
        if ch in '([':
            depth += 1
        elif ch in ')]':
            depth -= 1
        if ch == sep and depth == 0:
            parts.append(cur)
            cur = ''
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


def matching_paren(text, start):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == '(':
            depth += 1
        elif text[i] == ')':
            depth -= 1
            if depth == 0:
                return i
    return -1


ARG_RE = re.compile(r'^(?:(out|in/out|inout)\s+)?(const\s+)?([A-Za-z_]\w*)\s*(\**)\s*([A-Za-z_]\w*)'
                    r'\s*(?:\[\s*(\d+)\s*\])?\s*(?:(string)|buffer\s*\((.*)\))?$')
IDENT_RE = re.compile(r'^[A-Za-z_]\w*$')


class Parser:
    def __init__(self, path):
        self.desc = Description(path)
        self.lineno = 0

    def fail(self, message):
        raise DescriptionError('%s:%d: %s' % (self.desc.path, self.lineno, message))

    def known_type(self, ctype):
        return ctype in SCALARS or ctype in self.desc.enums or ctype in self.desc.records or ctype == 'void'

    def parse_arg(self, text, entry_name):
        m = ARG_RE.match(text)
        if not m:
            self.fail('cannot read argument "%s" of %s' % (text, entry_name))
        direction, const, ctype, stars, name, count, string, buffer = m.groups()
        direction = {'out': 'out', 'in/out': 'inout', 'inout': 'inout'}.get(direction, 'in')
        stars = len(stars)
        count = int(count) if count else None
        address = ctype == 'void' and stars == 1 and buffer is None and direction == 'in' and count is None
        if not self.known_type(ctype) or (ctype == 'void' and buffer is None and not address):
            self.fail('argument %s of %s: unknown type %s (declare it with "enum" or "record")'
                      % (name, entry_name, ctype))
        if stars > 2:
            self.fail('argument %s of %s: too many levels of pointers' % (name, entry_name))
        if count is not None and (stars != 1 or count == 0):
            self.fail('argument %s of %s: a fixed array [N] is a single pointer with N > 0' % (name, entry_name))
        if string or buffer is not None:
            if direction != 'in' or stars != 1 or count is not None:
                self.fail('argument %s of %s: strings and buffers are plain input pointers' % (name, entry_name))
            if string and ctype not in STRING_ELEMENTS:
                self.fail('argument %s of %s: a string is made of char, int8_t or uint8_t' % (name, entry_name))
            if buffer is not None and not buffer.strip():
                self.fail('argument %s of %s: buffer() needs a length' % (name, entry_name))
            kind = 'string' if string else 'buffer'
        elif address:
            kind = 'address'
        elif stars == 2:
            if direction != 'out':
                self.fail('argument %s of %s: a pointer to a pointer is an output' % (name, entry_name))
            kind = 'outptr'
        elif stars == 1:
            kind = 'pointer'
        else:
            if direction != 'in':
                self.fail('argument %s of %s: an output must be a pointer' % (name, entry_name))
            kind = 'value'
        if direction != 'in' and const:
            self.fail('argument %s of %s: an output cannot be const' % (name, entry_name))
        return Arg(direction, bool(const), ctype, stars, name, count, kind,
                   buffer.strip() if buffer is not None else None)

    def parse_result(self, text, entry_name):
        m = re.match(r'^([A-Za-z_]\w*)\s*(\*?)$', text.strip())
        if not m or not self.known_type(m.group(1)):
            self.fail('%s: unknown result type "%s"' % (entry_name, text.strip()))
        if m.group(1) in self.desc.records and not m.group(2):
            self.fail('%s: a record is not a result' % entry_name)
        if m.group(1) == 'void' and m.group(2):
            return 'void *'
        return m.group(1) + (' *' if m.group(2) else '')

    def parse_function(self, kind, rest):
        open_at = rest.find('(')
        if open_at < 0:
            self.fail('%s needs an argument list' % kind)
        name = rest[:open_at].strip()
        if not IDENT_RE.match(name):
            self.fail('bad name "%s"' % name)
        close_at = matching_paren(rest, open_at)
        if close_at < 0:
            self.fail('%s: unbalanced parentheses' % name)
        arg_text = rest[open_at + 1:close_at].strip()
        args = []
        if arg_text and arg_text not in ('void', 'none'):
            args = [self.parse_arg(a, name) for a in split_top(arg_text)]
        names = [a.name for a in args]
        if len(set(names)) != len(names):
            self.fail('%s: two arguments with the same name' % name)
        tail = rest[close_at + 1:].strip()
        result, unexecuted = 'void', None
        if tail.startswith('->'):
            tail = tail[2:].strip()
            m = re.match(r'^([A-Za-z_]\w*\s*\*?)(.*)$', tail)
            if not m:
                self.fail('%s: missing result type' % name)
            result = self.parse_result(m.group(1), name)
            tail = m.group(2).strip()
        handwritten = False
        if kind == 'serve' and tail == 'handwritten':
            handwritten, tail = True, ''
        if tail:
            m = re.match(r'^unexecuted\s+(\S+)$', tail)
            if not m or kind != 'call':
                self.fail('%s: unexpected "%s"' % (name, tail))
            if result == 'void':
                self.fail('%s: a void call has no value to return' % name)
            unexecuted = m.group(1)
        if kind == 'post' and (result != 'void' or any(a.in_output_block() for a in args)):
            self.fail('%s: a post has no answer' % name)
        if kind == 'serve' and not handwritten:
            for a in args:
                if a.kind in ('string', 'outptr') or (a.ctype in self.desc.enums and a.kind == 'pointer'):
                    self.fail('%s: a served call takes no strings, pointer outputs or enumerations by pointer'
                              % name)
        return Entry(kind, name, args, result, unexecuted, self.lineno, handwritten)

    def parse_event(self, rest):
        m = re.match(r'^(\d+|0[xX][0-9a-fA-F]+)\s+([A-Za-z_]\w*)\s*(.*)$', rest)
        if not m:
            self.fail('event: expected "event ID NAME [unpack(SIZE1, SIZE2)]"')
        ident = int(m.group(1), 0)
        unpack = None
        tail = m.group(3).strip()
        if tail:
            if not tail.startswith('unpack') or '(' not in tail:
                self.fail('event %s: unexpected "%s"' % (m.group(2), tail))
            open_at = tail.find('(')
            close_at = matching_paren(tail, open_at)
            if close_at != len(tail) - 1:
                self.fail('event %s: unbalanced unpack(...)' % m.group(2))
            sizes = split_top(tail[open_at + 1:close_at])
            if len(sizes) != 2:
                self.fail('event %s: unpack needs two sizes' % m.group(2))
            unpack = tuple(sizes)
        if ident > 0xFFFFFFFF:
            self.fail('event %s: id does not fit 32 bits' % m.group(2))
        return Event(ident, m.group(2), unpack, self.lineno)

    def parse(self, text):
        d = self.desc
        logical = []
        for number, raw in enumerate(text.splitlines(), 1):
            line = raw.split('#', 1)[0].rstrip()
            if not line.strip():
                continue
            if line[0].isspace() and logical:
                logical[-1][1] += ' ' + line.strip()
            else:
                logical.append([number, line.strip()])
        for number, line in logical:
            self.lineno = number
            keyword, _, rest = line.partition(' ')
            rest = rest.strip()
            if keyword == 'module':
                if not IDENT_RE.match(rest):
                    self.fail('bad module name')
                d.module = rest
            elif keyword == 'tables':
                d.tables = True
            elif keyword == 'channel':
                d.channel = rest
            elif keyword == 'include':
                if not re.match(r'^"[^"]+"$', rest):
                    self.fail('include "header.h"')
                d.includes.append(rest)
            elif keyword in ('enum', 'record'):
                if not IDENT_RE.match(rest):
                    self.fail('bad type name "%s"' % rest)
                if self.known_type(rest):
                    self.fail('type %s declared twice' % rest)
                (d.enums if keyword == 'enum' else d.records).add(rest)
            elif keyword in ('call', 'serve', 'post'):
                d.entries.append(self.parse_function(keyword, rest))
            elif keyword == 'name':
                if not IDENT_RE.match(rest):
                    self.fail('bad name "%s"' % rest)
                d.entries.append(Entry('name', rest, [], 'void', None, number))
            elif keyword == 'event':
                d.events.append(self.parse_event(rest))
            else:
                self.fail('unknown keyword "%s"' % keyword)
        if not d.module:
            raise DescriptionError('%s: no "module" line' % d.path)
        if d.channel is None and any(e.kind == 'call' for e in d.entries):
            raise DescriptionError('%s: calls need a "channel" line' % d.path)
        self.check_unique()
        return d

    def check_unique(self):
        d = self.desc
        seen = {}
        for e in d.entries:
            if e.name in seen:
                raise DescriptionError('%s:%d: %s is already described on line %d'
                                       % (d.path, e.line, e.name, seen[e.name].line))
            seen[e.name] = e
        tags = {}
        for e in d.entries:
            other = tags.get(e.tag)
            if other:
                raise DescriptionError('%s:%d: %s has the tag 0x%08x of %s (line %d)'
                                       % (d.path, e.line, e.name, e.tag, other.name, other.line))
            tags[e.tag] = e
        ids = {}
        for ev in d.events:
            if ev.id in ids:
                raise DescriptionError('%s:%d: event id %d is already described on line %d'
                                       % (d.path, ev.line, ev.id, ids[ev.id].line))
            ids[ev.id] = ev


def parse_description(path):
    with open(path, encoding='utf-8') as f:
        return Parser(path).parse(f.read())


# ---------------------------------------------------------------- emitting

def wire_member(arg, for_output):
    """The member of an input or output block that carries the argument."""
    if arg.kind in ('outptr', 'address'):
        return 'uint32_t %s;' % arg.name
    ctype = arg.ctype
    if ctype in SCALARS and SCALARS[ctype] == 8:
        # 64-bit members keep their natural 8-byte alignment on every build.
        return 'OSI_ALIGNED(8) %s %s;' % (ctype, arg.name)
    if arg.count:
        return '%s %s[%d];' % (ctype, arg.name, arg.count)
    return '%s %s;' % (ctype, arg.name)


def enum_member(desc, arg):
    return arg.ctype in desc.enums and arg.kind != 'outptr'


def block_member(desc, arg, for_output):
    # Enumerations are 32 bits on the wire whatever the compiler's enum size.
    if enum_member(desc, arg):
        if arg.count:
            return 'uint32_t %s[%d];' % (arg.name, arg.count)
        return 'uint32_t %s;' % arg.name
    return wire_member(arg, for_output)


def result_wire_type(desc, result):
    if result.endswith('*'):
        return 'uint32_t'
    if result in desc.enums:
        return 'uint32_t'
    return result


def prototype(entry, name=None):
    args = ', '.join(a.param_decl() for a in entry.args) or 'void'
    return '%s %s(%s)' % (entry.result, name or entry.name, args)


def input_members(desc, entry):
    members = []
    for a in entry.args:
        if a.kind == 'string':
            members.append('uint32_t %sSize;' % a.name)
        elif a.in_input_block():
            members.append(block_member(desc, a, False))
    return members


def output_members(desc, entry):
    members = []
    if entry.result != 'void':
        members.append('%s result;' % result_wire_type(desc, entry.result))
    for a in entry.outputs():
        members.append(block_member(desc, a, True))
    return members


def header_banner(desc):
    return ('/* Generated by tools/rpcgen/rpcgen.py from %s: do not edit. */\n'
            % os.path.basename(desc.path))


def emit_firmware_header(desc):
    guard = '%s_RPC_API_H' % desc.module.upper()
    out = [header_banner(desc), '#ifndef %s' % guard, '#define %s' % guard, '',
           '#include "osi_compiler.h"']
    for inc in desc.includes:
        out.append('#include %s' % inc)
    out += ['', 'OSI_EXTERN_C_BEGIN', '']
    for e in desc.entries:
        out.append('#define RPC_TAG_%s 0x%08xu' % (e.name, e.tag))
    out.append('')
    for e in desc.entries:
        if e.kind == 'name':
            continue
        if e.has_input_block():
            out.append('typedef struct {')
            out += ['    ' + m for m in input_members(desc, e)]
            out.append('} IPAR_%s;' % e.name)
        if e.has_output_block():
            out.append('typedef struct {')
            out += ['    ' + m for m in output_members(desc, e)]
            out.append('} OPAR_%s;' % e.name)
        if e.kind == 'call':
            out.append('%s;' % prototype(e))
        else:
            if e.kind == 'serve' and not e.handwritten:
                out.append('/* Served for the modem by RPC_%s. */' % e.name)
                out.append('%s;' % prototype(e))
            out.append('void RPC_%s(void *in, void *out);' % e.name)
        out.append('')
    out += ['OSI_EXTERN_C_END', '', '#endif', '']
    return '\n'.join(out)


# Generated code names its own locals rpc_*, so no argument name can clash.

def pack_inputs(desc, e, target):
    """Statements that fill the input block `target` from the arguments."""
    lines = []
    for a in e.args:
        if a.kind == 'string':
            lines.append('%s->%sSize = rpc_len_%s;' % (target, a.name, a.name))
        elif not a.in_input_block():
            continue
        elif a.kind == 'value':
            cast = '(uint32_t)' if enum_member(desc, a) else ''
            lines.append('%s->%s = %s%s;' % (target, a.name, cast, a.name))
        elif a.kind == 'address':
            lines.append('%s->%s = (uint32_t)(uintptr_t)%s;' % (target, a.name, a.name))
        elif enum_member(desc, a):
            # Pointed-to enumerations widen to 32 bits one by one.
            n = a.count or 1
            index = '[rpc_i]' if a.count else ''
            lines.append('for (unsigned rpc_i = 0; %s != NULL && rpc_i < %du; rpc_i++)' % (a.name, n))
            lines.append('    %s->%s%s = (uint32_t)%s[rpc_i];' % (target, a.name, index, a.name))
        else:
            lines.append('if (%s != NULL)' % a.name)
            lines.append('    memcpy(&%s->%s, %s, sizeof(%s->%s));' % (target, a.name, a.name, target, a.name))
    return lines


def unpack_outputs(desc, e, source):
    """Statements that copy the output block `source` to the caller's pointers."""
    lines = []
    for a in e.outputs():
        if a.kind == 'outptr':
            lines.append('if (%s != NULL)' % a.name)
            lines.append('    *%s = (%s *)(uintptr_t)%s->%s;' % (a.name, a.ctype, source, a.name))
        elif enum_member(desc, a):
            n = a.count or 1
            index = '[rpc_i]' if a.count else ''
            lines.append('for (unsigned rpc_i = 0; %s != NULL && rpc_i < %du; rpc_i++)' % (a.name, n))
            lines.append('    %s[rpc_i] = (%s)%s->%s%s;' % (a.name, a.ctype, source, a.name, index))
        else:
            lines.append('if (%s != NULL)' % a.name)
            lines.append('    memcpy(%s, &%s->%s, sizeof(%s->%s));' % (a.name, source, a.name, source, a.name))
    return lines


def result_from(desc, e, source):
    if e.result.endswith('*'):
        return '(%s)(uintptr_t)%s->result' % (e.result, source)
    if e.result in desc.enums:
        return '(%s)%s->result' % (e.result, source)
    return '%s->result' % source


def failure_value(e):
    """What a call returns when it could not be sent at all (too large, no memory)."""
    if e.unexecuted is not None:
        return '(%s)(%s)' % (e.result, e.unexecuted)
    if e.result.endswith('*'):
        return 'NULL'
    if e.result == 'bool':
        return 'false'
    return '(%s)~0u' % e.result


def header_size(e):
    """Posts carry a 16-byte header, calls 24 bytes."""
    return 16 if e.kind == 'post' else 24


def size_exprs(e):
    call_size = '%du' % header_size(e)
    if e.has_input_block():
        call_size = '%du + rpcgen::round8(sizeof(IPAR_%s))' % (header_size(e), e.name)
    resp_size = '24u'
    if e.has_output_block():
        resp_size = '24u + rpcgen::round8(sizeof(OPAR_%s))' % e.name
    return call_size, resp_size


def slot_fn(a):
    return 'rpcgen::stringSlot' if a.kind == 'string' else 'rpcgen::blockSlot'


def length_lines(a):
    if a.kind == 'string':
        return ['const uint32_t rpc_len_%s = rpcgen::stringSize(%s);' % (a.name, a.name)]
    return ['const uint64_t rpc_len_%s = (uint64_t)(%s);' % (a.name, a.length_expr)]


def emit_stub(desc, e):
    out = ['extern "C" %s' % prototype(e), '{']
    b = []
    call_size, resp_size = size_exprs(e)
    fail = '' if e.result == 'void' else ' ' + failure_value(e)
    b.append('constexpr uint32_t rpc_call_fixed = %s;' % call_size)
    b.append('constexpr uint32_t rpc_resp_size = %s;' % resp_size)
    appended = e.appended()
    for a in appended:
        b += length_lines(a)
    if appended:
        slots = ' + '.join('%s(rpc_len_%s)' % (slot_fn(a), a.name) for a in appended)
        b.append('const uint64_t rpc_call_size64 = (uint64_t)rpc_call_fixed + %s;' % slots)
        b.append('if (rpc_call_size64 > rpcgen::kMaxRecord) {')
        b.append('    rpcgen::traceTooLarge(RPC_TAG_%s, rpc_call_size64);' % e.name)
        b.append('    return%s;' % fail)
        b.append('}')
        b.append('const uint32_t rpc_call_size = (uint32_t)rpc_call_size64;')
        b.append('rpcgen::Record rpc_rec(rpc_call_size > rpc_resp_size ? rpc_call_size : rpc_resp_size);')
    else:
        b.append('constexpr uint32_t rpc_call_size = rpc_call_fixed;')
        b.append('rpcgen::FixedRecord<(rpc_call_fixed > rpc_resp_size ? rpc_call_fixed : rpc_resp_size)> rpc_rec;')
    b.append('if (!rpc_rec.ok())')
    b.append('    return%s;' % fail)
    if e.has_input_block():
        b.append('IPAR_%s *rpc_in = (IPAR_%s *)rpc_rec.block();' % (e.name, e.name))
        b += pack_inputs(desc, e, 'rpc_in')
    if appended:
        b.append('uint8_t *rpc_tail = rpc_rec.block() + (rpc_call_fixed - 24u);')
        for a in appended:
            fn = 'appendString' if a.kind == 'string' else 'appendBlock'
            b.append('rpc_tail = rpcgen::%s(rpc_tail, %s, rpc_len_%s);' % (fn, a.name, a.name))
    b.append('const int rpc_rc = rpcgen::send(%s, rpc_rec.data(), RPC_TAG_%s, rpc_call_size, rpc_resp_size);'
             % (desc.channel, e.name))
    b.append("(void)rpc_rc;")
    if e.has_output_block():
        b.append('const OPAR_%s *rpc_answer = (const OPAR_%s *)rpc_rec.block();' % (e.name, e.name))
    outs = unpack_outputs(desc, e, 'rpc_answer')
    if outs:
        # Outputs are only meaningful when the modem executed the call.
        b.append('if (rpc_rc == 0) {')
        b += ['    ' + l for l in outs]
        b.append('}')
    if e.result != 'void':
        if e.unexecuted is not None:
            b.append('if (rpc_rc != 0)')
            b.append('    return (%s)(%s);' % (e.result, e.unexecuted))
        b.append('return %s;' % result_from(desc, e, 'rpc_answer'))
    out += ['    ' + l for l in b]
    out += ['}', '']
    return out


def emit_served_wrapper(desc, e):
    """RPC_NAME(in, out) for a call from the modem: the served function reads
    its inputs from a copy of the input block and writes its outputs in place
    in the output block. Appended blocks are taken only when the received
    message holds them (rpcServedInputBytes)."""
    out = ['extern "C" void RPC_%s(void *rpc_in_block, void *rpc_out_block)' % e.name, '{']
    b = []
    if e.has_input_block():
        b.append('IPAR_%s rpc_in;' % e.name)
        b.append('memcpy(&rpc_in, rpc_in_block, sizeof rpc_in);')
    else:
        b.append('(void)rpc_in_block;')
    if e.has_output_block():
        b.append('OPAR_%s *rpc_out = (OPAR_%s *)rpc_out_block;' % (e.name, e.name))
    else:
        b.append('(void)rpc_out_block;')
    for a in e.args:
        if a.kind == 'value':
            cast = '(%s)' % a.ctype if enum_member(desc, a) else ''
            b.append('const %s %s = %srpc_in.%s;' % (a.ctype, a.name, cast, a.name))
    if e.appended():
        fixed = 'rpcgen::round8(sizeof(IPAR_%s))' % e.name if e.has_input_block() else '0u'
        b.append('const uint64_t rpc_have = rpcServedInputBytes(rpc_in_block);')
        b.append('uint64_t rpc_used = %s;' % fixed)
    call_args = []
    for a in e.args:
        qual = 'const ' if a.const else ''
        if a.kind == 'value':
            call_args.append(a.name)
        elif a.kind == 'address':
            call_args.append('(void *)(uintptr_t)rpc_in.%s' % a.name)
        elif a.kind == 'pointer':
            if a.direction == 'inout':
                b.append('memcpy(&rpc_out->%s, &rpc_in.%s, sizeof rpc_out->%s);' % (a.name, a.name, a.name))
            block = 'rpc_out->' if a.in_output_block() else 'rpc_in.'
            ref = '%s%s' % (block, a.name) if a.count else '&%s%s' % (block, a.name)
            call_args.append('(%s%s *)%s' % (qual, a.ctype, ref))
        elif a.kind == 'buffer':
            b.append('const uint64_t rpc_len_%s = (uint64_t)(%s);' % (a.name, a.length_expr))
            b.append('if (rpc_used + rpcgen::blockSlot(rpc_len_%s) > rpc_have) {' % a.name)
            b.append('    rpcgen::traceServedShort(RPC_TAG_%s, rpc_used + rpcgen::blockSlot(rpc_len_%s), rpc_have);'
                     % (e.name, a.name))
            b.append('    return;')
            b.append('}')
            b.append('%s%s *%s = (%s%s *)((const uint8_t *)rpc_in_block + rpc_used);'
                     % (qual, a.ctype, a.name, qual, a.ctype))
            b.append('rpc_used += rpcgen::blockSlot(rpc_len_%s);' % a.name)
            call_args.append(a.name)
    call = '%s(%s)' % (e.name, ', '.join(call_args))
    if e.result == 'void':
        b.append('%s;' % call)
    elif e.result.endswith('*'):
        b.append('rpc_out->result = (uint32_t)(uintptr_t)%s;' % call)
    elif e.result in desc.enums:
        b.append('rpc_out->result = (uint32_t)%s;' % call)
    else:
        b.append('rpc_out->result = %s;' % call)
    out += ['    ' + l for l in b]
    out += ['}', '']
    return out


def emit_firmware_stubs(desc):
    out = [header_banner(desc), '#include <string.h>', '',
           '#include "%s_rpc_api.h"' % desc.module, '#include "rpcgen_runtime.h"', '']
    for e in desc.entries:
        if e.kind == 'call':
            out += emit_stub(desc, e)
        elif e.kind == 'serve' and not e.handwritten:
            out += emit_served_wrapper(desc, e)
    for e in desc.entries:
        if e.kind == 'name':
            continue
        if e.has_input_block():
            out.append('static_assert(%du + rpcgen::round8(sizeof(IPAR_%s)) <= rpcgen::kMaxRecord, '
                       '"the input block of %s does not fit an RPC message");' % (header_size(e), e.name, e.name))
        if e.has_output_block():
            out.append('static_assert(24u + rpcgen::round8(sizeof(OPAR_%s)) <= rpcgen::kMaxRecord, '
                       '"the output block of %s does not fit an RPC message");' % (e.name, e.name))
    out.append('')
    return '\n'.join(out)


def size_rule_function(index, rule):
    """The two block sizes of one unpack rule. The operands are widened to 64
    bits first: a modem value such as par2 = 0x40000002 in `par2 * 4` must not
    wrap to a small size that a short message would then match."""
    e1, e2 = rule
    return ['static void sizesRule%d(uint64_t par1, uint64_t par2, uint64_t par3, uint64_t *size1, uint64_t *size2)'
            % index, '{',
            '    const uint64_t nType = (par3 >> 8) & 0xffu;',
            '    const bool ok = nType == 0;',
            '    (void)par1, (void)par2, (void)par3, (void)nType, (void)ok;',
            '    *size1 = (uint64_t)(%s);' % e1,
            '    *size2 = (uint64_t)(%s);' % e2,
            '}', '',
            # rpcUnpackEventBlocks refuses a size beyond what one message carries
            # before anything narrows it to 32 bits.
            'static bool unpackRule%d(rpcEventHeader_t *event)' % index, '{',
            '    uint64_t size1, size2;',
            '    sizesRule%d(event->par1, event->par2, event->par3, &size1, &size2);' % index,
            '    return rpcUnpackEventBlocks(event, size1, size2);',
            '}', '',
            'static uint32_t blocksRule%d(const osiEvent_t *event)' % index, '{',
            '    uint64_t size1, size2;',
            '    sizesRule%d(event->param1, event->param2, event->param3, &size1, &size2);' % index,
            '    return (size1 != 0 ? RPC_EVENT_BLOCK_PAR1 : 0u) | (size2 != 0 ? RPC_EVENT_BLOCK_PAR2 : 0u);',
            '}', '']


def emit_firmware_events(desc):
    """The event-unpacker table: apart from the call tables, so that the
    unpackers can be fuzzed without the functions the call table names."""
    out = [header_banner(desc), '#include <stdint.h>', '', '#include "rpc_channel.h"',
           '#include "%s_rpc_api.h"' % desc.module, '']
    rules = []
    for ev in desc.events:
        if ev.unpack and ev.unpack not in rules:
            rules.append(ev.unpack)
    for i, rule in enumerate(rules):
        out += size_rule_function(i, rule)
    unpacked = sorted((ev for ev in desc.events if ev.unpack), key=lambda ev: ev.id)
    out.append('extern "C" {')
    out.append('const rpcEventUnpacker_t gRpcEventRecvTable[] = {')
    out += ['    {%du, unpackRule%d, blocksRule%d}, /* %s */'
            % (ev.id, rules.index(ev.unpack), rules.index(ev.unpack), ev.name) for ev in unpacked] \
        or ['    {0, NULL, NULL},']
    out.append('};')
    out.append('const unsigned gRpcEventRecvTableSize = %d;' % len(unpacked))
    out.append('}')
    out.append('')
    return '\n'.join(out)


def emit_firmware_tables(desc):
    out = [header_banner(desc), '#include "rpc_channel.h"', '#include "%s_rpc_api.h"' % desc.module, '']
    served = sorted((e for e in desc.entries if e.kind in ('serve', 'post')), key=lambda e: e.tag)
    names = sorted(desc.entries, key=lambda e: e.tag)
    out.append('extern "C" {')
    out.append('const rpcApiEntry_t gRpcApiTable[] = {')
    out += ['    {0x%08xu, RPC_%s},' % (e.tag, e.name) for e in served] or ['    {0, NULL},']
    out.append('};')
    out.append('const unsigned gRpcApiTableSize = %d;' % len(served))
    out.append('const rpcApiName_t gApiNameTable[] = {')
    out += ['    {0x%08xu, "%s"},' % (e.tag, e.name) for e in names] or ['    {0, ""},']
    out.append('};')
    out.append('const unsigned gApiNameTableSize = %d;' % len(names))
    out.append('}')
    out.append('')
    return '\n'.join(out)


# ---- the modem model's end

def modem_handler_type(e):
    args = ', '.join(a.param_decl() for a in e.args)
    return 'std::function<%s(%s)>' % (e.result, args)


def sender_inputs(e):
    """The arguments the modem passes when it calls into this processor."""
    return [a for a in e.args if a.direction != 'out']


def answer_callback_type(e):
    if e.has_output_block():
        return 'std::function<void(int rpc_error, const OPAR_%s *answer)>' % e.name
    return 'std::function<void(int rpc_error)>'


def sender_head(e):
    args = [a.param_decl() for a in sender_inputs(e)]
    if e.kind == 'serve':
        args.append('%s rpc_done' % answer_callback_type(e))
        return 'bool callAp_%s(%s)' % (e.name, ', '.join(args))
    return 'bool postAp_%s(%s)' % (e.name, ', '.join(args) or 'void')


def emit_modem_header(desc):
    ns = 'sim::modem::rpc::%s' % desc.module
    guard = '%s_RPC_MODEM_H' % desc.module.upper()
    out = [header_banner(desc), '#ifndef %s' % guard, '#define %s' % guard, '',
           '#include <stdint.h>', '', '#include <functional>', '',
           '#include "%s_rpc_api.h"' % desc.module, '#include "sim_modem_rpc.h"', '',
           'namespace %s {' % ns, '',
           '/* The world model answers calls by setting these; an empty one answers',
           ' * "no such function" (rpc_error_code 2). Handlers run on the modem side. */',
           'struct Calls {']
    for e in desc.entries:
        if e.kind == 'call':
            out.append('    %s %s;' % (modem_handler_type(e), e.name))
    out += ['};', 'Calls &calls();', '',
            '/* The dispatch table of the calls above, sorted by tag. */',
            'extern const CallTable table;', '']
    for e in desc.entries:
        if e.kind == 'serve':
            out.append('/* Calls %s on the application processor; rpc_done runs on the modem' % e.name)
            out.append(' * thread with the answer\'s rpc_error_code (0: executed; the answer is then')
            out.append(' * valid during the call) or -1 when no answer can come. False: not sent. */')
            out.append('%s;' % sender_head(e))
        elif e.kind == 'post':
            out.append('/* Posts %s to the application processor (no answer). */' % e.name)
            out.append('%s;' % sender_head(e))
    out.append('')
    for ev in desc.events:
        out.append('constexpr uint32_t k%s = %du;' % (ev.name, ev.id))
        if ev.unpack:
            out.append('/* Sends %s with its payload blocks, sized by the description\'s rule. */' % ev.name)
            out.append('bool sendEvent_%s(uint32_t par1, uint32_t par2, uint32_t par3, '
                       'const void *block1, const void *block2);' % ev.name)
    out += ['', '} // namespace %s' % ns, '', '#endif', '']
    return '\n'.join(out)


def emit_modem_dispatch(desc, e):
    out = ['uint16_t dispatch_%s(const uint8_t *rpc_msg, uint32_t rpc_size, uint8_t *rpc_answer, '
           'uint32_t rpc_answer_size)' % e.name, '{']
    b = ['(void)rpc_msg;']
    b.append('if (!calls().%s)' % e.name)
    b.append('    return kNoSuchFunction;')
    call_size, resp_size = size_exprs(e)
    b.append('if (rpc_size < %s)' % call_size)
    b.append('    return callRejected("%s", "the call is shorter than its input block");' % e.name)
    if e.has_input_block():
        b.append('IPAR_%s rpc_in;' % e.name)
        b.append('memcpy(&rpc_in, rpc_msg + 24, sizeof rpc_in);')
    if e.has_output_block():
        b.append('OPAR_%s rpc_out;' % e.name)
        b.append('memset(&rpc_out, 0, sizeof rpc_out);')
    if e.appended():
        b.append('const uint8_t *rpc_tail = rpc_msg + (%s);' % call_size)
        b.append('const uint8_t *const rpc_end = rpc_msg + rpc_size;')
    # Scalars first: buffer lengths may name arguments that follow the buffer.
    for a in e.args:
        if a.kind == 'value':
            if enum_member(desc, a):
                b.append('const %s %s = (%s)rpc_in.%s;' % (a.ctype, a.name, a.ctype, a.name))
            else:
                b.append('const %s %s = rpc_in.%s;' % (a.ctype, a.name, a.name))
    call_args = []
    for a in e.args:
        qual = 'const ' if a.const else ''
        if a.kind == 'value':
            call_args.append(a.name)
        elif a.kind == 'outptr':
            b.append('%s *%s = NULL;' % (a.ctype, a.name))
            call_args.append('&' + a.name)
        elif a.kind == 'address':
            call_args.append('(void *)(uintptr_t)rpc_in.%s' % a.name)
        elif a.kind == 'pointer' and enum_member(desc, a):
            n = a.count or 1
            index = '[rpc_i]' if a.count else ''
            b.append('%s %s[%d] = {};' % (a.ctype, a.name, n))
            if a.direction != 'out':
                b.append('for (unsigned rpc_i = 0; rpc_i < %du; rpc_i++)' % n)
                b.append('    %s[rpc_i] = (%s)rpc_in.%s%s;' % (a.name, a.ctype, a.name, index))
            call_args.append(a.name)
        elif a.kind == 'pointer':
            block = 'rpc_out' if a.in_output_block() else 'rpc_in'
            if a.direction == 'inout':
                b.append('memcpy(&rpc_out.%s, &rpc_in.%s, sizeof rpc_out.%s);' % (a.name, a.name, a.name))
            ref = '%s.%s' % (block, a.name) if a.count else '&%s.%s' % (block, a.name)
            call_args.append('(%s%s *)%s' % (qual, a.ctype, ref))
        elif a.kind == 'string':
            b.append('const uint32_t rpc_len_%s = rpc_in.%sSize;' % (a.name, a.name))
            b.append('if (rpc_len_%s > (uint32_t)(rpc_end - rpc_tail) || (rpc_len_%s && rpc_tail[rpc_len_%s - 1] != 0))'
                     % (a.name, a.name, a.name))
            b.append('    return callRejected("%s", "string %s is not inside the call");' % (e.name, a.name))
            b.append('%s%s *%s = (%s%s *)(rpc_len_%s ? rpc_tail : NULL);'
                     % (qual, a.ctype, a.name, qual, a.ctype, a.name))
            b.append('rpc_tail += rpcgen::stringSlot(rpc_len_%s);' % a.name)
            call_args.append('(%s%s *)%s' % (qual, a.ctype, a.name))
        elif a.kind == 'buffer':
            b.append('%s%s *%s = (%s%s *)rpc_tail;' % (qual, a.ctype, a.name, qual, a.ctype))
            b.append('const uint64_t rpc_len_%s = (uint64_t)(%s);' % (a.name, a.length_expr))
            b.append('if (rpcgen::blockSlot(rpc_len_%s) > (uint64_t)(rpc_end - rpc_tail))' % a.name)
            b.append('    return callRejected("%s", "buffer %s is not inside the call");' % (e.name, a.name))
            b.append('rpc_tail += rpcgen::blockSlot(rpc_len_%s);' % a.name)
            call_args.append('(%s%s *)%s' % (qual, a.ctype, a.name))
    call = 'calls().%s(%s)' % (e.name, ', '.join(call_args))
    if e.result == 'void':
        b.append('%s;' % call)
    elif e.result.endswith('*'):
        b.append('rpc_out.result = (uint32_t)(uintptr_t)%s;' % call)
    elif e.result in desc.enums:
        b.append('rpc_out.result = (uint32_t)%s;' % call)
    else:
        b.append('rpc_out.result = %s;' % call)
    for a in e.outputs():
        if a.kind == 'outptr':
            b.append('rpc_out.%s = (uint32_t)(uintptr_t)%s;' % (a.name, a.name))
        elif a.kind == 'pointer' and enum_member(desc, a):
            n = a.count or 1
            index = '[rpc_i]' if a.count else ''
            b.append('for (unsigned rpc_i = 0; rpc_i < %du; rpc_i++)' % n)
            b.append('    rpc_out.%s%s = (uint32_t)%s[rpc_i];' % (a.name, index, a.name))
    if e.has_output_block():
        b.append('memcpy(rpc_answer, &rpc_out, sizeof rpc_out < rpc_answer_size ? sizeof rpc_out : rpc_answer_size);')
    else:
        b.append('(void)rpc_answer, (void)rpc_answer_size;')
    b.append('return 0;')
    out += ['    ' + l for l in b]
    out += ['}', '']
    return out


def emit_modem_sender(desc, e):
    """callAp_/postAp_: pack the arguments and send; the answer comes later."""
    out = [sender_head(e), '{']
    b = []
    call_size, resp_size = size_exprs(e)
    b.append('uint64_t rpc_size = %s;' % call_size)
    for a in e.appended():
        if a.kind == 'string':
            b.append('const uint32_t rpc_len_%s = %s ? (uint32_t)strlen((const char *)%s) + 1 : 0;'
                     % (a.name, a.name, a.name))
        else:
            b.append('const uint64_t rpc_len_%s = (uint64_t)(%s);' % (a.name, a.length_expr))
        b.append('rpc_size += %s(rpc_len_%s);' % (slot_fn(a), a.name))
    b.append('if (rpc_size > kMaxMessage)')
    b.append('    return false;')
    b.append('std::vector<uint8_t> rpc_msg((size_t)rpc_size, 0);')
    if e.has_input_block():
        b.append('IPAR_%s *rpc_in = (IPAR_%s *)(rpc_msg.data() + %d);' % (e.name, e.name, header_size(e)))
        b += pack_inputs(desc, e, 'rpc_in')
    if e.appended():
        b.append('uint8_t *rpc_tail = rpc_msg.data() + (%s);' % call_size)
        for a in e.appended():
            b.append('if (rpc_len_%s != 0)' % a.name)
            b.append('    memcpy(rpc_tail, %s, (size_t)rpc_len_%s);' % (a.name, a.name))
            b.append('rpc_tail += %s(rpc_len_%s);' % (slot_fn(a), a.name))
    if e.kind == 'post':
        b.append('return postToAp(RPC_TAG_%s, rpc_msg);' % e.name)
    else:
        b.append('return callAp(RPC_TAG_%s, rpc_msg, %s,' % (e.name, resp_size))
        b.append('              [rpc_done](int rpc_error, const std::vector<uint8_t> &rpc_answer) {')
        b.append('                  if (!rpc_done)')
        b.append('                      return;')
        if e.has_output_block():
            b.append('                  if (rpc_error != 0) {')
            b.append('                      rpc_done(rpc_error, nullptr);')
            b.append('                      return;')
            b.append('                  }')
            b.append('                  OPAR_%s rpc_out;' % e.name)
            b.append('                  memset(&rpc_out, 0, sizeof rpc_out);')
            b.append('                  const size_t rpc_got = rpc_answer.size() > 24 ? rpc_answer.size() - 24 : 0;')
            b.append('                  memcpy(&rpc_out, rpc_answer.data() + 24, rpc_got < sizeof rpc_out ? rpc_got : sizeof rpc_out);')
            b.append('                  rpc_done(0, &rpc_out);')
        else:
            b.append('                  (void)rpc_answer;')
            b.append('                  rpc_done(rpc_error);')
        b.append('              });')
    out += ['    ' + l for l in b]
    out += ['}', '']
    return out


def widen_pars(expr):
    """The rule over the 64-bit copies of par1 and par2 (the sender's
    arguments stay 32-bit)."""
    return re.sub(r'\b(par[12])\b', r'\1w', expr)


def emit_event_sender(ev):
    e1, e2 = ev.unpack
    return ['bool sendEvent_%s(uint32_t par1, uint32_t par2, uint32_t par3, const void *block1, const void *block2)'
            % ev.name, '{',
            '    const uint64_t par1w = par1, par2w = par2, nType = (par3 >> 8) & 0xffu;',
            '    const bool ok = nType == 0;',
            '    (void)par1w, (void)par2w, (void)nType, (void)ok;',
            '    const uint64_t size1 = (uint64_t)(%s), size2 = (uint64_t)(%s);'
            % (widen_pars(e1), widen_pars(e2)),
            '    if (size1 > RPC_EVENT_BLOCK_MAX || size2 > RPC_EVENT_BLOCK_MAX)',
            '        return false; /* no message carries it */',
            '    return sendEventWithBlocks(%du, par1, par2, par3, block1, (uint32_t)size1, block2, (uint32_t)size2);'
            % ev.id,
            '}', '']


def emit_modem_source(desc):
    ns = 'sim::modem::rpc::%s' % desc.module
    out = [header_banner(desc), '#include <string.h>', '', '#include <vector>', '',
           '#include "%s_rpc_modem.h"' % desc.module, '',
           'namespace %s {' % ns, '',
           'using namespace ::sim::modem::rpc;',
           'namespace rpcgen = ::sim::modem::rpc;', '',
           'Calls &calls()', '{', '    static Calls handlers;', '    return handlers;', '}', '',
           'namespace {', '']
    calls = sorted((e for e in desc.entries if e.kind == 'call'), key=lambda e: e.tag)
    for e in calls:
        out += emit_modem_dispatch(desc, e)
    out.append('const CallRow kRows[] = {')
    out += ['    {0x%08xu, "%s", dispatch_%s},' % (e.tag, e.name, e.name) for e in calls] or \
        ['    {0, "", nullptr},']
    out += ['};', '', '} // namespace', '',
            'const CallTable table = {kRows, %du};' % len(calls), '']
    for e in desc.entries:
        if e.kind in ('serve', 'post'):
            out += emit_modem_sender(desc, e)
    for ev in desc.events:
        if ev.unpack:
            out += emit_event_sender(ev)
    out += ['} // namespace %s' % ns, '']
    return '\n'.join(out)


def write(path, text):
    os.makedirs(os.path.dirname(path) or '.', exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def main(argv):
    parser = argparse.ArgumentParser(description='RPC stub generator')
    parser.add_argument('description')
    parser.add_argument('--firmware', metavar='DIR', help='write the firmware end into DIR')
    parser.add_argument('--modem', metavar='DIR', help="write the modem model's end into DIR")
    parser.add_argument('--list-tags', action='store_true', help='print "tag name" lines sorted by tag')
    args = parser.parse_args(argv)
    try:
        desc = parse_description(args.description)
    except (DescriptionError, OSError) as err:
        print('rpcgen: %s' % err, file=sys.stderr)
        return 1
    if args.firmware:
        write(os.path.join(args.firmware, '%s_rpc_api.h' % desc.module), emit_firmware_header(desc))
        write(os.path.join(args.firmware, '%s_rpc_stubs.cpp' % desc.module), emit_firmware_stubs(desc))
        tables = emit_firmware_tables(desc) if desc.tables else \
            header_banner(desc) + '/* The channel\'s tables come from another description. */\n'
        write(os.path.join(args.firmware, '%s_rpc_tables.cpp' % desc.module), tables)
        events = emit_firmware_events(desc) if desc.tables else \
            header_banner(desc) + '/* The channel\'s tables come from another description. */\n'
        write(os.path.join(args.firmware, '%s_rpc_events.cpp' % desc.module), events)
    if args.modem:
        write(os.path.join(args.modem, '%s_rpc_modem.h' % desc.module), emit_modem_header(desc))
        write(os.path.join(args.modem, '%s_rpc_modem.cpp' % desc.module), emit_modem_source(desc))
    if args.list_tags:
        for e in sorted(desc.entries, key=lambda e: e.tag):
            print('%08x %s' % (e.tag, e.name))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
