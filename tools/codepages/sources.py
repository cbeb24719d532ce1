"""Readers for the mapping sources found on a Debian machine.

Every reader returns a Mapping: `dec` maps a byte string (1 or 2 bytes) to the
tuple of UTF-16 units it decodes to, `enc` maps a BMP unit to the byte string
the source encodes it as. Byte 0x00 and U+0000 are left out: the converter
handles them itself.
"""

import codecs
import ctypes
import ctypes.util
import gzip
import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
CHARMAP_DIR = '/usr/share/i18n/charmaps'


class Mapping:
    def __init__(self, dec, enc):
        self.dec = dec
        self.enc = enc


def _bmp_units():
    for u in range(1, 0x10000):
        if not 0xD800 <= u <= 0xDFFF:
            yield u


def _units(text):
    data = text.encode('utf-16-le')
    return tuple(int.from_bytes(data[i:i + 2], 'little') for i in range(0, len(data), 2))


def python_codec(name, multibyte):
    """A codec of Python's standard library (/usr/bin/python3)."""
    codecs.lookup(name)
    dec = {}
    single = set()
    for b in range(1, 256):
        try:
            s = bytes([b]).decode(name)
        except UnicodeDecodeError:
            continue
        if s:
            dec[bytes([b])] = _units(s)
            single.add(b)
    if multibyte:
        for lead in range(0x80, 0x100):
            if lead in single:
                continue
            for trail in range(1, 256):
                seq = bytes([lead, trail])
                try:
                    s = seq.decode(name)
                except UnicodeDecodeError:
                    continue
                if len(s) == 1:
                    dec[seq] = _units(s)
    enc = {}
    encoder = codecs.getencoder(name)
    for u in _bmp_units():
        try:
            out = encoder(chr(u))[0]
        except UnicodeEncodeError:
            continue
        if out:
            enc[u] = out
    return Mapping(dec, enc)


def perl_encoding(name, multibyte):
    """An encoding of Perl's Encode module."""
    out = subprocess.run(['perl', os.path.join(HERE, 'dump_perl.pl'), name, 'mb' if multibyte else 'sb'],
                         check=True, capture_output=True).stdout.decode('ascii')
    dec, enc = {}, {}
    for line in out.splitlines():
        kind, a, b = line.split()
        if kind == 'D':
            dec[bytes.fromhex(a)] = tuple(int(x, 16) for x in b.split('+'))
        else:
            enc[int(a, 16)] = bytes.fromhex(b)
    return Mapping(dec, enc)


_LINE = re.compile(r'^<U([0-9A-Fa-f]{4,8})>\s+((?:/x[0-9A-Fa-f]{2})+)\s*(.*)$')


def glibc_charmap(fname, drop_placeholders=True):
    """A charmap of glibc's locale sources (/usr/share/i18n/charmaps).

    A charmap lists each unit with its byte sequence; the first line for a
    sequence gives its decoding and the first line for a unit its encoding.
    Entries that the file itself calls "not a real character" are left out.
    """
    path = os.path.join(CHARMAP_DIR, fname + '.gz')
    with gzip.open(path, 'rt', encoding='latin-1') as f:
        lines = f.read().splitlines()
    dec, enc = {}, {}
    inside = False
    for line in lines:
        if line.startswith('CHARMAP'):
            inside = True
            continue
        if line.startswith('END CHARMAP'):
            break
        if not inside:
            continue
        m = _LINE.match(line)
        if not m:
            continue
        u = int(m.group(1), 16)
        seq = bytes(int(x, 16) for x in m.group(2).split('/x')[1:])
        if drop_placeholders and 'not a real character' in m.group(3):
            continue
        if u == 0 or u > 0xFFFF or seq == b'\0' or len(seq) > 2:
            continue
        dec.setdefault(seq, (u,))
        enc.setdefault(u, seq)
    return Mapping(dec, enc)


def glibc_charmap_recoded(layout, via, repertoire):
    """A page with the byte layout of one charmap and the characters of another.

    Each byte of `layout` decodes to a character of `via`; the new page decodes
    that byte to the character `repertoire` has at the position (byte) of that
    character in `via`. IBM 924 is 1047 recoded from ISO 8859-1 to ISO 8859-15.
    """
    base = glibc_charmap(layout)
    old = glibc_charmap(via)
    new = glibc_charmap(repertoire)

    def recode(u):
        pos = old.enc.get(u)
        units = new.dec.get(pos) if pos is not None else None
        return units[0] if units is not None and len(units) == 1 else None

    dec, enc = {}, {}
    for seq, units in base.dec.items():
        u = recode(units[0]) if len(units) == 1 else None
        if u is not None:
            dec[seq] = (u,)
    for u, seq in base.enc.items():
        r = recode(u)
        if r is not None:
            enc.setdefault(r, seq)
    return Mapping(dec, enc)


class _Iconv:
    def __init__(self):
        libc = ctypes.CDLL(ctypes.util.find_library('c'), use_errno=True)
        self.open = libc.iconv_open
        self.open.restype = ctypes.c_void_p
        self.open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.conv = libc.iconv
        self.conv.restype = ctypes.c_size_t
        self.conv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                              ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
        self.close = libc.iconv_close
        self.close.argtypes = [ctypes.c_void_p]

    def run(self, cd, data):
        """Converts data completely (with the final flush) or returns None."""
        self.conv(cd, None, None, None, None)
        inbuf = ctypes.create_string_buffer(data, len(data))
        out = ctypes.create_string_buffer(64)
        inp = ctypes.c_char_p(ctypes.addressof(inbuf))
        inleft = ctypes.c_size_t(len(data))
        outp = ctypes.c_char_p(ctypes.addressof(out))
        outleft = ctypes.c_size_t(64)
        if self.conv(cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp), ctypes.byref(outleft)) == ctypes.c_size_t(-1).value:
            return None
        if inleft.value:
            return None
        if self.conv(cd, None, None, ctypes.byref(outp), ctypes.byref(outleft)) == ctypes.c_size_t(-1).value:
            return None
        return out.raw[:64 - outleft.value]


def glibc_iconv(name, multibyte):
    """A converter of glibc's iconv (its gconv modules)."""
    ic = _Iconv()
    to_u = ic.open(b'UTF-16LE', name.encode())
    from_u = ic.open(name.encode(), b'UTF-16LE')
    if to_u in (None, ctypes.c_void_p(-1).value) or from_u in (None, ctypes.c_void_p(-1).value):
        raise LookupError(name)
    try:
        dec = {}
        single = set()
        for b in range(1, 256):
            r = ic.run(to_u, bytes([b]))
            if r:
                dec[bytes([b])] = tuple(int.from_bytes(r[i:i + 2], 'little') for i in range(0, len(r), 2))
                single.add(b)
        if multibyte:
            for lead in range(0x80, 0x100):
                if lead in single:
                    continue
                for trail in range(1, 256):
                    r = ic.run(to_u, bytes([lead, trail]))
                    if r and len(r) == 2:
                        dec[bytes([lead, trail])] = (int.from_bytes(r, 'little'),)
        enc = {}
        for u in _bmp_units():
            r = ic.run(from_u, u.to_bytes(2, 'little'))
            if r:
                enc[u] = r
        return Mapping(dec, enc)
    finally:
        ic.close(to_u)
        ic.close(from_u)


def icu_uconv(name, multibyte=False):
    """A converter of ICU, through its uconv tool (Debian's icu-devtools).

    Every byte is decoded on its own and every character it gives is encoded on its
    own, both without ICU's fallbacks; a byte uconv refuses is unmapped.
    """
    if multibyte:
        raise ValueError('only single-byte pages are read from ICU')

    def uconv(data, src, dst, callback):
        r = subprocess.run(['uconv', '-f', src, '-t', dst, callback, 'stop', '--no-fallback'], input=data,
                           capture_output=True)
        return r.stdout if r.returncode == 0 else None

    dec, enc = {}, {}
    for b in range(1, 256):
        out = uconv(bytes([b]), name, 'UTF-16LE', '--from-callback')
        if out:
            dec[bytes([b])] = tuple(int.from_bytes(out[i:i + 2], 'little') for i in range(0, len(out), 2))
    for units in sorted(set(dec.values())):
        if len(units) != 1 or 0xD800 <= units[0] <= 0xDFFF:
            continue
        out = uconv(units[0].to_bytes(2, 'little'), 'UTF-16LE', name, '--to-callback')
        if out:
            enc[units[0]] = out
    return Mapping(dec, enc)
