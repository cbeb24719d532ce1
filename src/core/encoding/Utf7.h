// UTF-7 (RFC 2152) to and from UTF-16LE. Both append to out and never clear it.
#pragma once

class DataBuffer;

// UTF-16LE to UTF-7. A leading byte-order mark is skipped. False only when the
// input has an odd length (the last byte cannot be a unit and is not written).
bool utf16ToUtf7(const DataBuffer& in, DataBuffer& out);

// UTF-7 to UTF-16LE. False when the input is not clean UTF-7: an empty or
// unterminated-without-units run, set pad bits, or a byte of 0x80 or more
// (which is still written, as the unit of its value). The input is not changed.
bool utf7ToUtf16(const DataBuffer& in, DataBuffer& out);
