#!/usr/bin/python3
"""Generates the built-in code-page table texts (src/core/encoding/CodePageTableData.cpp).

Each page is taken from exactly one mapping source on this machine (see PAGES;
ICU's converters are read through its uconv tool);
the unit tests check the result against a different source. Usage:

    /usr/bin/python3 tools/codepages/gen_codepages.py            # rewrite the file
    /usr/bin/python3 tools/codepages/gen_codepages.py --check    # compare only
    /usr/bin/python3 tools/codepages/gen_codepages.py --report   # what each page lost

Table text: a marker character, then base64. Marker "x": the base64 holds the
decoded table itself; otherwise it holds a block of magic 0xB394A7E1 (LE), the
decoded size (LE) and a bzip2 stream of the decoded table.

Decoded table: byte 0 "a" when bytes 0x01-0x7F map to themselves (and are then
not stored), byte 1 "d" for the difference format, anything else for pairs.
Pairs: 3-byte records (byte delta, 16-bit unit delta) ended by a 0 byte, then
4-byte records (16-bit byte-pair delta, 16-bit unit delta) ended by a 16-bit 0.
Difference (from-UTF-16 maps only): 16-bit keys to remove ended by 0; records
(byte, 16-bit key) ended by a 0 byte; records (2-byte value, 16-bit key) ended
by a 16-bit 0. The first insertion of a key wins when the maps are read.
"""

import base64
import bz2
import os
import struct
import sys

import sources

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUTPUT = os.path.join(ROOT, 'src', 'core', 'encoding', 'CodePageTableData.cpp')
MAGIC = 0xB394A7E1
PIECE = 400

# page: (kind, source name, multibyte)
PAGES = {
    37: ('python', 'cp037'),
    437: ('python', 'cp437'),
    500: ('python', 'cp500'),
    708: ('python', 'asmo_708'),  # Python's name for ISO 8859-6
    720: ('python', 'cp720'),
    737: ('python', 'cp737'),
    775: ('python', 'cp775'),
    850: ('python', 'cp850'),
    852: ('python', 'cp852'),
    855: ('python', 'cp855'),
    857: ('python', 'cp857'),
    858: ('python', 'cp858'),
    860: ('python', 'cp860'),
    861: ('python', 'cp861'),
    862: ('python', 'cp862'),
    863: ('python', 'cp863'),
    864: ('python', 'cp864'),
    865: ('python', 'cp865'),
    866: ('python', 'cp866'),
    869: ('python', 'cp869'),
    870: ('charmap', 'IBM870'),
    874: ('python', 'cp874'),
    875: ('python', 'cp875'),
    1026: ('python', 'cp1026'),
    1047: ('charmap', 'IBM1047'),
    1140: ('python', 'cp1140'),
    1141: ('iconv', 'IBM1141'),
    1142: ('iconv', 'IBM1142'),
    1143: ('iconv', 'IBM1143'),
    1144: ('iconv', 'IBM1144'),
    1145: ('iconv', 'IBM1145'),
    1146: ('iconv', 'IBM1146'),
    1147: ('iconv', 'IBM1147'),
    1148: ('iconv', 'IBM1148'),
    1149: ('iconv', 'IBM1149'),
    1250: ('python', 'cp1250'),
    1251: ('python', 'cp1251'),
    1252: ('python', 'cp1252'),
    1253: ('python', 'cp1253'),
    1254: ('python', 'cp1254'),
    1255: ('python', 'cp1255'),
    1256: ('python', 'cp1256'),
    1257: ('python', 'cp1257'),
    1258: ('python', 'cp1258'),
    10000: ('python', 'mac_roman'),
    10004: ('python', 'mac_arabic'),
    10005: ('perl', 'MacHebrew'),
    10006: ('python', 'mac_greek'),
    10007: ('python', 'mac_cyrillic'),
    10010: ('python', 'mac_romanian'),
    10017: ('charmap', 'MAC-UK'),
    10021: ('perl', 'MacThai'),
    10029: ('python', 'mac_latin2'),
    10079: ('python', 'mac_iceland'),
    10081: ('python', 'mac_turkish'),
    10082: ('python', 'mac_croatian'),
    20105: ('charmap', 'ISO_646.IRV'),
    20106: ('charmap', 'DIN_66003'),
    20107: ('charmap', 'SEN_850200_B'),
    20108: ('charmap', 'NS_4551-1'),
    20127: ('python', 'ascii'),
    20261: ('charmap', 'T.61-8BIT'),
    20269: ('charmap', 'ISO_6937'),
    20273: ('python', 'cp273'),
    20277: ('charmap', 'IBM277'),
    20278: ('charmap', 'IBM278'),
    20280: ('charmap', 'IBM280'),
    20284: ('charmap', 'IBM284'),
    20285: ('charmap', 'IBM285'),
    20290: ('charmap', 'IBM290'),
    20297: ('charmap', 'IBM297'),
    20420: ('charmap', 'IBM420'),
    20423: ('charmap', 'IBM423'),
    20424: ('python', 'cp424'),
    20866: ('python', 'koi8_r'),
    20871: ('charmap', 'IBM871'),
    20838: ('icu', 'ibm-838_P100-1995'),  # IBM EBCDIC Thai
    20880: ('charmap', 'IBM880'),
    20905: ('charmap', 'IBM905'),
    20924: ('recoded', 'IBM1047/ISO-8859-1/ISO-8859-15'),  # the 1047 layout, Latin-9 characters
    21025: ('iconv', 'IBM1025'),
    21866: ('python', 'koi8_u'),
    28591: ('python', 'latin_1'),
    28592: ('python', 'iso8859_2'),
    28593: ('python', 'iso8859_3'),
    28594: ('python', 'iso8859_4'),
    28595: ('python', 'iso8859_5'),
    28596: ('python', 'iso8859_6'),
    28597: ('python', 'iso8859_7'),
    28598: ('python', 'iso8859_8'),
    28599: ('python', 'iso8859_9'),
    28603: ('python', 'iso8859_13'),
    28605: ('python', 'iso8859_15'),
    38598: ('python', 'iso8859_8'),  # the same characters as 28598, in logical order
    932: ('perl', 'cp932', True),
    936: ('perl', 'cp936', True),
    949: ('perl', 'cp949', True),
    950: ('perl', 'cp950', True),
    1361: ('python', 'johab', True),
    51932: ('python', 'euc_jp', True),
    51949: ('python', 'euc_kr', True),
    # 10001: the text of 932 plus a difference text towards this source.
    10001: ('perl', 'MacJapanese', True),
}

# Pages whose text is stored without compression.
PLAIN = {20127}

# The one addition the table layout asks for: 28591 also carries the euro sign at 0x80.
ADDITIONS = {28591: [(b'\x80', 0x20AC)]}
REMOVALS = {28591: {'enc': [0x0080]}}


def read_source(page):
    entry = PAGES[page]
    kind, name = entry[0], entry[1]
    multibyte = len(entry) > 2 and entry[2]
    if kind == 'python':
        return sources.python_codec(name, multibyte)
    if kind == 'perl':
        return sources.perl_encoding(name, multibyte)
    if kind == 'charmap':
        return sources.glibc_charmap(name)
    if kind == 'iconv':
        return sources.glibc_iconv(name, multibyte)
    if kind == 'icu':
        return sources.icu_uconv(name, multibyte)
    if kind == 'recoded':
        return sources.glibc_charmap_recoded(*name.split('/'))
    raise ValueError(kind)


def single_unit(mapping, multibyte):
    """The part of a source a table can hold: single BMP units, keys of one byte
    (two for the multi-byte pages)."""
    longest = 2 if multibyte else 1
    dec = {}
    lost = []
    for seq, units in mapping.dec.items():
        if len(units) == 1 and units[0] != 0 and 1 <= len(seq) <= longest:
            dec[seq] = units[0]
        else:
            lost.append('decoding %s -> %s (%d bytes, %d units)' % (seq.hex().upper(), '+'.join('%04X' % u for u in units),
                                                               len(seq), len(units)))
    enc = {}
    for u, seq in mapping.enc.items():
        if 1 <= len(seq) <= longest and seq[0] != 0:
            enc[u] = seq
        else:
            lost.append('encoding U+%04X -> %s (%d bytes)' % (u, seq.hex().upper(), len(seq)))
    return dec, enc, lost


def lowest_byte_first(dec, enc):
    """Python's charmap codecs encode a unit that several bytes decode to as the
    last of them, an accident of how their encoding map is built; the tables
    take the lowest, as the vendors' own converters do."""
    enc = dict(enc)
    for seq, u in sorted(dec.items(), reverse=True):
        if u in enc:
            enc[u] = seq
    return enc


def ascii_same(dec, enc):
    return all(dec.get(bytes([b])) == b and enc.get(b) == bytes([b]) for b in range(1, 0x80))


def order_pairs(dec, enc, same):
    """Pairs in the order that makes both first-wins readings match the source.

    Round trips first, by unit (a unit that several bytes decode to comes with
    its preferred bytes first), then the bytes that only decode. Keys of
    0x01-0x7F are left out when they map to themselves.
    """
    def stored(seq, u):
        return not (same and len(seq) == 1 and seq[0] < 0x80 and u == seq[0])

    round_trip = sorted(((s, u) for s, u in dec.items() if enc.get(u) == s), key=lambda p: (p[1], p[0]))
    dec_only = sorted(((s, u) for s, u in dec.items() if enc.get(u) != s), key=lambda p: (p[0], p[1]))
    pairs = [p for p in round_trip + dec_only if stored(*p)]
    singles = [p for p in pairs if len(p[0]) == 1]
    doubles = [p for p in pairs if len(p[0]) == 2]
    return singles, doubles


def pair_table(same, singles, doubles):
    out = bytearray(b'a' if same else b'n')
    out += b'p'
    b = 0
    c = 0
    for seq, u in singles:
        d = (seq[0] - b) & 0xFF
        assert d != 0
        out += struct.pack('<BH', d, (u - c) & 0xFFFF)
        b, c = seq[0], u
    out += b'\0'
    a = 0
    c = 0
    for seq, u in doubles:
        key = (seq[0] << 8) | seq[1]
        d = (key - a) & 0xFFFF
        assert d != 0
        out += struct.pack('<HH', d, (u - c) & 0xFFFF)
        a, c = key, u
    out += b'\0\0'
    return bytes(out)


def read_pairs(table):
    """Reads a pair-format table back: (asciiSame, [(bytes, unit)...]) in insertion order."""
    same = table[0:1] == b'a'
    pos = 2
    pairs = []
    b = c = 0
    while table[pos] != 0:
        d, u = struct.unpack_from('<BH', table, pos)
        pos += 3
        b = (b + d) & 0xFF
        c = (c + u) & 0xFFFF
        pairs.append((bytes([b]), c))
    pos += 1
    a = c = 0
    while struct.unpack_from('<H', table, pos)[0] != 0:
        d, u = struct.unpack_from('<HH', table, pos)
        pos += 4
        a = (a + d) & 0xFFFF
        c = (c + u) & 0xFFFF
        pairs.append((bytes([a >> 8, a & 0xFF]), c))
    assert pos + 2 == len(table)
    return same, pairs


def loaded_maps(same, pairs):
    """What the loader makes of pairs: first insertion wins in both directions."""
    dec, enc = {}, {}
    for seq, u in pairs:
        dec.setdefault(seq, u)
        enc.setdefault(u, seq)
    if same:
        for b in range(1, 0x80):
            dec[bytes([b])] = b
            enc[b] = bytes([b])
    return dec, enc


def difference_table(base_pairs, dec, enc):
    """A difference text that turns the from-UTF-16 map of the base pairs into enc.

    Every unit whose records differ from the single wanted one is removed and
    inserted again, so that no shadowed record of the base survives.
    """
    same = ascii_same(dec, enc)
    records = {}
    for seq, u in base_pairs:
        records.setdefault(u, []).append(seq)
    wanted = {u: s for u, s in enc.items() if not (same and u < 0x80)}
    remove = sorted(u for u, seqs in records.items() if seqs != [wanted.get(u)])
    insert = sorted(u for u in wanted if records.get(u) != [wanted[u]])
    out = bytearray(b'a' if same else b'n')
    out += b'd'
    for u in remove:
        out += struct.pack('<H', u)
    out += b'\0\0'
    for u in insert:
        if len(wanted[u]) == 1:
            out += struct.pack('<BH', wanted[u][0], u)
    out += b'\0'
    for u in insert:
        if len(wanted[u]) == 2:
            out += wanted[u] + struct.pack('<H', u)
    out += b'\0\0'
    return bytes(out)


def apply_difference(base_pairs, table):
    """The from-UTF-16 records (unit, bytes) in insertion order after a difference text."""
    records = [(u, s) for s, u in base_pairs]
    same = table[0:1] == b'a'
    pos = 2
    while struct.unpack_from('<H', table, pos)[0] != 0:
        key = struct.unpack_from('<H', table, pos)[0]
        records = [r for r in records if r[0] != key]
        pos += 2
    pos += 2
    while table[pos] != 0:
        v, key = struct.unpack_from('<BH', table, pos)
        records = [r for r in records if r[0] != key] + [(key, bytes([v]))]
        pos += 3
    pos += 1
    while struct.unpack_from('<H', table, pos)[0] != 0:
        v = table[pos:pos + 2]
        key = struct.unpack_from('<H', table, pos + 2)[0]
        records = [r for r in records if r[0] != key] + [(key, bytes(v))]
        pos += 4
    assert pos + 2 == len(table)
    return same, records


def inverted(records, buckets):
    """The to-UTF-16 map that inverting a from-UTF-16 map gives (bucket order, first wins)."""
    by_bucket = {}
    for u, s in records:
        by_bucket.setdefault(u % buckets, []).append((u, s))
    dec = {}
    for index in sorted(by_bucket):
        for u, s in by_bucket[index]:
            dec.setdefault(s, u)
    return dec


def compare(want_dec, want_enc, got_dec, got_enc):
    lost = []
    for s in sorted(set(want_dec) | set(got_dec)):
        if want_dec.get(s) != got_dec.get(s):
            lost.append('decoding %s: source %s, table %s' % (s.hex().upper(), fmt(want_dec.get(s)), fmt(got_dec.get(s))))
    for u in sorted(set(want_enc) | set(got_enc)):
        if want_enc.get(u) != got_enc.get(u):
            lost.append('encoding U+%04X: source %s, table %s' % (u, fmtb(want_enc.get(u)), fmtb(got_enc.get(u))))
    return lost


def fmt(u):
    return '-' if u is None else 'U+%04X' % u


def fmtb(s):
    return '-' if s is None else s.hex().upper()


def pack(table, plain):
    if plain:
        return 'x' + base64.b64encode(table).decode('ascii')
    block = struct.pack('<II', MAGIC, len(table)) + bz2.compress(table, 1)
    return 'z' + base64.b64encode(block).decode('ascii')


def build():
    """{page: (stored text, what the table could not hold, decoded size, decodings, encodings)}.

    Every table is read back the way the loader reads it and compared with its
    source; what differs is reported, never silently dropped.
    """
    result = {}
    base_pairs = None  # the pairs of 932, under the difference text of 10001
    for page in sorted(PAGES, key=lambda p: (p == 10001, p)):
        mapping = read_source(page)
        multibyte = len(PAGES[page]) > 2
        dec, enc, lost = single_unit(mapping, multibyte)
        kind = PAGES[page][0]
        if kind == 'python' and not multibyte:
            enc = lowest_byte_first(dec, enc)
        for u, seq in sorted(enc.items()):
            if dec.get(seq) != u:
                lost.append('encoding U+%04X -> %s (a fallback)' % (u, seq.hex().upper()))
                del enc[u]
        for seq, u in ADDITIONS.get(page, []):
            dec[seq] = u
            enc[u] = seq
        for u in REMOVALS.get(page, {}).get('enc', []):
            enc.pop(u, None)
        if page == 10001:
            table = difference_table(base_pairs, dec, enc)
            same, records = apply_difference(base_pairs, table)
            got_enc = {}
            for u, s in records:
                got_enc.setdefault(u, s)
            got_dec = inverted(records, 4919)
            if same:
                for b in range(1, 0x80):
                    got_dec[bytes([b])] = b
                    got_enc[b] = bytes([b])
        else:
            same = ascii_same(dec, enc)
            singles, doubles = order_pairs(dec, enc, same)
            table = pair_table(same, singles, doubles)
            same2, pairs = read_pairs(table)
            got_dec, got_enc = loaded_maps(same2, pairs)
            if page == 932:
                base_pairs = pairs
        lost += compare(dec, enc, got_dec, got_enc)
        result[page] = (pack(table, page in PLAIN), lost, len(table), got_dec, got_enc)
    return result


def source_line(page):
    entry = PAGES[page]
    what = {'python': 'Python codec', 'perl': 'Perl Encode', 'charmap': 'glibc charmap',
            'iconv': 'glibc iconv', 'icu': 'ICU uconv', 'recoded': 'glibc charmaps'}[entry[0]]
    name = entry[1]
    if entry[0] == 'recoded':
        layout, via, repertoire = name.split('/')
        name = '%s recoded from %s to %s' % (layout, via, repertoire)
    extra = ' over the text of 932' if page == 10001 else ''
    return '//   %5d  %s %s%s' % (page, what, name, extra)


def render(result):
    lines = [
        '// Generated by tools/codepages/gen_codepages.py from the mapping sources below; do not edit.',
        '// Regenerate with: /usr/bin/python3 tools/codepages/gen_codepages.py',
        '//',
        '// page   source',
    ]
    lines += [source_line(p) for p in sorted(result)]
    lines += ['', '#include "core/encoding/CodePageTableData.h"', '', 'namespace {', '']
    for page in sorted(result):
        text = result[page][0]
        step = PIECE if len(PAGES[page]) > 2 else len(text)
        lines.append('const char* const kPage%d[] = {' % page)
        for i in range(0, len(text), step):
            lines.append('    "%s",' % text[i:i + step])
        lines.append('};')
        lines.append('')
    lines.append('const CodePageTableData::Entry kEntries[] = {')
    for page in sorted(result):
        lines.append('    {%d, kPage%d, sizeof(kPage%d) / sizeof(kPage%d[0])},' % (page, page, page, page))
    lines += ['};', '', '}  // namespace', '',
              'const CodePageTableData::Entry* CodePageTableData::entries(uint32_t* count)', '{',
              '    *count = sizeof(kEntries) / sizeof(kEntries[0]);', '    return kEntries;', '}', '']
    return '\n'.join(lines)


def main(argv):
    result = build()
    if '--report' in argv:
        for page in sorted(result):
            text, lost, size = result[page][:3]
            print('%5d  %-28s table %6d bytes, text %6d chars' % (page, ' '.join(PAGES[page][:2]), size, len(text)))
            for line in lost:
                print('         ' + line)
        return 0
    output = render(result)
    if '--check' in argv:
        with open(OUTPUT, encoding='ascii') as f:
            if f.read() != output:
                print('%s is not what the generator produces now' % OUTPUT, file=sys.stderr)
                return 1
        return 0
    with open(OUTPUT, 'w', encoding='ascii') as f:
        f.write(output)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
