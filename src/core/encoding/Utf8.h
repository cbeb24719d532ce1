// UTF-8 sequence checks and the whole-buffer UTF-8 <-> UTF-32 transforms.
// The transforms append to out and never clear it.
#pragma once

#include "platform/WinTypes.h"

class DataBuffer;

// True when bytes[0..length) is exactly one well-formed UTF-8 sequence: the
// length the lead byte announces, no overlong form, no encoded surrogate
// (ED A0-BF), nothing above U+10FFFF.
bool isLegalUtf8(const uint8_t* bytes, int length);

// Length of the sequence at bytes: 1 for a byte that starts no sequence, the
// bytes remaining when it is cut off, its length when it is legal, else 1.
// 0 for null bytes or remaining <= 0.
int utf8SequenceLength(const uint8_t* bytes, int remaining);

// UTF-8 to UTF-32 (little- or big-endian). Stops with false at the first
// ill-formed sequence, keeping what was written; true when all input was used.
bool utf8ToUtf32(const DataBuffer& in, DataBuffer& out);
bool utf8ToUtf32BE(const DataBuffer& in, DataBuffer& out);

// UTF-8 to UTF-16LE, characters above U+FFFF as surrogate pairs. An ill-formed
// byte is skipped (one at a time, as the character loops do without an error
// action) and makes the result false; the rest is converted. No byte-order
// mark is added or removed.
bool utf8ToUtf16(const DataBuffer& in, DataBuffer& out);

// UTF-16LE to UTF-8, a surrogate pair as one 4-byte sequence. A lone surrogate
// is skipped and makes the result false, as does an odd last byte (dropped).
bool utf16ToUtf8(const DataBuffer& in, DataBuffer& out);

// UTF-32LE to UTF-8. A surrogate or a value above U+10FFFF becomes U+FFFD and
// makes the result false; so do 1-3 bytes after the last whole value (dropped),
// and an input of 1-3 bytes. Empty input: true.
bool utf32ToUtf8(const DataBuffer& in, DataBuffer& out);
