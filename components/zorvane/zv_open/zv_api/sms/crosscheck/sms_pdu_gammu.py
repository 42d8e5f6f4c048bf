#!/usr/bin/python3
"""The SMS PDU codec against an independent codec, Debian's python3-gammu.

Both ways, over one table of messages each:
- our SMS-SUBMIT PDUs decode in gammu to the same centre, destination,
  alphabet, class, validity, concatenation element and text, and the parts
  join (gammu.DecodeSMS) to the text that was given;
- gammu's SMS-DELIVER PDUs (single, and split by gammu.EncodeSMS with 8- and
  16-bit references) decode in ours to the same sender, time and text;
- status reports decode in the AT side's report decoding (the record of the
  SMS callback's report event) to what gammu reads: recipient, reference,
  status and both times;
  what our decoder does not read (8-bit bodies, status reports, SUBMIT PDUs)
  is refused, never misread.

    sms_pdu_gammu.py <sms_pdu_tool> [host runner...]
"""
import datetime
import subprocess
import sys

import gammu

TOOL = sys.argv[1]
RUNNER = sys.argv[2:]
EXTENSION = set('\f^{}\\[~]|€')
WHEN = datetime.datetime(2025, 3, 4, 5, 6, 7)

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f'{what}: got {got!r}, want {want!r}')


def hexa(text):
    return text.encode().hex().upper() if text else '-'


def run_tool(requests):
    """One run of the tool for a batch of request lines; its answer lines."""
    out = subprocess.run(RUNNER + [TOOL], input='\n'.join(requests) + '\n', capture_output=True, text=True,
                         timeout=60, check=True).stdout
    return out.splitlines()


def encode_all(cases):
    """Our PDUs for each (type, smsc, dest, text); None where refused."""
    lines = iter(run_tool([f'E {t} {hexa(s)} {hexa(d)} {hexa(x)}' for t, s, d, x in cases]))
    result = []
    for _ in cases:
        pdus = []
        for line in lines:
            if line == 'X':
                pdus = None
                break
            if line == '.':
                break
            pdus.append(line[2:])
        result.append(pdus)
    return result


def decode_all(pdus):
    """Our decoding of each hex PDU: (number, time, body) or None."""
    result = []
    for line in run_tool([f'D {p}' for p in pdus]):
        if line == 'X':
            result.append(None)
            continue
        _, number, time, body = line.split(' ')
        unhex = lambda h: '' if h == '-' else bytes.fromhex(h).decode()
        result.append((unhex(number), time.replace('_', ' '), unhex(body)))
    return result


def gammu_text(decoded):
    """gammu's text of one decoded PDU. python-gammu hands out as many
    characters as the user-data length counts septets, so each extension
    character (two septets) leaves one stray character at the end."""
    text = decoded['Text']
    if decoded['Coding'] != 'Default_No_Compression':
        return text
    for extra in range(len(text) + 1):
        head = text[:len(text) - extra]
        if sum(c in EXTENSION for c in head) == extra:
            return head
    return text


# ---- Ours encodes, gammu decodes ------------------------------------------

ENCODE_CASES = [
    # name, type, centre, destination, text, parts
    ('gsm basic', 0, '+4917000', '+491701234567', 'Hello world @£$¥ èéùìòÇØøÅå_ÆæßÉ ¤¡ÄÖÑÜ§¿äöñüà', 1),
    ('gsm extension', 0, '', '0170123', 'x{y}[z]~|\\^ € end\f', 1),
    ('gsm greek', 0, '4917000', '12345', 'ΔΦΓΛΩΠΨΣΘΞ', 1),
    ('gsm 160 whole', 0, '+4917000', '+4917012', 'a' * 160, 1),
    ('gsm 161 split', 0, '+4917000', '+4917012', 'b' * 161, 2),
    ('gsm extension split', 0, '+4917000', '+4917012', '€' * 81, 2),
    ('gsm long', 0, '+4917000', '+4917012', ('Long text with [brackets] and € signs. ' * 12)[:470], 4),
    ('ucs2 basic', 1, '+8613800138000', '+8613912345678', '你好, мир! Ünïcödé', 1),
    ('ucs2 outside the basic plane', 1, '+4917000', '+4917012', 'smile 😀 party 🎉 music 𝄞', 1),
    ('ucs2 70 whole', 1, '+4917000', '+4917012', 'ж' * 70, 1),
    ('ucs2 split at a pair', 1, '+4917000', '+4917012', 'ж' * 66 + '😀' + 'ж' * 10, 2),
    ('ucs2 long', 1, '', '4917012', '漢字かな交じり文😀' * 20, 3),
]


def expected_parts(text, kind, parts):
    """The split the codec makes: parts of 153 septets or 67 UTF-16 units."""
    if parts == 1:
        return [text]
    limit = 153 if kind == 0 else 67
    out, cur, used = [], '', 0
    for c in text:
        size = (2 if c in EXTENSION else 1) if kind == 0 else (2 if ord(c) > 0xFFFF else 1)
        if used + size > limit:
            out.append(cur)
            cur, used = '', 0
        cur += c
        used += size
    out.append(cur)
    return out


def check_encoding():
    cases = [(t, s, d, x) for _, t, s, d, x, _ in ENCODE_CASES]
    encoded = encode_all(cases)
    references = []
    for call, ((name, kind, smsc, dest, text, parts), pdus) in enumerate(zip(ENCODE_CASES, encoded)):
        if pdus is None:
            failures.append(f'{name}: refused by our encoder')
            continue
        check(f'{name}: parts', len(pdus), parts)
        want_parts = expected_parts(text, kind, parts)
        decoded = [gammu.DecodePDU(bytes.fromhex(p), True) for p in pdus]
        for i, d in enumerate(decoded):
            at = f'{name} part {i + 1}'
            check(f'{at}: type', d['Type'], 'Submit')
            check(f'{at}: centre', d['SMSC']['Number'], smsc)
            check(f'{at}: destination', d['Number'], dest)
            check(f'{at}: coding', d['Coding'], 'Default_No_Compression' if kind == 0 else 'Unicode_No_Compression')
            check(f'{at}: class', d['Class'], -1)
            check(f'{at}: validity', d['SMSC']['Validity'], 'Max')
            if i < len(want_parts):
                check(f'{at}: text', gammu_text(d), want_parts[i])
            if parts == 1:
                check(f'{at}: header', d['UDH']['Type'], 'NoUDH')
            else:
                check(f'{at}: header', d['UDH']['Type'], 'ConcatenatedMessages')
                check(f'{at}: part number', (d['UDH']['PartNumber'], d['UDH']['AllParts']), (i + 1, parts))
                check(f'{at}: reference', d['UDH']['ID8bit'], decoded[0]['UDH']['ID8bit'])
        if parts > 1:
            references.append((call, decoded[0]['UDH']['ID8bit']))
            for d in decoded:
                d['Text'] = gammu_text(d)
            joined = gammu.DecodeSMS(decoded)
            check(f'{name}: joined by gammu', joined['Entries'][0]['Buffer'] if joined else None, text)
    # Every encoding (split or not) takes the next reference, 0..254.
    for (call_a, a), (call_b, b) in zip(references, references[1:]):
        check(f'reference of encoding {call_b}', b, (a + call_b - call_a) % 255)

    # What our encoder must refuse.
    refused = [
        (0, '', '+4917012', 'emoji 😀 has no GSM code'),
        (0, '', '+4917012', 'cyrillic ж'),
        (0, '', '+123456789012345678901', 'over-long destination'),
        (0, '+123456789012345678901', '+4917012', 'over-long centre'),
        (1, '', '+49170x12', 'letters in the number'),
        (2, '', '+4917012', 'unknown alphabet'),
    ]
    for (t, s, d, x), pdus in zip(refused, encode_all(refused)):
        check(f'refused: {x}', pdus, None)


# ---- gammu encodes, ours decodes -------------------------------------------

def deliver(number, text, smsc='+4917000', coding='Default_No_Compression', klass=-1, udh=None):
    sms = {'Type': 'Deliver', 'Number': number, 'SMSC': {'Number': smsc, 'Location': 0, 'Validity': 'Max'},
           'Text': text, 'Class': klass, 'Coding': coding, 'DateTime': WHEN, 'SMSCDateTime': WHEN, 'Folder': 1,
           'UDH': udh or {'Type': 'NoUDH', 'Text': b''}}
    return gammu.EncodePDU(sms, 'Deliver').hex().upper()


DELIVER_CASES = [
    # name, sender, text, coding, class
    ('gsm international sender', '+491701234567', 'Hello [x] € {y} ~|^\\', 'Default_No_Compression', -1),
    ('gsm national sender, odd digits', '0170123', 'Grüße aus Köln: ÄÖÜ ß @£$', 'Default_No_Compression', -1),
    ('gsm greek', '12345', 'ΔΦΓΛΩΠΨΣΘΞ', 'Default_No_Compression', -1),
    ('alphanumeric sender', 'InfoSvc', 'Your code is 1234', 'Default_No_Compression', -1),
    ('alphanumeric sender, 11 characters', 'ABCDEFGHIJK', 'eleven', 'Default_No_Compression', -1),
    ('class 0 gsm', '+4917012', 'Flash message', 'Default_No_Compression', 0),
    ('class 0 ucs2', '+4917012', 'Вспышка ⚡', 'Unicode_No_Compression', 0),
    ('class 1 gsm', '+4917012', 'class one', 'Default_No_Compression', 1),
    ('ucs2 outside the basic plane', '+8613912345678', '你好 😀🎉 𝄞 end', 'Unicode_No_Compression', -1),
    ('gsm 160 septets', '+4917012', 'z' * 160, 'Default_No_Compression', -1),
    ('ucs2 70 characters', '+4917012', 'ж' * 70, 'Unicode_No_Compression', -1),
    ('empty centre', '+4917012', 'no centre', 'Default_No_Compression', -1),
]


def check_decoding():
    pdus, wants = [], []
    for name, sender, text, coding, klass in DELIVER_CASES:
        smsc = '' if name == 'empty centre' else '+4917000'
        pdus.append(deliver(sender, text, smsc=smsc, coding=coding, klass=klass))
        wants.append((name, (sender, '2025-03-04 05:06:07', text)))

    # Concatenated messages split by gammu, 8- and 16-bit references, both alphabets.
    long_gsm = ('Concatenated text with [ext] € and more. ' * 10)[:400]
    long_ucs2 = ('Unicode 😀 текст 漢字 ' * 12)[:200]
    for ident, text, unicode in [('ConcatenatedTextLong', long_gsm, False),
                                 ('ConcatenatedTextLong16bit', long_gsm, False),
                                 ('ConcatenatedTextLong', long_ucs2, True),
                                 ('ConcatenatedTextLong16bit', long_ucs2, True)]:
        parts = gammu.EncodeSMS({'Class': -1, 'Unicode': unicode, 'Entries': [{'ID': ident, 'Buffer': text}]})
        name = f'{ident} {"ucs2" if unicode else "gsm"}'
        want_type = 'ConcatenatedMessages16bit' if '16bit' in ident else 'ConcatenatedMessages'
        check(f'{name}: gammu header', parts[0]['UDH']['Type'], want_type)
        first = len(pdus)
        for p in parts:
            p['Number'] = '+4917012'
            pdus.append(deliver('+4917012', p['Text'], coding=p['Coding'], udh=p['UDH']))
        wants.append((name, ('CONCAT', first, len(parts), text)))

    refused_first = len(pdus)
    # 8-bit data (gammu takes the octets as bytes).
    sms8 = {'Type': 'Deliver', 'Number': '+4917012', 'SMSC': {'Number': '+4917000', 'Location': 0, 'Validity': 'Max'},
            'Text': b'\x01\x02binary', 'Class': 1, 'Coding': '8bit', 'DateTime': WHEN,
            'SMSCDateTime': WHEN, 'Folder': 1, 'UDH': {'Type': 'NoUDH', 'Text': b''}}
    eight = gammu.EncodePDU(sms8, 'Deliver').hex().upper()
    check('8-bit: gammu coding', gammu.DecodePDU(bytes.fromhex(eight), True)['Coding'], '8bit')
    # A status report (built here: first octet 0x06, reference 0x2A,
    # recipient +4917012, both time stamps, status 0), which gammu reads as one.
    report = '0591947100F0' + '06' + '2A' + '0891941710F2' + '52304050607000' + '52304050607100' + '00'
    check('status report: gammu type', gammu.DecodePDU(bytes.fromhex(report), True)['Type'], 'Status_Report')
    # A SUBMIT with a relative validity period, from gammu.
    submit = dict(sms8, Type='Submit', Coding='Default_No_Compression', Text='submit', Class=-1)
    submit['SMSC'] = dict(sms8['SMSC'], Validity='1440M')
    submit_pdu = gammu.EncodePDU(submit, 'Submit').hex().upper()
    check('submit: gammu validity', gammu.DecodePDU(bytes.fromhex(submit_pdu), True)['SMSC']['Validity'], '1440M')
    refused = [('8-bit body', eight), ('status report', report), ('submit with validity period', submit_pdu)]
    pdus += [p for _, p in refused]

    got = decode_all(pdus)
    for index, (name, want) in enumerate(wants):
        if want[0] == 'CONCAT':
            _, first, count, text = want
            bodies = got[first:first + count]
            if None in bodies:
                failures.append(f'{name}: a part refused by our decoder')
                continue
            for number, time, _ in bodies:
                check(f'{name}: sender and time', (number, time), ('+4917012', '2025-03-04 05:06:07'))
            check(f'{name}: joined text', ''.join(b for _, _, b in bodies), text)
        else:
            check(name, got[index], want)  # the single messages come first
    for (name, _), result in zip(refused, got[refused_first:]):
        check(f'refused by ours: {name}', result, None)


# ---- Status reports: gammu and the AT side's report decoding ------------------

def semi_octets(digits):
    d = digits + ('F' if len(digits) % 2 else '')
    return ''.join(d[i + 1] + d[i] for i in range(0, len(d), 2))


REPORT_CASES = [
    # name, recipient, type, reference, status, service-centre time, discharge time
    # (times as yymmddhhmmss and the zone's two semi-octets)
    ('delivered, international', '4917012', 0x91, 42, 0x00, '25030405060700', '25030405061708'),
    ('temporary error, national', '0170123', 0x81, 1, 0x20, '25011113243500', '25011113243900'),
    ('permanent error, 20 digits', '12345678901234567890', 0x81, 255, 0x41, '25123123595904', '26010100000004'),
    ('expired', '4917012', 0x91, 0, 0x46, '25030405060700', '25030405060700'),
]


def check_reports():
    pdus = []
    for _, digits, toa, mr, st, scts, dt in REPORT_CASES:
        pdus.append('0591947100F0' + '06' + f'{mr:02X}{len(digits):02X}{toa:02X}' + semi_octets(digits) +
                    semi_octets(scts) + semi_octets(dt) + f'{st:02X}')
    # An international recipient of 20 digits does not fit the record's 21
    # characters: refused, never cut.
    pdus.append('0591947100F0062A1491' + semi_octets('12345678901234567890') + '52304050607000' * 2 + '00')
    # Not a status report.
    pdus.append(deliver('+4917012', 'not a report'))
    got = run_tool([f'R {p}' for p in pdus])
    for (name, digits, toa, mr, st, _, _), pdu, line in zip(REPORT_CASES, pdus, got):
        g = gammu.DecodePDU(bytes.fromhex(pdu), True)
        check(f'report {name}: gammu type', g['Type'], 'Status_Report')
        if line == 'X':
            failures.append(f'report {name}: refused by ours')
            continue
        _, fo, ref, ra, tora, scts, dt, status = line.split(' ')
        ours = (bytes.fromhex(ra).decode(), int(ref), int(status), scts.rsplit('_', 1)[0], dt.rsplit('_', 1)[0])
        theirs = (g['Number'], g['MessageReference'], g['DeliveryStatus'],
                  g['DateTime'].strftime('%y-%m-%d_%H:%M:%S'), g['SMSCDateTime'].strftime('%y-%m-%d_%H:%M:%S'))
        check(f'report {name}', ours, theirs)
        check(f'report {name}: first octet and type', (int(fo), int(tora)), (6, toa))
    check('report with a 20-digit international recipient refused', got[len(REPORT_CASES)], 'X')
    check('a DELIVER is not a report', got[len(REPORT_CASES) + 1], 'X')


check_encoding()
check_decoding()
check_reports()
if failures:
    print('\n'.join(failures))
    print(f'FAIL sms pdu gammu: {len(failures)} mismatches')
    sys.exit(1)
print(f'PASS sms pdu gammu: {len(ENCODE_CASES)} encodings, {len(DELIVER_CASES) + 4} decodings and '
      f'{len(REPORT_CASES)} status reports agree')
