// UTF-16LE units <-> characters, for the loops around EncodingBase.
#pragma once

#include "platform/WinTypes.h"

// Writes ch as UTF-16LE into out (room for 4 bytes): one unit, or a surrogate
// pair above U+FFFF. Returns the bytes written (2 or 4).
inline int utf16PutChar(uint32_t ch, uint8_t* out) {
  if (ch < 0x10000) {
    out[0] = static_cast<uint8_t>(ch);
    out[1] = static_cast<uint8_t>(ch >> 8);
    return 2;
  }
  const uint32_t v = ch - 0x10000;
  const uint32_t high = 0xD800 | (v >> 10 & 0x3FF);
  const uint32_t low = 0xDC00 | (v & 0x3FF);
  out[0] = static_cast<uint8_t>(high);
  out[1] = static_cast<uint8_t>(high >> 8);
  out[2] = static_cast<uint8_t>(low);
  out[3] = static_cast<uint8_t>(low >> 8);
  return 4;
}

// Reads one character from UTF-16LE text of unitsLeft (>= 1) units. A high
// surrogate followed by a low one gives the combined character and 2; any other
// unit, a lone surrogate included, comes back as itself with 1 (the encoder then
// refuses the lone surrogate).
inline int utf16NextChar(const uint8_t* units, uint32_t unitsLeft, uint32_t* ch) {
  const uint32_t u = static_cast<uint32_t>(units[0] | units[1] << 8);
  if (u >= 0xD800 && u <= 0xDBFF && unitsLeft >= 2) {
    const uint32_t u2 = static_cast<uint32_t>(units[2] | units[3] << 8);
    if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
      *ch = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
      return 2;
    }
  }
  *ch = u;
  return 1;
}
